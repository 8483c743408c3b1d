#include <framework/gtk_platform.hpp>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <csignal>
#include <utility>

namespace voxtera::framework {

expected<void, std::string> init_gtk(int* argc, char*** argv, const std::string& app_id) {
    if (!app_id.empty()) {
        g_set_prgname(app_id.c_str());
        gdk_set_program_class(app_id.c_str());
    }
    if (!gtk_init_check(argc, argv)) return unexpected(std::string("cannot open the display"));
    return {};
}

void run_main_loop() { gtk_main(); }
void quit_main_loop() { gtk_main_quit(); }

void on_termination_signal(std::function<void(int)> handler) {
    auto shared = std::make_shared<std::function<void(int)>>(std::move(handler));
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct Watch {
            std::shared_ptr<std::function<void(int)>> handler;
            int signal;
        };
        g_unix_signal_add_full(
            G_PRIORITY_HIGH, sig,
            [](gpointer p) -> gboolean {
                auto* w = static_cast<Watch*>(p);
                (*w->handler)(w->signal);
                return G_SOURCE_CONTINUE;
            },
            new Watch{shared, sig}, [](gpointer p) { delete static_cast<Watch*>(p); });
    }
}

expected<Size, std::string> png_size(std::string_view png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return unexpected("no PNG decoder");
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
              gdk_pixbuf_loader_close(loader, &error);
    expected<Size, std::string> result = unexpected(error ? error->message : "the image does not decode");
    if (ok) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
            result = Size{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)};
        }
    } else if (!error) {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    if (error) g_error_free(error);
    g_object_unref(loader);
    return result;
}

struct GtkMainThread::Shared {
    std::mutex mu;
    std::deque<std::function<void()>> queue;
    bool scheduled = false;
    // False once the GtkMainThread is gone: delayed work still waiting is then dropped.
    bool alive = true;
    std::thread::id owner;
};

GtkMainThread::GtkMainThread() : shared_(std::make_shared<Shared>()) { shared_->owner = std::this_thread::get_id(); }

GtkMainThread::~GtkMainThread() {
    std::lock_guard lock(shared_->mu);
    shared_->alive = false;
}

bool GtkMainThread::is_main_thread() const { return std::this_thread::get_id() == shared_->owner; }

namespace {

// One pass runs the work queued before it began, then hands control back to the loop, so work
// that posts more work cannot starve events and timers. Work left for another pass waits at
// idle priority, behind GTK's layout and drawing as well.
void schedule_pass(std::shared_ptr<GtkMainThread::Shared> shared, int priority) {
    // The source holds the queue alive.
    auto* keep = new std::shared_ptr<GtkMainThread::Shared>(std::move(shared));
    g_idle_add_full(
        priority,
        [](gpointer data) -> gboolean {
            auto& s = *static_cast<std::shared_ptr<GtkMainThread::Shared>*>(data);
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard lock(s->mu);
                batch.swap(s->queue);
            }
            for (auto& work : batch) work();
            {
                std::lock_guard lock(s->mu);
                if (s->queue.empty()) {
                    s->scheduled = false;
                    return G_SOURCE_REMOVE;
                }
            }
            schedule_pass(s, G_PRIORITY_DEFAULT_IDLE);
            return G_SOURCE_REMOVE;
        },
        keep, [](gpointer data) { delete static_cast<std::shared_ptr<GtkMainThread::Shared>*>(data); });
}

}  // namespace

void GtkMainThread::post(std::function<void()> work) {
    bool schedule = false;
    {
        std::lock_guard lock(shared_->mu);
        shared_->queue.push_back(std::move(work));
        if (!shared_->scheduled) {
            shared_->scheduled = true;
            schedule = true;
        }
    }
    if (schedule) schedule_pass(shared_, G_PRIORITY_DEFAULT);
}

namespace {

struct DelayedWork {
    std::shared_ptr<GtkMainThread::Shared> shared;
    std::function<void()> work;
};

}  // namespace

void GtkMainThread::post_after(std::chrono::milliseconds delay, std::function<void()> work) {
    // The timer belongs to the default main context, so adding it from any thread is safe; it
    // fires on the main thread and runs the work there unless this object is gone by then.
    auto* delayed = new DelayedWork{shared_, std::move(work)};
    const auto ms = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
            auto* d = static_cast<DelayedWork*>(data);
            bool alive = false;
            {
                std::lock_guard lock(d->shared->mu);
                alive = d->shared->alive;
            }
            if (alive && d->work) std::exchange(d->work, nullptr)();
            return G_SOURCE_REMOVE;
        },
        delayed, [](gpointer data) { delete static_cast<DelayedWork*>(data); });
}

}  // namespace voxtera::framework
