#include "support/fake_bus_service.h"

#include <glib-unix.h>

#include <cstdio>
#include <fstream>

namespace kvtest {
namespace {

// Set by RunFakeBusService, read by Record.
std::string g_record_file;

// What the name's callbacks need: where to say "ready" and the loop to end when it is lost.
struct NameData {
  std::string ready_file;
  GMainLoop* loop;
};

void OnNameAcquired(GDBusConnection*, const gchar*, gpointer data) {
  std::ofstream(static_cast<NameData*>(data)->ready_file) << "ready\n";
}

void OnNameLost(GDBusConnection*, const gchar*, gpointer data) { g_main_loop_quit(static_cast<NameData*>(data)->loop); }

gboolean OnSignal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int RunFakeBusService(int argc, char** argv, const FakeBusService& service) {
  // argv[0], the record file and the ready file come first; e.g. own_required_args = 1 needs argc
  // of at least 4.
  if (argc < 3 + service.own_required_args) {
    std::fprintf(stderr, "usage: %s\n", service.usage);
    return 2;
  }
  g_record_file = argv[1];
  // The service's own arguments begin at argv[3].
  if (service.read_args) service.read_args(std::span<char* const>(argv + 3, static_cast<size_t>(argc - 3)));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error ? error->message : "?");
    if (error) g_error_free(error);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(service.introspection, &error);
  if (!node) {
    std::fprintf(stderr, "bad introspection: %s\n", error ? error->message : "?");
    if (error) g_error_free(error);
    g_object_unref(bus);
    return 1;
  }
  const GDBusInterfaceVTable vtable = {service.on_call, nullptr, nullptr, {nullptr}};
  g_dbus_connection_register_object(bus, service.object_path, node->interfaces[0], &vtable, nullptr, nullptr, &error);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // name_data stays on this frame while the loop runs, so the callbacks can use its address.
  NameData name_data{argv[2], loop};
  const guint owner = g_bus_own_name_on_connection(bus, service.bus_name, G_BUS_NAME_OWNER_FLAGS_NONE, OnNameAcquired,
                                                   OnNameLost, &name_data, nullptr);
  g_unix_signal_add(SIGTERM, OnSignal, loop);
  g_unix_signal_add(SIGINT, OnSignal, loop);
  g_main_loop_run(loop);
  // The name is released only after the loop has ended, then the loop, the node and the connection
  // are freed.
  g_bus_unown_name(owner);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
  return 0;
}

void Record(const nlohmann::json& record) { std::ofstream(g_record_file, std::ios::app) << record.dump() << '\n'; }

}  // namespace kvtest
