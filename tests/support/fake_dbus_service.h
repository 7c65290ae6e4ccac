// The skeleton of the tests' D-Bus service stand-ins (the notification service, the desktop
// portal): serves one object on the session bus named in DBUS_SESSION_BUS_ADDRESS, owns a
// well-known name, writes the ready file once it owns it, and runs until SIGTERM or SIGINT
// (or until it loses the name). Method calls arrive on the main loop's thread.
#pragma once

#include <gio/gio.h>

#include <string>

#include <nlohmann/json.hpp>

namespace testing_support {

struct FakeDBusService {
  const char* bus_name = nullptr;        // e.g. "org.freedesktop.Notifications"
  const char* object_path = nullptr;     // the one object served
  const char* introspection = nullptr;   // XML of a node with the object's interface first
  GDBusInterfaceMethodCallFunc on_call = nullptr;
  std::string ready_file;
};

// Runs the service; the program's exit code (1 when there is no bus or the XML is bad).
int RunFakeDBusService(const FakeDBusService& service);

// Appends `line` and a line break to `file`: the stand-ins' record of the calls they got.
void AppendJsonLine(const std::string& file, const nlohmann::json& line);

// The uid of the process behind a bus name (the caller of a method), or -1.
long CallerUid(GDBusConnection* bus, const char* sender);

}  // namespace testing_support
