// A stand-in for the desktop's notification service on a session bus (the one in
// DBUS_SESSION_BUS_ADDRESS): owns org.freedesktop.Notifications and appends one JSON line
// per call to the record file ({"method":"Notify","app_name",...} or
// {"method":"GetServerInformation"}). Writes the ready file once it owns the name; stops on
// SIGTERM or SIGINT.
//   notification_server RECORD_FILE READY_FILE [--refuse-info] [--refuse-notify] [--slow-notify MS]
// (--slow-notify: answers each Notify only after MS milliseconds)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/fake_dbus_service.h"

namespace {

// Describes the interface to callers. Notify's in-arguments (s u s s s as a{sv} i) must match the
// format that OnCall unpacks.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// Set once by main before the service starts, then only read by OnCall, except g_next_id.
std::string g_record;
bool g_refuse_info = false;
bool g_refuse_notify = false;
// Pre-incremented before each successful Notify, so replies are numbered 1, 2, 3 and refused calls
// use no id.
guint32 g_next_id = 0;
int g_slow_notify_ms = 0;

void Record(const nlohmann::json& j) { testing_support::AppendJsonLine(g_record, j); }

// Dispatches on the method name. Only GetServerInformation and Notify are written to the record
// file.
void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer) {
  if (strcmp(method, "GetServerInformation") == 0) {
    // Recorded before any refusal, so a refused call still appears in the file.
    Record({{"method", method}});
    if (g_refuse_info) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "kelvane-test", "Kelvane", "1.0", "1.2"));
  } else if (strcmp(method, "GetCapabilities") == 0) {
    const gchar* caps[] = {"body", "sound", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (strcmp(method, "Notify") == 0) {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    GVariant *actions, *hints;
    gint32 timeout;
    // The &s strings borrow from params and need no freeing, while @as and @a{sv} return new
    // references, which is why actions and hints are unreferenced below.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    nlohmann::json j{{"method", method}, {"app_name", app}, {"summary", summary}, {"body", body}, {"expire_timeout", timeout}};
    const gchar* sound = nullptr;
    // sound_name is added only when the hint is present with a string type, so its absence in a
    // record line is meaningful.
    if (g_variant_lookup(hints, "sound-name", "&s", &sound)) j["sound_name"] = sound;
    g_variant_unref(actions);
    g_variant_unref(hints);
    Record(j);
    // The record line is written before the delay, so the file shows the call at once while the
    // caller's reply waits MS milliseconds.
    if (g_slow_notify_ms > 0) g_usleep(static_cast<gulong>(g_slow_notify_ms) * 1000);
    if (g_refuse_notify) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++g_next_id));
  } else {
    // CloseNotification and any other method get an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: notification_server RECORD_FILE READY_FILE [--refuse-info] [--refuse-notify] [--slow-notify MS]\n");
    return 2;
  }
  g_record = argv[1];
  // Options start after the two file arguments, and unknown ones are ignored. A --slow-notify with
  // no value is skipped, and a non-numeric one gives 0, which means no delay.
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--refuse-info") == 0) g_refuse_info = true;
    if (strcmp(argv[i], "--refuse-notify") == 0) g_refuse_notify = true;
    if (strcmp(argv[i], "--slow-notify") == 0 && i + 1 < argc) g_slow_notify_ms = std::atoi(argv[++i]);
  }
  // argv[2] is the ready file, written once the name is owned.
  return testing_support::RunFakeDBusService(
      {"org.freedesktop.Notifications", "/org/freedesktop/Notifications", kIntrospection, OnCall, argv[2]});
}
