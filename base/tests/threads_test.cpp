// The stoppable loop and the executor, on real threads. Nothing here depends on how long
// anything takes: every wait is for an event, and a primitive that failed to honour a stop
// would hang the test (ended by its time limit) rather than make it flaky.
#include <voxtera/threads.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
// Makes stop take its untimed wait; a timed wait would overflow when adding this to the clock's
// current time.
constexpr auto kForever = std::chrono::milliseconds::max();

TEST(StoppableLoop, EndsWhenAskedThroughItsStopToken) {
    std::atomic<int> rounds{0};
    std::promise<void> started;
    // The flag lives in the closure, hence mutable. A promise can be set only once, so a second
    // round without the flag would throw.
    voxtera::StoppableLoop loop("counter", [&, first = true](std::stop_token stop) mutable {
        while (!voxtera::sleep_unless_stopped(stop, 1ms)) {
            ++rounds;
            if (first) started.set_value();
            first = false;
        }
    });
    EXPECT_EQ(loop.name(), "counter");
    EXPECT_TRUE(loop.running());
    // The round is counted before the promise is set, so from here on at least one round is
    // certain, however soon the stop comes.
    started.get_future().wait();
    EXPECT_TRUE(loop.stop(kForever));
    EXPECT_FALSE(loop.running());
    EXPECT_GE(rounds.load(), 1);
    // The first stop joined the thread, so it is no longer joinable and this returns true without
    // waiting.
    EXPECT_TRUE(loop.stop(0ms)) << "stopping a stopped loop is harmless";
}

TEST(StoppableLoop, SleepEndsAtOnceOnAStop) {
    // An hour-long period: only the stop can end these waits.
    voxtera::StoppableLoop loop("sleeper", [](std::stop_token stop) {
        while (!voxtera::sleep_unless_stopped(stop, std::chrono::hours(1))) {}
    });
    EXPECT_TRUE(loop.stop(std::chrono::hours(1)));
    std::stop_source already;
    already.request_stop();
    // A token that is already stopped gives true without sleeping.
    EXPECT_TRUE(voxtera::sleep_unless_stopped(already.get_token(), std::chrono::hours(1)));
}

TEST(StoppableLoop, ALoopThatDoesNotEndInTimeIsLetGo) {
    // Both promises are on the heap because the loop is detached and may outlive this function:
    // its own copy of the pointer keeps the second promise alive until set_value has returned.
    auto release = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    std::future<void> ended_future = ended->get_future();
    voxtera::StoppableLoop loop("stubborn", [released, ended](std::stop_token) {
        released.wait();  // ignores the stop token
        ended->set_value();
    });
    // The body is blocked until the release below, so a limit of zero must run out. The thread is
    // then detached, which is why running() turns false while the body still waits.
    EXPECT_FALSE(loop.stop(0ms));
    EXPECT_FALSE(loop.running());
    release->set_value();
    ended_future.wait();  // the loop let go still ran to its end
}

TEST(StoppableLoop, DestroyingItStopsAndJoins) {
    std::atomic<bool> ended{false};
    {
        voxtera::StoppableLoop loop("scoped", [&](std::stop_token stop) {
            while (!voxtera::sleep_unless_stopped(stop, std::chrono::hours(1))) {}
            ended = true;
        });
    }
    // Leaving the block requested the stop and joined, so the flag is already set and nothing
    // refers to it any more.
    EXPECT_TRUE(ended.load());
}

// The name a thread shows in `top -H` and in a debugger.
std::string this_thread_name() {
    // Room for the 15 bytes the system keeps and the terminating zero.
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

// Each name is read on the thread that bears it and handed back through a promise. Fifteen bytes
// pass whole; the longer name is cut after its fifteenth byte, the "t" of "than".
TEST(ThreadNames, LoopsAndWorkersShowTheirNames) {
    struct Case {
        std::string given, shown;
    } cases[] = {
        {"engine", "engine"},
        {"exactly fifteen", "exactly fifteen"},
        {"a name longer than fifteen bytes", "a name longer t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        std::promise<std::string> loop_name, worker_name;
        voxtera::StoppableLoop loop(c.given, [&](std::stop_token) { loop_name.set_value(this_thread_name()); });
        EXPECT_EQ(loop_name.get_future().get(), c.shown);
        EXPECT_EQ(loop.name(), c.given) << "the loop keeps its whole name";
        voxtera::Executor executor("[test]", c.given);
        ASSERT_TRUE(executor.submit([&] { worker_name.set_value(this_thread_name()); }));
        EXPECT_EQ(worker_name.get_future().get(), c.shown);
    }
}

TEST(Executor, RunsEveryPieceOfWorkSubmittedFromManyThreads) {
    voxtera::Executor executor;
    std::atomic<int> ran{0};
    constexpr int kThreads = 4, kEach = 250;
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(executor.submit([&] { ++ran; }));
        });
    }
    // All submitters must be done before the stop, since a later submit would be refused. The
    // total is then 4 * 250 = 1000.
    for (auto& s : submitters) s.join();
    EXPECT_TRUE(executor.stop(kForever));
    EXPECT_EQ(ran.load(), kThreads * kEach);
    EXPECT_EQ(executor.pending(), 0u);
}

TEST(Executor, AWaitingJobDoesNotHoldUpTheOthers) {
    // The first job waits for the second: with one worker for both this would never end.
    voxtera::Executor executor;
    std::promise<void> second_ran;
    std::promise<void> first_done;
    // std::function needs a copyable callable, and a plain future can't be copied, so the job
    // holds a shared one.
    ASSERT_TRUE(executor.submit([&, f = second_ran.get_future().share()] {
        f.wait();
        first_done.set_value();
    }));
    ASSERT_TRUE(executor.submit([&] { second_ran.set_value(); }));
    first_done.get_future().wait();
    // Waits until the first job has fully returned: the promises are declared after the executor
    // and so are destroyed before it.
    EXPECT_TRUE(executor.stop(kForever));
}

TEST(Executor, DelayedWorkRunsAtOnceWhenStopped) {
    voxtera::Executor executor;
    std::mutex mu;
    std::vector<int> order;
    auto record = [&](int n) {
        // The number is captured by value because the returned closure outlives the call that made
        // it.
        return [&, n] {
            std::lock_guard lock(mu);
            order.push_back(n);
        };
    };
    // Hours away: only the stop brings them forward.
    ASSERT_TRUE(executor.submit_after(std::chrono::hours(2), record(2)));
    ASSERT_TRUE(executor.submit_after(std::chrono::hours(1), record(1)));
    EXPECT_EQ(executor.pending(), 2u);
    EXPECT_TRUE(executor.stop(kForever));
    std::lock_guard lock(mu);
    // Only the count is checked. The stop makes one worker take the one-hour work first and start
    // a second worker for the other, so either may record first.
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(executor.pending(), 0u);
}

TEST(Executor, ManyDelayedPiecesTakenByManyWorkersAllRun) {
    // Workers waiting for delayed work while others take it: none may keep waiting on an entry
    // another has taken, and none is lost.
    voxtera::Executor executor;
    std::atomic<int> ran{0};
    constexpr int kThreads = 4, kEach = 200;
    std::latch all_ran(kThreads * kEach);
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Delays cycle through 0, 1 and 2 ms, shifted per thread: i = 4 on thread 1 gives
                // 5 % 3 = 2 ms. Due times from different threads thus interleave in the queue.
                const auto delay = std::chrono::milliseconds((i + t) % 3);
                ASSERT_TRUE(executor.submit_after(delay, [&] {
                    ++ran;
                    all_ran.count_down();
                }));
                // At i = 0, 50, 100 and 150 a sleeping job ties up a worker, so others have to
                // take the delayed work. These jobs aren't counted in the total.
                if (i % 50 == 0) {
                    ASSERT_TRUE(executor.submit([] { std::this_thread::sleep_for(1ms); }));
                }
            }
        });
    }
    for (auto& s : submitters) s.join();
    all_ran.wait();  // before any stop: every piece ran when due
    EXPECT_EQ(ran.load(), kThreads * kEach);
    // The sleeping jobs don't touch the latch, so this also waits for them.
    EXPECT_TRUE(executor.stop(kForever));
}

TEST(Executor, RefusesWorkAfterStopAndReleasesIt) {
    struct Case {
        const char* name;
        bool delayed;
    } cases[] = {{"at once", false}, {"delayed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        voxtera::Executor executor;
        EXPECT_FALSE(executor.stopped());
        // Nothing was submitted, so there is nothing to drain and this returns at once.
        EXPECT_TRUE(executor.stop(kForever));
        EXPECT_TRUE(executor.stopped());
        auto held = std::make_shared<int>(1);
        std::atomic<bool> ran{false};
        std::function<void()> work = [&ran, held] { ran = true; };
        const bool accepted =
            c.delayed ? executor.submit_after(0ms, std::move(work)) : executor.submit(std::move(work));
        EXPECT_FALSE(accepted);
        // The closure's copy had raised the count to 2; back at 1, only the local pointer is left.
        EXPECT_EQ(held.use_count(), 1) << "refused work is dropped, not kept";
        EXPECT_FALSE(ran.load());
    }
}

TEST(Executor, StopWaitsOnlyAsLongAsItIsToldThenLetsWorkFinish) {
    voxtera::Executor executor;
    std::promise<void> release;
    std::latch running(1);
    std::atomic<bool> done{false};
    ASSERT_TRUE(executor.submit([&, f = release.get_future().share()] {
        running.count_down();
        f.wait();
        done = true;
    }));
    // Makes sure a worker is inside the job, so the checks below see it running and not merely
    // queued.
    running.wait();
    EXPECT_FALSE(executor.stop(0ms));
    EXPECT_EQ(executor.pending(), 1u);
    // A stop that timed out still closes the executor for good.
    EXPECT_FALSE(executor.submit([] {}));
    release.set_value();
    // Stop may be called again: this one waits for the job released above.
    EXPECT_TRUE(executor.stop(kForever));
    EXPECT_TRUE(done.load());
}

TEST(Executor, WorkThatThrowsDoesNotStopTheRest) {
    voxtera::Executor executor("[test]");
    std::atomic<int> ran{0};
    // The exception is caught on the worker and reported to standard error, and that worker goes
    // on to other work.
    ASSERT_TRUE(executor.submit([] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(executor.submit([&] { ++ran; }));
    // Work that threw still counts as finished; otherwise this would wait without end.
    EXPECT_TRUE(executor.stop(kForever));
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
