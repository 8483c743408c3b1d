#include <framework/gtk_platform.hpp>

#include <gtk/gtk.h>

namespace voxtera::framework {

Status init_gtk(int* argc, char*** argv) {
    if (!gtk_init_check(argc, argv)) return std::string("cannot open the display");
    return ok_status;
}

void run_main_loop() { gtk_main(); }
void quit_main_loop() { gtk_main_quit(); }

struct GtkMainThread::Shared {
    std::mutex mu;
    std::deque<std::function<void()>> queue;
    bool scheduled = false;
    std::thread::id owner;
};

GtkMainThread::GtkMainThread() : shared_(std::make_shared<Shared>()) {
    shared_->owner = std::this_thread::get_id();
}

GtkMainThread::~GtkMainThread() = default;

bool GtkMainThread::is_main_thread() const { return std::this_thread::get_id() == shared_->owner; }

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
    if (!schedule) return;
    // The source holds the queue alive; it drains everything queued, in order.
    auto* keep = new std::shared_ptr<Shared>(shared_);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto& s = **static_cast<std::shared_ptr<Shared>*>(data);
            while (true) {
                std::function<void()> next;
                {
                    std::lock_guard lock(s.mu);
                    if (s.queue.empty()) {
                        s.scheduled = false;
                        return G_SOURCE_REMOVE;
                    }
                    next = std::move(s.queue.front());
                    s.queue.pop_front();
                }
                next();
            }
        },
        keep, [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
}

}  // namespace voxtera::framework
