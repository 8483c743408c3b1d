// The channel between the shell's threads and the engine thread: a waiting receive wakes at once
// on a value or on the last sender going away, and otherwise returns at its deadline.

#include "voxtera/dictation/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace voxtera::dictation;
using namespace std::chrono_literals;

TEST(Channel, WaitingReceiveWakesOnValueAndKeepsOrder) {
    auto [tx, rx] = channel<int>();
    std::thread sender([tx = tx] {
        std::this_thread::sleep_for(20ms);
        tx.send(1);
        tx.send(2);
    });
    std::optional<int> v;
    // A deadline far away: the receive must come back with the value, not at the deadline.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(rx.recv_for(60s, v), TryRecv::Value);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(*v, 1);
    v.reset();
    ASSERT_EQ(rx.recv_for(60s, v), TryRecv::Value);
    EXPECT_EQ(*v, 2);
    sender.join();
}

TEST(Channel, WaitingReceiveTimesOutEmptyAndSeesTheLastSenderLeave) {
    auto [tx, rx] = channel<int>();
    std::optional<int> v;
    EXPECT_EQ(rx.recv_for(10ms, v), TryRecv::Empty);
    EXPECT_FALSE(v);

    auto copy = tx;
    tx.close();
    EXPECT_EQ(rx.recv_for(10ms, v), TryRecv::Empty);  // one sender is still alive

    std::thread leaver([c = std::move(copy)]() mutable {
        std::this_thread::sleep_for(20ms);
        c.send(7);
        c.close();
    });
    ASSERT_EQ(rx.recv_for(60s, v), TryRecv::Value);  // what was sent before closing is delivered
    EXPECT_EQ(*v, 7);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_for(60s, v), TryRecv::Closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    leaver.join();
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = channel<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
}

}  // namespace
