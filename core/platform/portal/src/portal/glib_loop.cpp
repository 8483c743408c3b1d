/*
 * Runs a GLib main context on a thread of its own and lets other threads hand it work and wait for
 * the result. The constructor returns only once the loop is iterating, so `run` can queue a job at
 * any time after that. Signal subscriptions go through `run` so that their callbacks arrive on the
 * loop's thread. Destruction quits the loop, waits for the thread and then drains the context
 * itself.
 */
#include "portal/glib_loop.hpp"

#include <future>

namespace voxtera::portal {

GlibLoop::GlibLoop(std::string name) : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<void> started;
    auto running = started.get_future();
    thread_ = StoppableLoop(std::move(name), [this, &started](std::stop_token) {
        // Written before the loop signals that it is ready, so `on_loop_thread` can read it from
        // other threads once the constructor has returned.
        thread_id_ = std::this_thread::get_id();
        g_main_context_push_thread_default(context_);
        // Marks the loop as running from its first iteration on, so that `run` can rely on it.
        GSource* ready = g_idle_source_new();
        g_source_set_callback(
            ready,
            [](gpointer p) -> gboolean {
                static_cast<std::promise<void>*>(p)->set_value();
                return G_SOURCE_REMOVE;
            },
            &started, nullptr);
        g_source_attach(ready, context_);
        g_source_unref(ready);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    running.wait();
}

GlibLoop::~GlibLoop() {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(context_);
    // Quitting the loop is what ends it.
    (void)thread_.stop(std::chrono::milliseconds::max());
    g_main_context_push_thread_default(context_);
    // FALSE keeps an iteration from blocking, so this ends when nothing is ready. It comes after
    // the thread has stopped, since one thread at a time can own the context.
    while (g_main_context_iteration(context_, FALSE)) {}
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

bool GlibLoop::on_loop_thread() const { return std::this_thread::get_id() == thread_id_; }

void GlibLoop::run(const std::function<void()>& work) {
    // Queuing from the loop's own thread would deadlock: the wait below would block the thread
    // that has to dispatch the job.
    if (on_loop_thread()) {
        work();
        return;
    }
    struct Job {
        const std::function<void()>* work;
        std::promise<void> done;
    } job{&work, {}};
    auto done = job.done.get_future();
    GSource* source = g_idle_source_new();
    // An idle source defaults to priority 200; at -100 the job runs ahead of sources at the
    // default priority 0.
    g_source_set_priority(source, G_PRIORITY_HIGH);
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
            auto* j = static_cast<Job*>(p);
            (*j->work)();
            j->done.set_value();
            return G_SOURCE_REMOVE;
        },
        &job, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
    done.wait();
}

namespace {

using SignalCallback = std::function<void(const char*, const char*, GVariant*)>;

void deliver_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                    GVariant* parameters, gpointer user_data) {
    (*static_cast<SignalCallback*>(user_data))(sender, path, parameters);
}

}  // namespace

unsigned subscribe_signal(GlibLoop& loop, GDBusConnection* connection, const char* sender, const char* interface,
                          const char* member, const char* path, const char* arg0,
                          std::function<void(const char* sender, const char* path, GVariant* parameters)> callback,
                          GDBusSignalFlags flags) {
    unsigned id = 0;
    // Owned by the subscription: the destroy notification below deletes it.
    auto* data = new SignalCallback(std::move(callback));
    // The subscription's callbacks go to the thread-default context of the subscribing thread.
    loop.run([&] {
        id = g_dbus_connection_signal_subscribe(connection, sender, interface, member, path, arg0,
                                                flags, deliver_signal, data,
                                                [](gpointer p) { delete static_cast<SignalCallback*>(p); });
    });
    return id;
}

}  // namespace voxtera::portal
