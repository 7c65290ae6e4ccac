/*
 * Serves one fake D-Bus object for the tests. RunFakeDBusService connects to the session bus,
 * parses the introspection XML, registers its first interface with the service's call handler, and
 * owns the bus name. Owning the name writes the ready file, and the main loop then runs until
 * SIGTERM, SIGINT or the loss of the name. AppendJsonLine and CallerUid are helpers for the call
 * handlers: one records a call as a JSON line, the other asks the bus for the caller's uid.
 */
#include "support/fake_dbus_service.h"

#include <glib-unix.h>

#include <cstdio>
#include <fstream>

namespace testing_support {
namespace {

// What the name callbacks need: the service, for its ready file, and the loop, which they end when
// the name is lost.
struct Running {
  const FakeDBusService* service;
  GMainLoop* loop;
};

void OnNameAcquired(GDBusConnection*, const gchar*, gpointer data) {
  std::ofstream(static_cast<Running*>(data)->service->ready_file) << "ready\n";
}
void OnNameLost(GDBusConnection*, const gchar*, gpointer data) { g_main_loop_quit(static_cast<Running*>(data)->loop); }
gboolean OnSignal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int RunFakeDBusService(const FakeDBusService& service) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error ? error->message : "?");
    g_clear_error(&error);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(service.introspection, &error);
  // XML that parses but declares no interface is rejected too, since interfaces[0] is the one
  // served.
  if (!node || !node->interfaces || !node->interfaces[0]) {
    std::fprintf(stderr, "bad introspection XML: %s\n", error ? error->message : "no interface");
    g_clear_error(&error);
    g_object_unref(bus);
    return 1;
  }
  const GDBusInterfaceVTable vtable = {service.on_call, nullptr, nullptr, {nullptr}};
  g_dbus_connection_register_object(bus, service.object_path, node->interfaces[0], &vtable, nullptr, nullptr, &error);
  g_clear_error(&error);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // running lives on this frame for as long as the loop runs, so its address stays valid for the
  // callbacks.
  Running running{&service, loop};
  const guint owner = g_bus_own_name_on_connection(bus, service.bus_name, G_BUS_NAME_OWNER_FLAGS_NONE, OnNameAcquired,
                                                   OnNameLost, &running, nullptr);
  g_unix_signal_add(SIGTERM, OnSignal, loop);
  g_unix_signal_add(SIGINT, OnSignal, loop);
  // Blocks here; method calls reach on_call from this loop on this thread.
  g_main_loop_run(loop);
  g_bus_unown_name(owner);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
  return 0;
}

void AppendJsonLine(const std::string& file, const nlohmann::json& line) {
  std::ofstream(file, std::ios::app) << line.dump() << '\n';
}

long CallerUid(GDBusConnection* bus, const char* sender) {
  // Asks the bus daemon which Unix user owns the sender's connection, expecting a reply of type
  // (u), with the default timeout.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixUser",
                                                g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  // -1 when the bus gives no answer, e.g. after the sender has left; no uid takes this value.
  if (!reply) return -1;
  guint32 uid = 0;
  g_variant_get(reply, "(u)", &uid);
  g_variant_unref(reply);
  return uid;
}

}  // namespace testing_support
