// Desktop notifications (freedesktop org.freedesktop.Notifications) on the desktop user's
// session bus, sent by a program (gdbus) started as that user, so that an elevated run
// speaks on the person's bus as the person and never on a bus of root's; with no bus of
// theirs nothing is sent and no bus is started. Each call blocks until the service answered
// or its time-out passed (a few seconds). Safe from any thread.
#pragma once

#include <string>

namespace platform::notifications {

struct Status {
  bool ok = false;
  std::string bus;      // the bus used and where it was found; empty when none
  std::string message;  // the service's answer, or why it failed
};

// Asks the service on the desktop user's bus for its server information (name, vendor,
// version, protocol), which `message` then holds. Not ok when there is no bus of theirs,
// no service on it, or gdbus is missing.
Status Init(const std::string& app_name);
// Shows one notification (normal urgency, shown for 25 s, the desktop's notification
// sound) under the name given to Init; `message` holds the service's notification id or
// its refusal.
Status Show(const std::string& title, const std::string& body);

}  // namespace platform::notifications
