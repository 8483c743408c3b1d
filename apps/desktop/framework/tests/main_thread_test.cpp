// Waiting for work on the main thread: from another thread it is posted and awaited, on the
// main thread itself it runs at once (a wait there would never end).
#include <framework/fakes.hpp>
#include <framework/platform.hpp>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace fw = voxtera::framework;

namespace {

// Serves the fake main thread's queue on this (the main) thread until `done` is ready.
template <typename T>
void serve_until(fw::fakes::FakeMainThread& main, std::future<T>& done) {
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) main.run_pending();
}

TEST(RunOnMain, OnTheMainThreadRunsAtOnceWithoutQueueing) {
    fw::fakes::FakeMainThread main;
    std::thread::id ran_on;
    EXPECT_EQ(fw::run_on_main(main,
                              [&] {
                                  ran_on = std::this_thread::get_id();
                                  return 42;
                              }),
              42);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(main.queued(), 0u);
    // Nested: work already on the main thread asks again.
    EXPECT_EQ(fw::run_on_main(main, [&] { return fw::run_on_main(main, [] { return std::string("inner"); }); }),
              "inner");
    EXPECT_EQ(main.queued(), 0u);
}

TEST(RunOnMain, FromAnotherThreadRunsOnTheMainThreadAndGivesTheResult) {
    fw::fakes::FakeMainThread main;
    const std::thread::id main_id = std::this_thread::get_id();
    struct Case {
        const char* name;
        bool returns_void;
    } cases[] = {{"value", false}, {"void", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread::id ran_on;
        std::future<int> got = std::async(std::launch::async, [&] {
            if (c.returns_void) {
                fw::run_on_main(main, [&] { ran_on = std::this_thread::get_id(); });
                return 0;
            }
            return fw::run_on_main(main, [&] {
                ran_on = std::this_thread::get_id();
                return 7;
            });
        });
        serve_until(main, got);
        EXPECT_EQ(got.get(), c.returns_void ? 0 : 7);
        EXPECT_EQ(ran_on, main_id);
    }
}

}  // namespace
