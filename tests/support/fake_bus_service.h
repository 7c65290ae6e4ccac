// The part every D-Bus service stand-in of the tests shares: one object with one interface on
// the session bus (the one in DBUS_SESSION_BUS_ADDRESS), a well-known name, a ready file
// written once the name is owned, and an orderly end on SIGTERM or SIGINT or when the name is
// lost. The stand-in's main supplies the interface and answers its calls; calls run on the
// thread that called RunFakeBusService.
#pragma once

#include <gio/gio.h>

#include <string>

#include <nlohmann/json.hpp>

namespace kvtest {

struct FakeBusService {
  const char* bus_name = nullptr;       // "org.freedesktop.Notifications"
  const char* object_path = nullptr;    // "/org/freedesktop/Notifications"
  const char* introspection = nullptr;  // <node> XML; its first interface is served
  GDBusInterfaceMethodCallFunc on_call = nullptr;
  std::string ready_file;  // gets "ready" once the name is owned
};

// Serves until told to stop; returns the process's exit code (1 without a session bus or
// with introspection XML that does not parse, 0 otherwise).
int RunFakeBusService(const FakeBusService& service);

// Appends `record` as one JSON line to `file`: what the stand-ins tell their tests.
void AppendRecord(const std::string& file, const nlohmann::json& record);

}  // namespace kvtest
