// The two ways this program runs work off the caller's thread:
//
// - `StoppableLoop`: a long-lived loop on a thread of its own (a std::jthread). The loop's body
//   receives the thread's stop token and honours it; whoever holds the loop stops it.
// - `Executor`: short work (a dictation's job, a delayed clipboard restore, a model preload, a
//   microphone meter, a window reveal, a child process's reaper). Work is taken first in, first
//   out (delayed work once due); a worker is started whenever all are busy, so a job that waits
//   for a long time never holds up the others. `shared_executor()` is the program's one
//   executor; the desktop application stops it at quit.
//
// Both name their threads (`top -H`, a debugger): a loop by its name, a worker by the executor's.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace voxtera {

// Names the calling thread; the system keeps 15 bytes of it.
inline void name_this_thread(std::string_view name) {
    char kept[16] = {};
    name.copy(kept, sizeof kept - 1);
    (void)::pthread_setname_np(::pthread_self(), kept);
}

// Waits `period` unless a stop is asked for first; true when it was (the loop should end).
inline bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds period) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return cv.wait_for(lock, stop, period, [] { return false; }) || stop.stop_requested();
}

class StoppableLoop {
public:
    StoppableLoop() = default;
    // Starts `body(stop_token)` on a new thread named `name` (its first 15 bytes); std::system_error
    // when no thread can be started.
    template <typename Body>
    StoppableLoop(std::string name, Body body) : state_(std::make_shared<State>()), name_(std::move(name)) {
        thread_ = std::jthread([state = state_, name = name_, body = std::move(body)](std::stop_token stop) mutable {
            name_this_thread(name);
            struct Finished {
                State& s;
                ~Finished() {
                    std::lock_guard lock(s.mu);
                    s.finished = true;
                    s.cv.notify_all();
                }
            } finished{*state};
            body(stop);
        });
    }
    StoppableLoop(StoppableLoop&&) = default;
    StoppableLoop& operator=(StoppableLoop&&) = default;
    // Asks the loop to stop and waits for it to end.
    ~StoppableLoop() = default;

    const std::string& name() const { return name_; }
    bool running() const { return thread_.joinable(); }
    void request_stop() { thread_.request_stop(); }

    // Asks the loop to stop and waits at most `limit` (milliseconds::max(): for as long as it
    // takes) for it to end: true when it ended. A loop that did not end in time is let go (it
    // ends with the process).
    bool stop(std::chrono::milliseconds limit) {
        if (!thread_.joinable()) return true;
        thread_.request_stop();
        bool ended = true;
        {
            std::unique_lock lock(state_->mu);
            auto finished = [&] { return state_->finished; };
            if (limit == std::chrono::milliseconds::max()) {
                state_->cv.wait(lock, finished);
            } else {
                ended = state_->cv.wait_for(lock, limit, finished);
            }
        }
        if (ended) {
            thread_.join();
        } else {
            thread_.detach();
        }
        return ended;
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool finished = false;
    };
    std::shared_ptr<State> state_;
    std::string name_;
    std::jthread thread_;  // last: joined (on destruction) before the rest goes
};

class Executor {
public:
    using Clock = std::chrono::steady_clock;

    // `tag` starts the line written to standard error when a piece of work throws; the workers
    // are named `thread_name` (its first 15 bytes).
    explicit Executor(std::string tag = "[executor]", std::string thread_name = "worker")
        : tag_(std::move(tag)), thread_name_(std::move(thread_name)) {}
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;
    // Stops (waiting for everything accepted) and joins every worker.
    ~Executor() {
        (void)stop(std::chrono::milliseconds::max());
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mu_);
            workers.swap(workers_);
        }
        for (auto& w : workers) {
            if (w.joinable()) w.join();
        }
    }

    // Runs `work` as soon as a worker is free. False, and `work` dropped (releasing what it
    // holds), after `stop` or when no worker thread can be started.
    bool submit(std::function<void()> work) { return submit_at(Clock::now(), std::move(work)); }
    // Runs `work` once `delay` has passed (at once when the executor stops before then).
    bool submit_after(std::chrono::milliseconds delay, std::function<void()> work) {
        return submit_at(Clock::now() + delay, std::move(work));
    }

    // From now on every submit is refused; delayed work is run at once; waits at most `limit`
    // (milliseconds::max(): for as long as it takes) for everything accepted to finish: true
    // when it did. Work still running after `limit` goes on (the process's end ends it).
    bool stop(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        stopping_ = true;
        work_cv_.notify_all();
        auto drained = [this] { return queue_.empty() && running_ == 0; };
        if (limit == std::chrono::milliseconds::max()) {
            done_cv_.wait(lock, drained);
            return true;
        }
        return done_cv_.wait_for(lock, limit, drained);
    }

    bool stopped() const {
        std::lock_guard lock(mu_);
        return stopping_;
    }

    // Work accepted and not finished yet (queued, waiting for its time, or running).
    std::size_t pending() const {
        std::lock_guard lock(mu_);
        return queue_.size() + running_;
    }

private:
    bool submit_at(Clock::time_point due, std::function<void()> work) {
        std::lock_guard lock(mu_);
        if (stopping_ || !work) return false;
        auto it = queue_.emplace(due, std::move(work));
        if (idle_ == 0 && !start_worker_locked()) {
            // Workers busy elsewhere take it later; with none at all it would never run.
            if (workers_.empty()) {
                queue_.erase(it);
                return false;
            }
        }
        work_cv_.notify_all();
        return true;
    }

    bool start_worker_locked() {
        try {
            workers_.emplace_back([this] { work_loop(); });
            ++idle_;  // counted from the start, so that no second worker starts for the same work
            return true;
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "%s cannot start a worker thread: %s\n", tag_.c_str(), e.what());
            return false;
        }
    }

    void work_loop() {
        name_this_thread(thread_name_);
        std::unique_lock lock(mu_);
        for (;;) {
            if (queue_.empty()) {
                if (stopping_) break;
                work_cv_.wait(lock);
                continue;
            }
            auto next = queue_.begin();
            if (const Clock::time_point due = next->first; !stopping_ && due > Clock::now()) {
                // A copy: while this waits, another worker may take that work and free its entry.
                work_cv_.wait_until(lock, due);
                continue;
            }
            std::function<void()> work = std::move(next->second);
            queue_.erase(next);
            --idle_;
            ++running_;
            // Whatever remains needs a worker that waits for it.
            if (!queue_.empty() && idle_ == 0) (void)start_worker_locked();
            lock.unlock();
            run(work);
            work = nullptr;  // what the work holds is released outside the lock
            lock.lock();
            --running_;
            ++idle_;
            done_cv_.notify_all();
        }
        --idle_;
        done_cv_.notify_all();
    }

    void run(const std::function<void()>& work) {
        try {
            work();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s background work failed: %s\n", tag_.c_str(), e.what());
        } catch (...) {
            std::fprintf(stderr, "%s background work failed\n", tag_.c_str());
        }
    }

    std::string tag_;
    std::string thread_name_;
    mutable std::mutex mu_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    // Due time first; work due at the same time keeps the order it came in.
    std::multimap<Clock::time_point, std::function<void()>> queue_;
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// The program's one executor for short work. Never destroyed: work still running when the
// process ends is not waited for. The desktop application stops it at quit.
inline Executor& shared_executor() {
    static Executor* executor = new Executor("[voxtera]", "background");
    return *executor;
}

}  // namespace voxtera
