// The part every D-Bus service stand-in of the tests shares: its command line (RECORD_FILE
// READY_FILE, then its own arguments), one object with one interface on the session bus (the
// one in DBUS_SESSION_BUS_ADDRESS), a well-known name, a ready file written once the name is
// owned, a record file of the calls, and an orderly end on SIGTERM or SIGINT or when the name
// is lost. The stand-in supplies the interface and answers its calls; calls run on the thread
// that called RunFakeBusService.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace kvtest {

struct FakeBusService {
  const char* usage = nullptr;          // the whole command line, for the usage message
  int own_required_args = 0;            // arguments that must follow READY_FILE
  std::function<void(std::span<char* const> own_args)> read_args;  // optional
  const char* bus_name = nullptr;       // "org.freedesktop.Notifications"
  const char* object_path = nullptr;    // "/org/freedesktop/Notifications"
  const char* introspection = nullptr;  // <node> XML; its first interface is served
  GDBusInterfaceMethodCallFunc on_call = nullptr;
};

// Reads the command line and serves until told to stop; returns the process's exit code (2
// for a short command line, 1 without a session bus or with introspection XML that does not
// parse, 0 otherwise).
int RunFakeBusService(int argc, char** argv, const FakeBusService& service);

// Appends `record` as one JSON line to the record file: what the stand-ins tell their tests.
void Record(const nlohmann::json& record);

}  // namespace kvtest
