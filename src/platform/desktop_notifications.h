// Desktop notifications (freedesktop org.freedesktop.Notifications over the session D-Bus,
// through libnotify): initialise once with the application's name, then show notifications
// with a title and a body. Calls block while the bus answers (D-Bus's own time-out applies).
// Init must complete before Show; after that Show is safe from any thread.
#pragma once

#include <string>

namespace platform::notifications {

struct Status {
  bool ok = false;
  std::string message;  // why it failed
};

// Sets the application name and checks that a notification service answers on the session
// bus (its server information). Not ok when there is no session bus or no service on it.
Status Init(const std::string& app_name);
// Shows one notification (normal urgency, shown for 25 s, the desktop's notification sound); not ok when the service refuses it or does not answer.
Status Show(const std::string& title, const std::string& body);

}  // namespace platform::notifications
