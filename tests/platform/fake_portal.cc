// A desktop-portal stand-in for the folder chooser's tests: owns org.freedesktop.portal.Desktop
// on the session bus and answers FileChooser.OpenFile like the portal does (the request's
// object path at once, the Response signal on it afterwards). Each call is recorded as one
// JSON line; the answer is read from ANSWER_FILE at each call: the response code on the first
// line, the chosen URI on the second.
//
// usage: fake_portal RECORD_FILE READY_FILE ANSWER_FILE
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

const char* g_record = nullptr;
const char* g_ready = nullptr;
const char* g_answer = nullptr;

constexpr char kIntrospection[] =
    "<node><interface name='org.freedesktop.portal.FileChooser'>"
    "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "</interface></node>";

struct PendingResponse {
  GDBusConnection* bus;
  std::string destination, path, uri;
  guint32 response;
};

gboolean SendResponse(gpointer data) {
  auto* p = static_cast<PendingResponse*>(data);
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  if (!p->uri.empty()) {
    const gchar* uris[] = {p->uri.c_str(), nullptr};
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
  }
  g_dbus_connection_emit_signal(p->bus, p->destination.c_str(), p->path.c_str(), "org.freedesktop.portal.Request",
                                "Response", g_variant_new("(ua{sv})", p->response, &results), nullptr);
  delete p;
  return G_SOURCE_REMOVE;
}

void OnCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const gchar* parent = nullptr;
  const gchar* title = nullptr;
  GVariant* options = nullptr;
  g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &options);
  nlohmann::json call{{"method", method}, {"parent", parent}, {"title", title}};
  gboolean flag = FALSE;
  if (g_variant_lookup(options, "directory", "b", &flag)) call["directory"] = flag != FALSE;
  if (g_variant_lookup(options, "modal", "b", &flag)) call["modal"] = flag != FALSE;
  const gchar* folder = nullptr;
  if (g_variant_lookup(options, "current_folder", "^&ay", &folder)) call["current_folder"] = folder;
  const gchar* token = nullptr;
  std::string handle_token = g_variant_lookup(options, "handle_token", "&s", &token) ? token : "t0";
  g_variant_unref(options);
  std::ofstream(g_record, std::ios::app) << call.dump() << "\n";

  std::string sender_part = sender[0] == ':' ? sender + 1 : sender;
  for (char& c : sender_part)
    if (c == '.') c = '_';
  auto* pending = new PendingResponse{bus, sender, "/org/freedesktop/portal/desktop/request/" + sender_part + "/" + handle_token,
                                      "", 2};
  std::ifstream in(g_answer);
  std::string code;
  std::getline(in, code);
  std::getline(in, pending->uri);
  pending->response = static_cast<guint32>(std::stoul(code.empty() ? "2" : code));
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", pending->path.c_str()));
  g_timeout_add(50, SendResponse, pending);
}

const GDBusInterfaceVTable kVtable = {OnCall, nullptr, nullptr, {nullptr}};

void OnNameAcquired(GDBusConnection*, const gchar*, gpointer) { std::ofstream(g_ready) << "ready\n"; }
void OnNameLost(GDBusConnection*, const gchar*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }
gboolean OnSignal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: fake_portal RECORD_FILE READY_FILE ANSWER_FILE\n");
    return 2;
  }
  g_record = argv[1];
  g_ready = argv[2];
  g_answer = argv[3];
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error ? error->message : "?");
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!node) return 1;
  g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0], &kVtable, nullptr,
                                    nullptr, &error);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE, OnNameAcquired,
                               OnNameLost, loop, nullptr);
  g_unix_signal_add(SIGTERM, OnSignal, loop);
  g_unix_signal_add(SIGINT, OnSignal, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
  return 0;
}
