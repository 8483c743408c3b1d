/*
 * Assembles a shell from fakes and drives it from the test's own thread. The constructor saves and
 * reloads the settings, then wires the fake platform, audio host, state and recording engine
 * options into the handle. In this code, work posted to the main thread runs inside pump_until,
 * which pump_for and invoke both go through. The Outside record is shared by the harness, the
 * options factory and the paste step, and its mutex covers access from the engine's threads.
 */
#include "shell_harness.hpp"

#include <framework/app_windows.hpp>

#include <thread>

namespace voxtera::desktop::shelltest {

Timings fast_timings() {
    Timings t;
    t.engine_reply = 3000ms;
    t.engine_wait_processing = 10ms;
    t.indicator_hide = 100ms;
    t.indicator_failure_hide = 300ms;
    t.settings_reveal = 100ms;
    t.hotkey_poll = 2ms;
    t.audio_level = 10ms;
    t.meter_start = 2000ms;
    t.meter_period = 5ms;
    t.microphone_probe = 5ms;
    t.permission_capture = 5ms;
    t.permission_pause = 1ms;
    return t;
}

namespace {

// Saves and then loads again, so the harness starts from what the settings file yields, not from
// the value passed in. A failed save throws and so ends the harness's construction.
Config written(std::optional<Config> config) {
    Config c = config.value_or(config::default_config());
    auto saved = config::save_config(c);
    if (!saved) throw std::runtime_error("cannot write the test settings: " + saved.error());
    return config::load_config();
}

fw::AppContext test_context() {
    fw::AppContext c;
    c.product_name = "Voxtera";
    c.version = "0.2.32";
    return c;
}

}  // namespace

// Engine options over the fake audio host whose job steps record instead of reaching the
// clipboard, the history, the cloud or the telemetry queue.
std::function<dictation::EngineOptions()> recording_engine_options(std::shared_ptr<testutil::FakeAudioHost> host,
                                                                   std::shared_ptr<ShellHarness::Outside> out) {
    // Both shared pointers are captured by value, which keeps the host and the record alive for
    // detached threads that may outlast the harness.
    return [host, out] {
        std::function<void()> hook;
        {
            // The hook is copied under the lock and called after its release, so a hook may lock
            // the same mutex or block without holding up a paste.
            std::lock_guard lock(out->mutex);
            hook = out->on_create;
        }
        if (hook) hook();
        dictation::EngineOptions o;
        o.audio_host = host;
        o.now = [] { return std::chrono::steady_clock::now(); };
        o.spawn = [](std::function<void()> body) {
            std::thread(std::move(body)).detach();
            return true;
        };
        o.steps = dictation::pipeline::default_steps();
        o.steps.append_history = [](const std::string&, std::string_view, double) {
            return expected<void, std::string>();
        };
        o.steps.paste = [out](const std::string& text) -> expected<void, std::string> {
            std::lock_guard lock(out->mutex);
            out->pasted.push_back(text);
            return {};
        };
        o.steps.record_usage = [](const config::Config&, dictation::pipeline::UsageEvent) {};
        return o;
    };
}

// Members are initialised in the order of their declaration: xdg comes first, so written() saves
// into the temporary folder, and handle comes last, once what it is given exists.
ShellHarness::ShellHarness(std::optional<Config> initial, Timings timings, PlatformChoice platform,
                           std::string account_url)
    : config(written(std::move(initial))),
      app(platform ? platform(fake) : fake.platform(), test_context()),
      audio_host(testutil::make_fake_host({16000, 1, audio::host::SampleFormat::I16, {}})),
      state(channel.first, EngineSnapshot::from_config(config, "Starting..."), stt, config.macos_onboarding_completed),
      outside(std::make_shared<Outside>()),
      handle(app, state,
             Services{audio_host, recording_engine_options(audio_host, outside), std::move(account_url), timings},
             settings_worker) {
    stt->set_default_transcript("olá mundo");
}

ShellHarness::~ShellHarness() = default;

bool ShellHarness::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so pending work runs and done is asked at least
    // once even with a limit of zero.
    while (true) {
        fake.main.run_pending();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
}

void ShellHarness::pump_for(std::chrono::milliseconds duration) {
    pump_until([] { return false; }, duration);
}

void ShellHarness::create_windows() {
    auto created = fw::create_app_windows(fake.windows, fake.main, handle.timings().settings_reveal);
    if (!created) throw std::runtime_error(created.error());
}

fakes::FakeWindow* ShellHarness::settings_window() { return fake.windows.window("settings"); }
fakes::FakeWindow* ShellHarness::indicator_window() { return fake.windows.window("indicator"); }

fakes::FakeWindow::Answer ShellHarness::invoke(const std::string& command, const fw::Json& args) {
    auto* w = settings_window();
    if (!w) {
        create_windows();
        w = settings_window();
    }
    // With 3 earlier replies, the wait ends when the count reaches 4, and index 3 is the new
    // answer.
    const size_t before = w->reply_count();
    w->page_invoke(command, args);
    if (!pump_until([&] { return w->reply_count() > before; }, std::chrono::seconds(30))) {
        return {false, nullptr, "no answer from " + command};
    }
    return w->reply(before);
}

}  // namespace voxtera::desktop::shelltest
