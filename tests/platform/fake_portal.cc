// A desktop-portal stand-in for the folder chooser's tests: owns org.freedesktop.portal.Desktop
// on the session bus and answers FileChooser.OpenFile like the portal does (the request's
// object path at once, the Response signal on it afterwards). Each call is recorded as one
// JSON line, with the uid of the caller; the answer is read from ANSWER_FILE at each call: the response code on the first
// line, the chosen URI on the second.
//
// usage: fake_portal RECORD_FILE READY_FILE ANSWER_FILE
#include <cstdio>
#include <fstream>
#include <string>

#include "support/fake_dbus_service.h"

namespace {

const char* g_record = nullptr;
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
  nlohmann::json call{{"method", method}, {"parent", parent}, {"title", title},
                      {"caller_uid", testing_support::CallerUid(bus, sender)}};
  gboolean flag = FALSE;
  if (g_variant_lookup(options, "directory", "b", &flag)) call["directory"] = flag != FALSE;
  if (g_variant_lookup(options, "modal", "b", &flag)) call["modal"] = flag != FALSE;
  const gchar* folder = nullptr;
  if (g_variant_lookup(options, "current_folder", "^&ay", &folder)) call["current_folder"] = folder;
  const gchar* token = nullptr;
  std::string handle_token = g_variant_lookup(options, "handle_token", "&s", &token) ? token : "t0";
  g_variant_unref(options);
  testing_support::AppendJsonLine(g_record, call);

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: fake_portal RECORD_FILE READY_FILE ANSWER_FILE\n");
    return 2;
  }
  g_record = argv[1];
  g_answer = argv[3];
  return testing_support::RunFakeDBusService(
      {"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kIntrospection, OnCall, argv[2]});
}
