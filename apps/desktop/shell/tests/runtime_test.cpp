// The runtime: every long-lived loop and step stops in the reverse order of its start, each
// loop's own wake-up first, the shared executor last.
#include <shell/runtime.hpp>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace voxtera::desktop {
namespace {

using namespace std::chrono_literals;
constexpr auto kForever = std::chrono::milliseconds::max();

// What happened, in order, from any thread.
struct Journal {
    void add(std::string what) {
        std::lock_guard lock(mu);
        entries.push_back(std::move(what));
    }
    std::vector<std::string> read() {
        std::lock_guard lock(mu);
        return entries;
    }
    std::mutex mu;
    std::vector<std::string> entries;
};

// A loop that waits for its stop token (hours between rounds) and notes its end.
StoppableLoop noting_loop(std::string name, Journal& journal) {
    return StoppableLoop(name, [name, &journal](std::stop_token stop) {
        while (!sleep_unless_stopped(stop, std::chrono::hours(1))) {}
        journal.add(name + " ended");
    });
}

TEST(Runtime, StopsLoopsAndStepsLastStartedFirstThenTheExecutor) {
    Executor executor;
    Journal journal;
    {
        Runtime runtime(executor, kForever);
        runtime.add_step("meter", [&] { journal.add("meter stopped"); });
        // Like the engine: it ends on its own once `before_stop` has closed what it waits on.
        auto channel_closed = std::make_shared<std::promise<void>>();
        runtime.own(StoppableLoop("engine",
                                  [&journal, closed = channel_closed->get_future().share()](std::stop_token) {
                                      closed.wait();
                                      journal.add("engine ended");
                                  }),
                    kForever, [&journal, channel_closed] {
                        journal.add("engine channel closed");
                        channel_closed->set_value();
                    });
        runtime.own(noting_loop("hotkeys", journal));
        runtime.own(noting_loop("audio level", journal));
        // Due in an hour: the executor's stop runs it at once, and only after every loop.
        ASSERT_TRUE(executor.submit_after(std::chrono::hours(1), [&] { journal.add("restore ran"); }));

        EXPECT_EQ(runtime.stop_order(),
                  (std::vector<std::string>{"audio level", "hotkeys", "engine", "meter", "background work"}));
        runtime.stop();
        EXPECT_EQ(journal.read(),
                  (std::vector<std::string>{"audio level ended", "hotkeys ended", "engine channel closed",
                                            "engine ended", "meter stopped", "restore ran"}));
        EXPECT_TRUE(executor.stopped());
        EXPECT_FALSE(executor.submit([] {})) << "nothing new starts once the application is ending";
        runtime.stop();  // a second stop does nothing
    }
    EXPECT_EQ(journal.read().size(), 6u) << "the runtime's end stops nothing twice";
}

TEST(Runtime, ALoopThatDoesNotEndInTimeDoesNotHoldUpTheRest) {
    Executor executor;
    Journal journal;
    auto release = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::promise<void>>();
    auto ended_future = ended->get_future();
    {
        Runtime runtime(executor, kForever);
        runtime.own(noting_loop("after", journal));
        runtime.own(StoppableLoop("stuck",
                                  [released = release->get_future().share(), ended](std::stop_token) {
                                      released.wait();  // deaf to its stop token
                                      ended->set_value();
                                  }),
                    0ms, {}, "[test] stuck did not stop in time");
        runtime.stop();
        EXPECT_EQ(journal.read(), std::vector<std::string>{"after ended"});
        EXPECT_TRUE(executor.stopped());
    }
    release->set_value();
    ended_future.wait();  // the loop let go still ran to its end
}

TEST(Runtime, DestroyingItStopsEverything) {
    Executor executor;
    Journal journal;
    {
        Runtime runtime(executor, kForever);
        runtime.own(noting_loop("loop", journal));
    }
    EXPECT_EQ(journal.read(), std::vector<std::string>{"loop ended"});
    EXPECT_TRUE(executor.stopped());
}

// A loop whose owner must outlive the runtime (the clipboard service, the single-instance
// listener) is listed after everything the runtime stops, with who ends it, and is left running.
TEST(Runtime, LoopsOwnedElsewhereAreListedLastAndLeftToTheirOwners) {
    Executor executor;
    Journal journal;
    {
        StoppableLoop clipboard = noting_loop("clipboard service", journal);
        {
            Runtime runtime(executor, kForever);
            runtime.add_step("meter", [&] { journal.add("meter stopped"); });
            runtime.list_owned_elsewhere("clipboard service", "the process's end, after the hand-over");
            runtime.own(noting_loop("hotkeys", journal));
            runtime.list_owned_elsewhere("single-instance listener", "the process's end");

            EXPECT_EQ(runtime.stop_order(), (std::vector<std::string>{"hotkeys", "meter", "background work"}));
            EXPECT_EQ(runtime.inventory(),
                      (std::vector<std::string>{"hotkeys", "meter", "background work",
                                                "clipboard service: stopped by the process's end, after the hand-over",
                                                "single-instance listener: stopped by the process's end"}));
            runtime.stop();
            EXPECT_EQ(journal.read(), (std::vector<std::string>{"hotkeys ended", "meter stopped"}));
        }
        EXPECT_TRUE(clipboard.running()) << "the runtime leaves it to its owner";
        journal.add("hand-over");
    }
    EXPECT_EQ(journal.read(),
              (std::vector<std::string>{"hotkeys ended", "meter stopped", "hand-over", "clipboard service ended"}));
}

}  // namespace
}  // namespace voxtera::desktop
