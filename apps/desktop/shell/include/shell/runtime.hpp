// The running application's threads in one place: every long-lived loop it starts, the steps
// that end work it hands out, and the shared executor, stopped in a fixed order at quit.
#pragma once

#include <voxtera/threads.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace voxtera::desktop {

class Runtime {
public:
    // `executor` is stopped last, waiting at most `executor_limit` for the work in flight.
    Runtime(Executor& executor, std::chrono::milliseconds executor_limit);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops whatever `stop` has not stopped yet.
    ~Runtime();

    // Takes `loop` over; loops and steps stop in the reverse order of their adding (the last
    // started stops first). At its turn
    // `before_stop` runs first (ends what the loop waits on), then the loop is asked to stop and
    // waited for at most `limit`; `late_line` is logged when it did not end by then.
    void own(StoppableLoop loop, std::chrono::milliseconds limit = std::chrono::milliseconds::max(),
             std::function<void()> before_stop = {}, std::string late_line = {});
    // A step without a thread of its own, run at its place in the order (a meter's stop).
    void add_step(std::string name, std::function<void()> step);

    // Stops every loop and step, last added first, then the executor. Runs once; later calls do
    // nothing.
    void stop();

    // The names in stop order, the executor last.
    std::vector<std::string> stop_order() const;

private:
    struct Entry {
        std::string name;
        StoppableLoop loop;  // not running for a step
        std::chrono::milliseconds limit{};
        std::function<void()> before_stop;
        std::string late_line;
    };
    Executor& executor_;
    std::chrono::milliseconds executor_limit_;
    std::vector<Entry> entries_;
    bool stopped_ = false;
};

}  // namespace voxtera::desktop
