// A shell over the framework's fakes, for tests without a display or sound server: a fake
// platform and App, the shared AppState with its engine channel, the core's fake audio host and
// fake speech-to-text, a real settings worker, and temporary XDG folders for the user's files.
#pragma once

#include <shell/app_handle.hpp>
#include <shell/state.hpp>

#include <framework/desktop.hpp>
#include <framework/fakes.hpp>

#include "fake_audio_host.hpp"
#include "fake_stt.hpp"
#include "temp_dir.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace voxtera::desktop::shelltest {

namespace fakes = voxtera::framework::fakes;

// Timings short enough for tests and long enough for a busy machine.
Timings fast_timings();

class ShellHarness {
public:
    // Chooses the platform the App gets (default: every fake of `fake`); lets a test put real
    // components in place of some fakes.
    using PlatformChoice = std::function<fw::Platform(fakes::FakePlatform&)>;

    // `config` is written to config.toml first (the defaults when absent).
    // The account service is asked at `account_url`.
    explicit ShellHarness(std::optional<Config> config = std::nullopt, Timings timings = fast_timings(),
                          PlatformChoice platform = {}, std::string account_url = "http://127.0.0.1:9");
    ~ShellHarness();

    // Runs what was posted to the (fake) main thread until `done` holds, for at most `limit`.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Runs posted work for a while.
    void pump_for(std::chrono::milliseconds duration);

    // Creates the settings and indicator windows as the setup step does (close hides them).
    void create_windows();
    fakes::FakeWindow* settings_window();
    fakes::FakeWindow* indicator_window();

    // Calls a page command from the settings window and waits (pumping the main thread) for its
    // answer.
    fakes::FakeWindow::Answer invoke(const std::string& command, const fw::Json& args = fw::Json::object());

    testutil::ScopedXdgHome xdg;  // the user's files live in a fresh folder
    Config config;                // what config.toml held at start
    fakes::FakePlatform fake;
    fw::App app;
    std::shared_ptr<testutil::FakeAudioHost> audio_host;
    std::shared_ptr<testutil::FakeSpeechToText> stt = std::make_shared<testutil::FakeSpeechToText>();
    std::pair<dictation::Sender<EngineCommand>, dictation::Receiver<EngineCommand>> channel =
        dictation::channel<EngineCommand>();
    AppState state;
    LiveLevel live_level = make_live_level();
    fw::ThreadPool settings_worker{1};
    // What the engine's jobs handed outside: their steps only record.
    struct Outside;
    std::shared_ptr<Outside> outside;
    AppHandle handle;
};

// What dictation jobs handed outside (pasted texts), shared with their threads.
struct ShellHarness::Outside {
    std::mutex mutex;
    std::vector<std::string> pasted;
    // Runs each time the engine thread creates an engine (before it does).
    std::function<void()> on_create;
    std::vector<std::string> pasted_copy() {
        std::lock_guard lock(mutex);
        return pasted;
    }
};

}  // namespace voxtera::desktop::shelltest
