#include "platform/session_bus.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/desktop_launch_posix.h"
#include "platform/desktop_user.h"

namespace platform {

std::string NameSessionBusForThisProcess() {
  const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (named && *named) return named;
  std::string address = "disabled:";
  // Root working for another person never uses their bus in-process.
  if (::geteuid() == DesktopUserId())
    if (auto bus = internal::DesktopUserBus(nullptr)) address = bus->address;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return address;
}

}  // namespace platform
