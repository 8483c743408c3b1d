/*
 * Types keys into a running Mutter through its RemoteDesktop D-Bus interface, on a private
 * connection to the bus at a given address. The constructor does the whole setup in order:
 * connect, wait for the service name, create a session, start it, tap Shift. It does not throw on
 * a failed step but returns early with the cause in error_. Later key events go to the object path
 * kept in session_, and each one blocks until Mutter replies.
 */
#include "voxtera/portal/mutter_keyboard.hpp"

#include <gio/gio.h>

#include <chrono>
#include <thread>

namespace voxtera::portal::testing {

namespace {

constexpr const char* kService = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr int kCallLimitMs = 10000;
constexpr std::chrono::seconds kServiceLimit{60};
// X keysyms, not key codes: Latin-1 characters keep their own value, so 0x76 is a lowercase "v".
constexpr std::uint32_t kShiftL = 0xffe1, kControlL = 0xffe3, kV = 0x76;

// The call's reply, or nothing with `error` set.
GVariant* call(GDBusConnection* connection, const std::string& path, const char* interface, const char* method,
               GVariant* parameters, const GVariantType* reply, std::string& error) {
    GError* e = nullptr;
    // A floating `parameters` is consumed by this call, so callers pass a fresh g_variant_new()
    // and don't free it. A non-null reply belongs to the caller, who must unref it.
    GVariant* r = g_dbus_connection_call_sync(connection, kService, path.c_str(), interface, method, parameters, reply,
                                              G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &e);
    if (r == nullptr) {
        error = std::string(method) + ": " + (e != nullptr ? e->message : "no reply");
        g_clear_error(&e);
    }
    return r;
}

bool has_owner(GDBusConnection* connection, const char* name, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A failed query counts as "no owner yet" and is retried until the limit.
        GVariant* r = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr);
        gboolean has = FALSE;
        if (r != nullptr) {
            g_variant_get(r, "(b)", &has);
            g_variant_unref(r);
        }
        if (has) return true;
        // Checked after the query, so even a zero limit asks once. A query begun just before 60 s
        // can itself take 10 s, so the wait may last about 70 s.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

MutterKeyboard::MutterKeyboard(const std::string& mutter_bus_address) {
    GError* e = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        mutter_bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (connection_ == nullptr) {
        error_ = std::string("cannot reach mutter's bus: ") + (e != nullptr ? e->message : "?");
        g_clear_error(&e);
        return;
    }
    // Mutter ends a session when the connection that made it leaves the bus: this one stays.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    // Mutter takes the interface's name a moment after its displays are up.
    if (!has_owner(connection_, kService, kServiceLimit)) {
        error_ = std::string("mutter did not offer ") + kService;
        return;
    }
    GVariant* made = call(connection_, "/org/gnome/Mutter/RemoteDesktop", kService, "CreateSession", nullptr,
                          G_VARIANT_TYPE("(o)"), error_);
    if (made == nullptr) return;
    const char* path = nullptr;
    g_variant_get(made, "(&o)", &path);
    // "&o" borrows the string from `made`, so it is copied before the unref.
    session_ = path;
    g_variant_unref(made);
    GVariant* started = call(connection_, session_, kSessionInterface, "Start", nullptr, nullptr, error_);
    if (started == nullptr) return;
    g_variant_unref(started);
    // A refused key event already shows in error_ here, before the first paste.
    if (key(kShiftL, true)) key(kShiftL, false);
}

MutterKeyboard::~MutterKeyboard() {
    if (connection_ == nullptr) return;
    // Stop is sent only while no call has failed; its own error is dropped.
    if (!session_.empty() && error_.empty()) {
        std::string ignored;
        if (GVariant* r = call(connection_, session_, kSessionInterface, "Stop", nullptr, nullptr, ignored)) {
            g_variant_unref(r);
        }
    }
    g_object_unref(connection_);
}

bool MutterKeyboard::key(std::uint32_t keysym, bool pressed) {
    if (connection_ == nullptr || session_.empty()) return false;
    GVariant* r = call(connection_, session_, kSessionInterface, "NotifyKeyboardKeysym",
                       g_variant_new("(ub)", keysym, pressed ? TRUE : FALSE), nullptr, error_);
    if (r == nullptr) return false;
    g_variant_unref(r);
    return true;
}

bool MutterKeyboard::paste() {
    // V goes down and up while Control is held; the first failed call ends the sequence.
    return key(kControlL, true) && key(kV, true) && key(kV, false) && key(kControlL, false);
}

}  // namespace voxtera::portal::testing
