// The session bus of the D-Bus clients inside this process (SDL's input-method support over
// libdbus, GIO). When the environment names no bus, those clients start one of their own
// through the X display ("autolaunch"), which this process never wants: an elevated run
// reaches the person's bus only from programs started as them, and a session without a bus
// has none to reach.
#pragma once

#include <string>

namespace platform {

// When DBUS_SESSION_BUS_ADDRESS is not set: sets it to the process user's own session bus
// (the socket in their runtime folder) when the process is the desktop user and has one,
// else to "disabled:", which every D-Bus client refuses at once. A set address is left as it
// is. Returns the address the process now names. Changes the environment: call it before
// threads that read the environment are started.
std::string NameSessionBusForThisProcess();

}  // namespace platform
