// The running application's threads in one place: every long-lived loop it starts, the steps
// that end work it hands out, and the shared executor, stopped in a fixed order at quit.
#pragma once

#include <voxtera/threads.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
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
    // A loop whose process-wide owner must outlive this runtime's stop (the clipboard service
    // serves the hand-over; the single-instance lock is held until the process ends): listed, not
    // stopped here. `stopped_by` says who ends it and after what. These end after everything the
    // runtime stops, in the order listed.
    void list_owned_elsewhere(std::string name, std::string stopped_by);

    // Stops every loop and step, last added first, then the executor. Runs once; later calls do
    // nothing.
    void stop();

    // The names in stop order, the executor last.
    std::vector<std::string> stop_order() const;
    // Every long-lived loop in its order at quit: the names above, then each loop owned elsewhere
    // as "name: stopped by ...".
    std::vector<std::string> inventory() const;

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
    std::vector<std::pair<std::string, std::string>> owned_elsewhere_;
    bool stopped_ = false;
};

}  // namespace voxtera::desktop
