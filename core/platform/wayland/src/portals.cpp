// Which desktop portal interfaces answer: their `version` property read on a private connection
// to the session bus, all within one time limit.

#include "voxtera/wayland/probe.hpp"

#include <gio/gio.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace voxtera::wayland {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalObject = "/org/freedesktop/portal/desktop";

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

template <typename T>
struct Unref {
    void operator()(T* p) const { g_object_unref(p); }
};

// The bus connection, made on a main context of our own so that the wait can end at the
// deadline: a bus that accepts and never answers is given up on.
struct Connecting {
    GDBusConnection* connection = nullptr;
    GError* error = nullptr;
    bool done = false;
    bool timed_out = false;
};

voxtera::expected<std::unique_ptr<GDBusConnection, Unref<GDBusConnection>>, std::string> connect_bus(
    const std::string& bus_address, Clock::time_point deadline) {
    std::string address = bus_address;
    if (address.empty()) {
        // The session's bus as its address or its usual socket says; never one started for us
        // (GIO would otherwise try to launch a bus).
        if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) {
            address = env;
        } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
                   runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus")) {
            address = std::string("unix:path=") + runtime + "/bus";
        } else {
            return voxtera::unexpected(std::string("no session bus"));
        }
    }

    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancel = g_cancellable_new();
    Connecting state;
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<Connecting*>(data);
            s->connection = g_dbus_connection_new_for_address_finish(result, &s->error);
            s->done = true;
        },
        &state);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    GSource* timer = g_timeout_source_new(static_cast<guint>(left > 0 ? left : 0));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
            static_cast<Connecting*>(data)->timed_out = true;
            return G_SOURCE_REMOVE;
        },
        &state, nullptr);
    g_source_attach(timer, context);
    while (!state.done && !state.timed_out) g_main_context_iteration(context, TRUE);
    if (!state.done) {
        g_cancellable_cancel(cancel);
        while (!state.done) g_main_context_iteration(context, TRUE);
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancel);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);

    ErrorPtr error(state.error);
    if (!state.connection) {
        if (state.timed_out) return voxtera::unexpected(std::string("the session bus did not answer in time"));
        return voxtera::unexpected(
            fmt::format("cannot connect to the session bus: {}", error ? error->message : "unknown"));
    }
    return std::unique_ptr<GDBusConnection, Unref<GDBusConnection>>(state.connection);
}

// The interface's `version`, 0 when the portal or the interface is not there; an error text when
// the bus did not answer in time.
voxtera::expected<std::uint32_t, std::string> portal_version(GDBusConnection* bus, const char* interface,
                                                             Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return voxtera::unexpected(std::string("the portals did not answer in time"));
    GError* raw = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kPortalBusName, kPortalObject, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(left), nullptr, &raw);
    ErrorPtr error(raw);
    if (!reply) {
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
            return voxtera::unexpected(std::string("the portals did not answer in time"));
        }
        // No portal service, no such interface or property: not offered.
        return 0u;
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    std::uint32_t version = 0;
    if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32)) version = g_variant_get_uint32(boxed);
    if (boxed) g_variant_unref(boxed);
    g_variant_unref(reply);
    return version;
}

}  // namespace

void probe_portals(const std::string& bus_address, std::chrono::milliseconds limit,
                   desktop_session::Capabilities& caps) {
    caps.portal_global_shortcuts = caps.portal_remote_desktop = 0;
    caps.portal_error.clear();
    caps.portal_pending = false;
    const auto deadline = Clock::now() + limit;
    auto bus = connect_bus(bus_address, deadline);
    if (!bus) {
        caps.portal_error = bus.error();
        return;
    }
    // A portal the bus is still starting (its first call starts it) answers later: the routes
    // that need it wait for it rather than settle without it.
    auto shortcuts = portal_version(bus->get(), "org.freedesktop.portal.GlobalShortcuts", deadline);
    if (!shortcuts) {
        caps.portal_error = shortcuts.error();
        caps.portal_pending = true;
        return;
    }
    auto remote = portal_version(bus->get(), "org.freedesktop.portal.RemoteDesktop", deadline);
    if (!remote) {
        caps.portal_error = remote.error();
        caps.portal_pending = true;
        return;
    }
    caps.portal_global_shortcuts = *shortcuts;
    caps.portal_remote_desktop = *remote;
}

}  // namespace voxtera::wayland
