/*
 * Sends calls to the freedesktop notification service by running gdbus as the desktop user against
 * that user's session bus, found by internal::DesktopUserBus. Init stores the application name
 * under a mutex and asks for the server information. Show reads that stored name back and sends
 * Notify, so it uses whatever name the last Init stored. Both go through Call, which turns the
 * run's outcome into a Status.
 */
#include "platform/desktop_notifications.h"

#include <mutex>
#include <vector>

#if defined(KELVANE_HAVE_LIBNOTIFY) || defined(KELVANE_HAVE_GIO)
#include <glib.h>
#endif

#include "platform/desktop_launch_posix.h"
#include "platform/program_lookup.h"

namespace platform::notifications {
namespace {

// gdbus gets this time-out for its answer and the run gets one second more, so gdbus's own
// time-out message normally comes before the run is cut off.
constexpr std::chrono::seconds kAnswerTimeout{5};

std::mutex g_name_mutex;
std::string g_app_name;  // under g_name_mutex

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

#if defined(KELVANE_HAVE_LIBNOTIFY) || defined(KELVANE_HAVE_GIO)
// A GVariant text literal of `value`, as gdbus parses its arguments.
std::string Literal(const std::string& value) {
  // Text that is not valid UTF-8 is replaced by an empty string, because a GVariant string must be
  // UTF-8. Printing without type annotations gives the quoted, escaped form that gdbus parses
  // back.
  GVariant* v = g_variant_ref_sink(g_variant_new_string(g_utf8_validate(value.c_str(), -1, nullptr) ? value.c_str() : ""));
  gchar* text = g_variant_print(v, FALSE);
  std::string out = text;
  g_free(text);
  g_variant_unref(v);
  return out;
}
#else
// Without GLib the literal is built by hand: single quotes around the text and a backslash before
// each quote or backslash, so it's becomes 'it\'s'.
std::string Literal(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}
#endif

// One method call of the notification service on the desktop user's bus, as that user.
Status Call(const std::string& method, const std::vector<std::string>& call_args) {
  Status s;
  std::string why;
  std::optional<internal::SessionBus> bus = internal::DesktopUserBus(&why);
  if (!bus) {
    s.message = why;
    return s;
  }
  s.bus = bus->address + " (from " + bus->source + ")";
  std::optional<std::filesystem::path> gdbus = FindProgram("gdbus");
  if (!gdbus) {
    s.message = "gdbus is not installed";
    return s;
  }
  std::vector<std::string> args{"call",          "--address",          bus->address,
                                "--dest",        "org.freedesktop.Notifications",
                                "--object-path", "/org/freedesktop/Notifications",
                                "--timeout",     std::to_string(kAnswerTimeout.count()),
                                "--method",      "org.freedesktop.Notifications." + method};
  args.insert(args.end(), call_args.begin(), call_args.end());
  internal::DesktopRun run = internal::RunForDesktopUser(*gdbus, args, kAnswerTimeout + std::chrono::seconds(1));
  // The run's output is kept first, so a failing gdbus reports its own text. A start error or a
  // time-out replaces that text, and an empty text falls back to the exit code.
  s.message = Trimmed(run.output);
  if (run.error != 0) s.message = "cannot start gdbus as the desktop user (error " + std::to_string(run.error) + ")";
  else if (run.timed_out) s.message = "no answer within " + std::to_string(kAnswerTimeout.count()) + " s";
  else s.ok = run.exit_code == 0;
  if (!s.ok && s.message.empty()) s.message = "gdbus ended with " + std::to_string(run.exit_code);
  return s;
}

}  // namespace

Status Init(const std::string& app_name) {
  {
    std::lock_guard lk(g_name_mutex);
    g_app_name = app_name;
  }
  return Call("GetServerInformation", {});
}

Status Show(const std::string& title, const std::string& body) {
  std::string app_name;
  {
    std::lock_guard lk(g_name_mutex);
    app_name = g_app_name;
  }
  // Notify(app_name, replaces_id, icon, summary, body, actions, hints, expire_timeout): the
  // "long" duration of a toast, normal urgency (1), the desktop's message sound.
  return Call("Notify", {Literal(app_name), "0", "''", Literal(title), Literal(body), "@as []",
                         "{'urgency': <byte 1>, 'sound-name': <'message-new-instant'>}", "25000"});
}

}  // namespace platform::notifications
