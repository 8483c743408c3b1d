// Guarded<T>: the value is reached only under its lock. Watched<T>: the same, and waited on.
#include <voxtera/guarded.hpp>

#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Guarded, WithLockGivesWhatTheFunctionReturns) {
    voxtera::Guarded<std::vector<int>> numbers(std::vector<int>{1, 2});
    EXPECT_EQ(numbers.with_lock([](std::vector<int>& v) {
        v.push_back(3);
        return v.size();
    }),
              3u);
    const auto& read_only = numbers;
    EXPECT_EQ(read_only.with_lock([](const std::vector<int>& v) { return v.back(); }), 3);
    numbers.set({7});
    EXPECT_EQ(numbers.copy(), std::vector<int>{7});
    // A reference handed out by the function refers to the guarded value itself.
    int& first = numbers.with_lock([](std::vector<int>& v) -> int& { return v.front(); });
    EXPECT_EQ(first, 7);
}

TEST(Guarded, ConcurrentUpdatesAreNeverLost) {
    voxtera::Guarded<long> counter(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) counter.with_lock([](long& c) { ++c; });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter.copy(), 80000);
}

TEST(Watched, AWaiterWakesOnTheChangeThatMeetsItsConditionAndOnAStop) {
    struct Case {
        const char* name;
        bool through_with_lock;
    } cases[] = {{"set", false}, {"with_lock", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        voxtera::Watched<int> value(0);
        std::stop_source never;
        std::promise<bool> woke;
        std::thread waiter([&] { woke.set_value(value.wait_until(never.get_token(), [](int v) { return v == 2; })); });
        auto result = woke.get_future();
        // A change that does not meet the condition leaves it waiting.
        value.set(1);
        EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        if (c.through_with_lock) {
            value.with_lock([](int& v) { v = 2; });
        } else {
            value.set(2);
        }
        EXPECT_TRUE(result.get());
        waiter.join();
    }
    // Already met: no wait. A stop ends the wait with false.
    voxtera::Watched<int> value(5);
    std::stop_source stop;
    EXPECT_TRUE(value.wait_until(stop.get_token(), [](int v) { return v == 5; }));
    std::thread stopper([&] { stop.request_stop(); });
    EXPECT_FALSE(value.wait_until(stop.get_token(), [](int v) { return v == 6; }));
    stopper.join();
}

}  // namespace
