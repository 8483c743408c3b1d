// Guarded<T>: the value is reached only under its lock.
#include <voxtera/guarded.hpp>

#include <gtest/gtest.h>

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

}  // namespace
