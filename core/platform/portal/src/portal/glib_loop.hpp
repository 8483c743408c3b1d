#pragma once
// A GLib main context run by a thread of its own: where a D-Bus connection's signal callbacks
// are delivered, away from the application's main loop.

#include <gio/gio.h>

#include <voxtera/threads.hpp>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace voxtera::portal {

struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v != nullptr) g_variant_unref(v);
    }
};
// An owned (sunk) reference to a GVariant.
using Variant = std::unique_ptr<GVariant, VariantUnref>;
// Takes a reference to `v`, sinking a floating one.
inline Variant own(GVariant* v) { return Variant(v == nullptr ? nullptr : g_variant_ref_sink(v)); }

struct ErrorFree {
    void operator()(GError* e) const {
        if (e != nullptr) g_error_free(e);
    }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

class GlibLoop {
public:
    // Starts the loop (a thread named by `name`, owned by this object).
    explicit GlibLoop(std::string name);
    // Stops the thread and runs what is still queued for the context (the destroy notifications
    // of signal subscriptions among it) on the calling thread.
    ~GlibLoop();
    GlibLoop(const GlibLoop&) = delete;
    GlibLoop& operator=(const GlibLoop&) = delete;

    GMainContext* context() const { return context_; }
    bool on_loop_thread() const;
    // Runs `work` on the loop's thread and waits for it (at once when called there).
    void run(const std::function<void()>& work);

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread::id thread_id_;
    StoppableLoop thread_;
};

// Subscribes to a signal with the subscription's callbacks delivered on `loop`'s thread.
// `sender` may be null (any sender), `path` null (any object).
// `flags` G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE makes `arg0` a name space.
unsigned subscribe_signal(GlibLoop& loop, GDBusConnection* connection, const char* sender, const char* interface,
                          const char* member, const char* path, const char* arg0,
                          std::function<void(const char* sender, const char* path, GVariant* parameters)> callback,
                          GDBusSignalFlags flags = G_DBUS_SIGNAL_FLAGS_NONE);

}  // namespace voxtera::portal
