// A shell whose engine thread runs, with the tray icon and both windows created and a fake
// account service: what the settings save and the tray's style path work against.
#pragma once

#include "shell_harness.hpp"

#include <shell/engine.hpp>
#include <shell/hotkeys.hpp>
#include <shell/tray.hpp>

#include "fake_cloud.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>

namespace voxtera::desktop::shelltest {

// A gate the test opens: the engine thread waits at it while creating an engine.
struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool waiting = false;
    void wait() {
        std::unique_lock lock(mu);
        waiting = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    bool wait_until_waiting() {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting; });
    }
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

inline testutil::ScriptedAnswer answer(int status, std::string body, bool hold = false) {
    testutil::ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.hold = hold;
    return a;
}

inline constexpr const char* kAccountUser = R"({"user":{"email":"ana@example.com","name":"Ana"}})";

class RunningShellTest : public ::testing::Test {
protected:
    static Config base_config() {
        Config c = config::default_config();
        c.macos_onboarding_completed = true;
        return c;
    }
    explicit RunningShellTest(Config c = base_config()) : h(std::move(c), fast_timings(), {}, cloud.base_url()) {}
    // With the account service at another address (e.g. one that refuses connections); an empty
    // one is the fake service's.
    RunningShellTest(Config c, const std::string& account_base_url)
        : h(std::move(c), fast_timings(), {}, account_base_url.empty() ? cloud.base_url() : account_base_url) {}

    void SetUp() override {
        h.create_windows();
        h.indicator_window()->page_invoke("framework:event.listen", fw::Json{{"event", kAppStateEvent}});
        auto menu = build_tray_menu(h.handle, h.config.prompt_mode.text());
        ASSERT_TRUE(menu);
        ASSERT_TRUE(h.fake.tray.create({kTrayId, "png", true, "Voxtera", *menu, true}, {}));
        ASSERT_TRUE(sync_hotkey_runtime(h.handle, *h.state.hotkey_runtime, h.config));
        engine = start_engine_thread(h.handle, std::move(h.channel.second), h.config, h.live_level);
        // The engine's first publication has reached the pages.
        ASSERT_TRUE(h.pump_until([&] { return app_state_events() > 0; }));
        original_file = file_text();
    }
    void TearDown() override {
        if (latch) latch->release();
        h.state.engine_commands.with_lock([](dictation::Sender<EngineCommand>& commands) { commands.close(); });
        h.channel.first.close();
        if (engine.running()) {
            EXPECT_TRUE(engine.stop(std::chrono::milliseconds::max()));
        }
    }

    // Runs `work` on its own thread (as the settings worker does) while this thread serves the
    // main thread's queue, and gives its result.
    template <typename F>
    auto off_main(F work) {
        auto f = std::async(std::launch::async, std::move(work));
        h.pump_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                     std::chrono::seconds(30));
        return f.get();
    }

    std::string file_text() const {
        std::ifstream in(config::config_path());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    int app_state_events() {
        int n = 0;
        for (const auto& e : h.indicator_window()->events) n += e.event == kAppStateEvent;
        return n;
    }
    // The checked items of the tray's style submenu.
    std::vector<std::string> checked_styles() {
        std::vector<std::string> out;
        for (const auto& item : h.fake.tray.trays.at(kTrayId).menu) {
            for (const auto& child : item.children) {
                if (child.checked) out.push_back(child.id);
            }
        }
        return out;
    }
    // Makes the restore of config.toml fail from now on (saving is refused while the marker of a
    // corrupt file exists).
    void block_file_writes() { std::ofstream(config::corrupt_marker_path()) << "x"; }
    // The engine thread stops at its next engine creation until the latch opens.
    void hold_engine_creation() {
        latch = std::make_shared<Latch>();
        std::lock_guard lock(h.outside->mutex);
        h.outside->on_create = [l = latch] { l->wait(); };
    }

    testutil::FakeCloud cloud;
    ShellHarness h;
    voxtera::StoppableLoop engine;
    std::string original_file;
    std::shared_ptr<Latch> latch;
};

inline Config config_with(const char* hotkey, std::string token = "",
                          config::PromptMode style = config::PromptMode::Fast) {
    Config c = config::default_config();
    c.macos_onboarding_completed = true;
    c.hotkey = hotkey;
    c.api_token = std::move(token);
    c.prompt_mode = style;
    return c;
}

}  // namespace voxtera::desktop::shelltest
