/*
 * Runs work on a pool while counting unfinished items, so others can test or await idleness.
 */
#include <shell/settings_worker.hpp>

namespace voxtera::desktop {

void SettingsWorker::run(std::function<void()> work) {
    {
        std::lock_guard lock(mu_);
        // Counted before queuing, so wait_idle right after run cannot miss this item.
        ++pending_;
    }
    pool_.run([this, work = std::move(work)] {
        // A destructor lowers the count, even when work throws.
        struct Done {
            SettingsWorker& worker;
            ~Done() {
                std::lock_guard lock(worker.mu_);
                --worker.pending_;
                worker.cv_.notify_all();
            }
        } done{*this};
        work();
    });
}

bool SettingsWorker::idle() {
    std::lock_guard lock(mu_);
    return pending_ == 0;
}

bool SettingsWorker::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return pending_ == 0; });
}

}  // namespace voxtera::desktop
