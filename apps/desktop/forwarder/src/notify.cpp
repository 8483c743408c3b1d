// The desktop notification of a lost hotkey, over GDBus, within one short bound: a forwarding
// launch must end at once even where the session bus or the notification service hangs.

#include <forwarder/forward.hpp>

#include <gio/gio.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace voxtera::forwarder {

namespace {

// Connecting, the notification service's start where the bus starts it, and its answer.
constexpr guint kNotifyBoundMs = 2000;

struct Texts {
    const char* summary;
    const char* body;
};

Texts texts(Failure failure) {
    switch (failure) {
        case Failure::NotRunning:
            return {"Voxtera não está aberto", "A tecla de ditado não foi recebida. Abra o Voxtera e tente de novo."};
        case Failure::NotTaken: break;
    }
    return {"O Voxtera não recebeu a tecla de ditado",
            "Ele ainda está iniciando ou não respondeu. Tente de novo em instantes."};
}

// The session bus's address without starting one (no autolaunch): the environment's, else the
// user's bus socket in the runtime folder.
std::string session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
        return address;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime != '/') return {};
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
    return "unix:path=" + socket;
}

// One notification on its way. Left to the process's end when the bound runs out first (the
// launch ends right after; a call still under way then holds it).
struct Notification {
    GMainLoop* loop = nullptr;
    GCancellable* cancel = nullptr;
    GVariant* parameters = nullptr;
    bool shown = false;
};

void on_reply(GObject* connection, GAsyncResult* result, gpointer data) {
    auto* n = static_cast<Notification*>(data);
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, nullptr);
    n->shown = reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
    g_main_loop_quit(n->loop);
}

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
    auto* n = static_cast<Notification*>(data);
    GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, nullptr);
    if (connection == nullptr) {
        g_main_loop_quit(n->loop);
        return;
    }
    g_dbus_connection_call(connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify", n->parameters, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(kNotifyBoundMs), n->cancel, on_reply, n);
    g_object_unref(connection);  // the call holds it
}

gboolean on_bound(gpointer data) {
    auto* n = static_cast<Notification*>(data);
    g_cancellable_cancel(n->cancel);
    g_main_loop_quit(n->loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

bool notify_key_lost(Failure failure) {
    const std::string address = session_bus_address();
    if (address.empty()) return false;
    const Texts t = texts(failure);
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    auto* n = new Notification;
    n->loop = g_main_loop_new(context, FALSE);
    n->cancel = g_cancellable_new();
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    n->parameters = g_variant_ref_sink(
        g_variant_new("(susssasa{sv}i)", "Voxtera", 0u, "", t.summary, t.body, &actions, &hints, -1));
    GSource* bound = g_timeout_source_new(kNotifyBoundMs);
    g_source_set_callback(bound, on_bound, n, nullptr);
    g_source_attach(bound, context);
    g_dbus_connection_new_for_address(address.c_str(),
                                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, n->cancel, on_connected, n);
    g_main_loop_run(n->loop);
    g_source_destroy(bound);
    g_source_unref(bound);
    const bool shown = n->shown;
    g_main_context_pop_thread_default(context);
    // What is still under way keeps its pointers until the process ends.
    return shown;
}

}  // namespace voxtera::forwarder
