// The serial worker that settings changes run on, counting what it has queued and running, so
// that quitting can wait for a save in flight (and its answer to the page) rather than cut it.
#pragma once

#include <framework/platform.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace voxtera::desktop {

class SettingsWorker final : public framework::BlockingPool {
public:
    explicit SettingsWorker(framework::BlockingPool& pool) : pool_(pool) {}
    void run(std::function<void()> work) override;
    // True when nothing is queued or running.
    bool idle();
    // Waits until idle, at most `limit`; whether it is.
    bool wait_idle(std::chrono::milliseconds limit);

private:
    framework::BlockingPool& pool_;
    std::mutex mu_;
    std::condition_variable cv_;
    int pending_ = 0;
};

}  // namespace voxtera::desktop
