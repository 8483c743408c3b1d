// The shared state's small records: who answers a configuration request, and what a fresh
// state holds.
#include "shell_harness.hpp"

#include <gtest/gtest.h>

namespace {

using namespace voxtera::desktop;

TEST(ApplyTicket, EitherTheEngineTakesItOrTheRequesterAbandonsIt) {
    ApplyTicket taken;
    EXPECT_TRUE(taken.take());
    EXPECT_FALSE(taken.abandon());  // too late: the requester must wait for the answer
    EXPECT_FALSE(taken.take());

    ApplyTicket abandoned;
    EXPECT_TRUE(abandoned.abandon());
    EXPECT_FALSE(abandoned.take());  // the engine thread skips it
}

TEST(AppState, StartsAsTheStartUpLeavesIt) {
    shelltest::ShellHarness h;
    EXPECT_EQ(h.state.snapshot->copy().status, "Starting...");
    EXPECT_EQ(h.state.hotkey_runtime->copy().mode, "");
    EXPECT_TRUE(h.state.hotkey_runtime->copy().binding.tokens.empty());
    EXPECT_FALSE(h.state.hotkey_runtime->copy().has_global_shortcut);
    EXPECT_FALSE(*h.state.hotkeys_paused);
    h.state.mic_meter.with_lock([](const MicMeterControl& meter) {
        EXPECT_FALSE(meter.stop.has_value());
        EXPECT_EQ(meter.level.load(), 0.0f);
    });
    EXPECT_FALSE(h.state.account_tier_cache->copy().entry.has_value());
    EXPECT_FALSE(h.state.microphones->copy().has_value());
    EXPECT_FALSE(h.live_level->copy().has_value());
}

}  // namespace
