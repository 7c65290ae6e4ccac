#include "platform/desktop_notifications.h"

#ifdef KELVANE_HAVE_LIBNOTIFY
#include <libnotify/notify.h>
#endif

namespace platform::notifications {

#ifdef KELVANE_HAVE_LIBNOTIFY

Status Init(const std::string& app_name) {
  if (!notify_is_initted() && !notify_init(app_name.c_str())) return {false, "notify_init failed"};
  // notify_init only records the name; a service must answer before anything can be shown.
  char *name = nullptr, *vendor = nullptr, *version = nullptr, *protocol_version = nullptr;
  if (!notify_get_server_info(&name, &vendor, &version, &protocol_version)) return {false, "no notification service answers"};
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(protocol_version);
  return {true, {}};
}

Status Show(const std::string& title, const std::string& body) {
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  if (!n) return {false, "cannot create the notification"};
  notify_notification_set_timeout(n, 25000);  // the "long" duration of a toast
  notify_notification_set_urgency(n, NOTIFY_URGENCY_NORMAL);
  notify_notification_set_hint(n, "sound-name", g_variant_new_string("message-new-instant"));
  GError* error = nullptr;
  gboolean shown = notify_notification_show(n, &error);
  Status out{shown != FALSE, {}};
  if (!shown) out.message = error && error->message ? error->message : "the service refused the notification";
  if (error) g_error_free(error);
  g_object_unref(n);
  return out;
}

#else

Status Init(const std::string&) { return {false, "built without libnotify"}; }
Status Show(const std::string&, const std::string&) { return {false, "built without libnotify"}; }

#endif

}  // namespace platform::notifications
