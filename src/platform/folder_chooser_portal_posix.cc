/*
 * Asks the desktop portal's file chooser for a folder over D-Bus, either in this process
 * (ChooseWithPortal, built with GIO) or by running this program again as the desktop user in
 * helper mode and reading its answer. ChooseWithPortal opens a private bus connection, subscribes
 * to the Response signal of the request path it predicts, and calls OpenFile with directory set.
 * It then runs a private main context until a Response arrives or an hour passes. RunPortalHelper
 * is the helper's entry point: it reports through its exit code and one line of standard output,
 * which ChooseWithPortalAsDesktopUser maps back into a PortalAnswer.
 */
#include "platform/folder_chooser_portal.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/desktop_helper.h"
#include "platform/desktop_launch_posix.h"
#include "platform/process.h"

#ifdef KELVANE_HAVE_GIO
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#endif

namespace platform::internal {

#ifdef KELVANE_HAVE_GIO
namespace {

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
// How long the person may leave the chooser open before the wait ends with no folder.
constexpr guint kPersonTimeoutSeconds = 3600;

// Shared by the signal handler, the timeout and the waiting loop; all of them run on this call's
// private context, on one thread.
struct Wait {
  bool done = false;
  guint32 response = 2;  // 0 chosen, 1 cancelled, 2 ended another way
  std::string uri;
};

void OnResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                gpointer data) {
  auto* w = static_cast<Wait*>(data);
  // The first Response wins; a signal of any other shape is ignored rather than read.
  if (w->done || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &w->response, &results);
  const gchar** uris = nullptr;
  // ^a&s borrows the strings from results and allocates only the array, so freeing the array alone
  // is enough; only the first URI is kept.
  if (results && g_variant_lookup(results, "uris", "^a&s", &uris)) {
    if (uris && uris[0]) w->uri = uris[0];
    g_free(uris);
  }
  if (results) g_variant_unref(results);
  w->done = true;
}

// Marks the wait done without a response, so response keeps its 2 and no folder is taken.
gboolean OnTimeout(gpointer data) {
  static_cast<Wait*>(data)->done = true;
  return G_SOURCE_REMOVE;
}

// The request object the portal will create for this connection and token.
std::string RequestPath(GDBusConnection* bus, const std::string& token) {
  const char* unique = g_dbus_connection_get_unique_name(bus);
  // The portal builds the request path from the caller's unique bus name without its leading ':'
  // and with '.' turned into '_'. E.g. unique name :1.42 and token T give
  // /org/freedesktop/portal/desktop/request/1_42/T.
  std::string sender = unique && *unique == ':' ? unique + 1 : (unique ? unique : "");
  for (char& c : sender)
    if (c == '.') c = '_';
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

}  // namespace

PortalAnswer ChooseWithPortal(const std::string& bus_address, const FolderChooserRequest& request) {
  PortalAnswer out;
  GError* error = nullptr;
  // A connection of its own to the bus named, never the process's shared one: nothing of
  // it outlives the call.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    out.why = fmt::format("no connection to {}: {}", bus_address, error ? error->message : "?");
    g_clear_error(&error);
    return out;
  }
  // A process-wide counter, so two calls in the same process, even on different threads, use
  // different tokens and therefore different request paths.
  static std::atomic<unsigned> serial{0};
  const std::string token = fmt::format("kelvane_{}_{}", ::getpid(), serial.fetch_add(1));
  GMainContext* context = g_main_context_new();
  // Made the thread default so that the signal subscriptions below deliver their callbacks to this
  // context, which only this call iterates.
  g_main_context_push_thread_default(context);

  Wait wait;
  // Subscribed before the call so that an answer that comes at once is not missed.
  std::string request_path = RequestPath(bus, token);
  guint subscription = g_dbus_connection_signal_subscribe(bus, kPortalName, "org.freedesktop.portal.Request",
                                                          "Response", request_path.c_str(), nullptr,
                                                          G_DBUS_SIGNAL_FLAGS_NONE, OnResponse, &wait, nullptr);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // directory asks for a folder rather than a file; current_folder is sent as a bytestring, the
  // form the portal takes for a path.
  g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  if (!request.start_folder.empty())
    g_variant_builder_add(&options, "{sv}", "current_folder", g_variant_new_bytestring(request.start_folder.c_str()));
  // The portal's parent identifier for X11 is "x11:" followed by the window id in hex; e.g. window
  // 12345678 gives x11:bc614e. An empty string means no parent.
  const std::string parent = request.parent_x11_window ? fmt::format("x11:{:x}", request.parent_x11_window) : "";
  // The call returns once the portal has created the request; the person's answer arrives later as
  // the Response signal.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kPortalName, kPortalPath, "org.freedesktop.portal.FileChooser", "OpenFile",
      g_variant_new("(ssa{sv})", parent.c_str(), request.title.c_str(), &options), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply) {
    // answered is set once the portal accepts the call, even if the person then cancels or the
    // wait times out, so the caller does not try another chooser afterwards.
    out.answered = true;
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    // When the returned handle differs from the predicted path, the subscription moves to the path
    // the portal returned.
    if (handle && request_path != handle) {
      // An older portal names the request itself.
      g_dbus_connection_signal_unsubscribe(bus, subscription);
      request_path = handle;
      subscription = g_dbus_connection_signal_subscribe(bus, kPortalName, "org.freedesktop.portal.Request", "Response",
                                                        request_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        OnResponse, &wait, nullptr);
    }
    g_variant_unref(reply);
    GSource* timeout = g_timeout_source_new_seconds(kPersonTimeoutSeconds);
    g_source_set_callback(timeout, OnTimeout, &wait, nullptr);
    // Blocks in this context until OnResponse or OnTimeout sets done; the timeout source is
    // destroyed afterwards so it cannot fire on wait once this call has returned.
    g_source_attach(timeout, context);
    while (!wait.done) g_main_context_iteration(context, TRUE);
    g_source_destroy(timeout);
    g_source_unref(timeout);
    // Only response 0 with a URI yields a folder; the file URI becomes a local path, and a URI
    // that is not a local file leaves folder empty.
    if (wait.response == 0 && !wait.uri.empty()) {
      gchar* file = g_filename_from_uri(wait.uri.c_str(), nullptr, nullptr);
      if (file) out.folder = std::filesystem::path(file);
      g_free(file);
    }
  } else {
    out.why = fmt::format("the portal did not answer on {}: {}", bus_address, error ? error->message : "?");
    g_clear_error(&error);
  }
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  // Let the unsubscription's pending callbacks go before the context does.
  while (g_main_context_iteration(context, FALSE)) {
  }
  // The connection is closed before the context is popped and released, and the connection is
  // dropped last.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_object_unref(bus);
  return out;
}

#else

PortalAnswer ChooseWithPortal(const std::string&, const FolderChooserRequest&) {
  // Without GIO the portal is never answered, so callers move on to the next chooser.
  return {.why = "built without GIO"};
}

#endif

namespace {
constexpr auto kPersonTimeout = std::chrono::hours(1);
constexpr char kPortalHelper[] = "portal-folder-chooser";

// Drops trailing newlines and spaces from the helper's one-line reason.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}
}  // namespace

PortalAnswer ChooseWithPortalAsDesktopUser(const FolderChooserRequest& request) {
  PortalAnswer out;
  std::string why;
  // With no session bus for the desktop user, the helper is not started at all.
  if (!DesktopUserBus(&why)) {
    out.why = why;
    return out;
  }
  if (!ProgramHostsDesktopHelpers()) {
    out.why = "this program carries no desktop helper";
    return out;
  }
  // The helper's arguments: the helper marker and helper name, then the title, the parent window
  // id in decimal and the start folder, the three arguments RunPortalHelper expects.
  const std::vector<std::string> args{kDesktopHelperArgument, kPortalHelper, request.title,
                                      std::to_string(request.parent_x11_window), request.start_folder.string()};
  // Runs this same program again, as the desktop user, with the same one-hour limit for the
  // person.
  DesktopRun run = RunForDesktopUser(CurrentExePath(), args, kPersonTimeout, /*with_errors=*/false);
  if (run.error != 0) {
    out.why = fmt::format("the portal helper did not start: {}", std::strerror(run.error));
    return out;
  }
  if (run.timed_out) {
    // The chooser was up for the whole time the person is given: no folder, and no second
    // chooser after it.
    out.answered = true;
    return out;
  }
  // Chosen passes the output line through AcceptChosenFolder, so a malformed line gives no folder
  // but still counts as answered. No folder is answered and empty. No portal passes on the
  // helper's reason. Any other code, usage included, is logged with its number.
  switch (run.exit_code) {
    case kPortalHelperChosen:
      out.answered = true;
      out.folder = AcceptChosenFolder(run.output);
      break;
    case kPortalHelperNoFolder:
      out.answered = true;
      break;
    case kPortalHelperNoPortal:
      out.why = Trimmed(run.output);
      break;
    default:
      out.why = fmt::format("the portal helper ended with {}", run.exit_code);
      break;
  }
  return out;
}

int RunPortalHelper(const std::vector<std::string>& args) {
  // Exactly three arguments, in the order ChooseWithPortalAsDesktopUser passes them.
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: %s %s TITLE PARENT_X11_WINDOW START_FOLDER\n", kDesktopHelperArgument, kPortalHelper);
    return kPortalHelperUsage;
  }
  FolderChooserRequest request;
  request.title = args[0];
  char* end = nullptr;
  errno = 0;
  const unsigned long parent = std::strtoul(args[1].c_str(), &end, 10);
  // A parent that is not a whole decimal number, or that overflows, leaves the window id at 0;
  // e.g. "12ab" stops at 'a' and is ignored.
  if (errno == 0 && end && *end == '\0') request.parent_x11_window = parent;
  request.start_folder = args[2];
  std::string why;
  std::optional<SessionBus> bus = DesktopUserBus(&why);
  if (!bus) {
    // The reason goes to standard output, which the parent reads into why for this exit code.
    std::printf("%s\n", why.c_str());
    return kPortalHelperNoPortal;
  }
  PortalAnswer answer = ChooseWithPortal(bus->address, request);
  if (!answer.answered) {
    std::printf("%s\n", answer.why.c_str());
    return kPortalHelperNoPortal;
  }
  if (!answer.folder) return kPortalHelperNoFolder;
  // Printed with a final newline, which AcceptChosenFolder in the parent allows.
  std::printf("%s\n", answer.folder->c_str());
  return kPortalHelperChosen;
}

}  // namespace platform::internal
