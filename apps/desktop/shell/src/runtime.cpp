/*
 * Stops the registered loops and steps in reverse order of registration, then the executor, each
 * loop with its own time limit. own and add_step fill one list, which stop walks backwards and
 * stop_order reports in the same sequence. Work stopped by others is only listed by inventory,
 * never stopped here.
 */
#include <shell/runtime.hpp>

#include <voxtera/log.hpp>

namespace voxtera::desktop {

namespace {
constexpr std::string_view kExecutorName = "background work";
}

Runtime::Runtime(Executor& executor, std::chrono::milliseconds executor_limit)
    : executor_(executor), executor_limit_(executor_limit) {}

Runtime::~Runtime() { stop(); }

void Runtime::own(StoppableLoop loop, std::chrono::milliseconds limit, std::function<void()> before_stop,
                  std::string late_line) {
    // The name must be read before loop is moved into the entry.
    std::string name = loop.name();
    entries_.push_back(Entry{std::move(name), std::move(loop), limit, std::move(before_stop), std::move(late_line)});
}

void Runtime::add_step(std::string name, std::function<void()> step) {
    // An empty loop turns the entry into a bare step: stop calls the function and moves on.
    entries_.push_back(Entry{std::move(name), StoppableLoop(), std::chrono::milliseconds::zero(), std::move(step), {}});
}

void Runtime::list_owned_elsewhere(std::string name, std::string stopped_by) {
    owned_elsewhere_.emplace_back(std::move(name), std::move(stopped_by));
}

void Runtime::stop() {
    // Lets the destructor call stop again after an explicit one without repeating the steps.
    if (stopped_) return;
    stopped_ = true;
    // With A registered before B, B stops first, then A, so B may rely on A until its end.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        Entry& e = *it;
        // Runs even if the loop has already ended by itself.
        if (e.before_stop) e.before_stop();
        if (!e.loop.running()) continue;
        if (!e.loop.stop(e.limit) && !e.late_line.empty()) log::write_line(e.late_line);
    }
    if (!executor_.stop(executor_limit_)) {
        log::line("[voxtera] Background work still running at exit: {}", executor_.pending());
    }
}

std::vector<std::string> Runtime::stop_order() const {
    std::vector<std::string> names;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) names.push_back(it->name);
    names.emplace_back(kExecutorName);
    return names;
}

std::vector<std::string> Runtime::inventory() const {
    std::vector<std::string> lines = stop_order();
    for (const auto& [name, stopped_by] : owned_elsewhere_) lines.push_back(name + ": stopped by " + stopped_by);
    return lines;
}

}  // namespace voxtera::desktop
