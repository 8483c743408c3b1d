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

}  // namespace voxtera::framework
