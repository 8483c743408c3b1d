// The engine thread over a real DictationEngine on the core's fake audio host and fake speech
// front: snapshot publication and the indicator, engine creation that fails and is retried,
// configuration requests (answered, refused, busy, abandoned, unanswered) and hotkey messages.
#include "shell_harness.hpp"

#include <shell/engine.hpp>

#include <framework/app_windows.hpp>
#include <voxtera/text.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <thread>

namespace {

using namespace voxtera;
using namespace voxtera::desktop;
using fw::Json;
using shelltest::ShellHarness;

std::vector<std::int16_t> tone(std::size_t n) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 16000.0));
    }
    return s;
}

// The harness with both windows, the indicator listening to every event the shell sends it, and
// the engine thread running.
class EngineThreadTest : public ::testing::Test {
protected:
    explicit EngineThreadTest(std::optional<Config> config = std::nullopt, Timings timings = shelltest::fast_timings())
        : h(std::move(config), timings) {}

    void SetUp() override {
        h.create_windows();
        for (const char* e : {kAppStateEvent, kIndicatorOpenEvent, kIndicatorPreHideEvent, kIndicatorFailureEvent}) {
            indicator()->page_invoke("framework:event.listen", Json{{"event", e}});
        }
    }
    void TearDown() override { stop_engine(); }

    void start_engine() { engine = start_engine_thread(h.handle, std::move(h.channel.second), h.config, h.live_level); }
    // Closing the channel ends the thread.
    void stop_engine() {
        if (!engine.running()) return;
        h.state.engine_commands.with_lock([](dictation::Sender<EngineCommand>& commands) { commands.close(); });
        h.channel.first.close();
        EXPECT_TRUE(engine.stop(std::chrono::milliseconds::max()));
    }

    fw::fakes::FakeWindow* indicator() { return h.indicator_window(); }
    std::vector<std::string> indicator_events() {
        std::vector<std::string> names;
        for (const auto& e : indicator()->events) names.push_back(e.event);
        return names;
    }
    std::string last_status() {
        for (auto it = indicator()->events.rbegin(); it != indicator()->events.rend(); ++it) {
            if (it->event == kAppStateEvent) return it->payload["status"].get<std::string>();
        }
        return "";
    }
    bool wait_status(const std::string& status) {
        return h.pump_until([&] { return last_status() == status; });
    }
    void send(EngineCommand c) { ASSERT_TRUE(send_engine_command(h.state, std::move(c))); }

    ShellHarness h;
    voxtera::StoppableLoop engine;
};

EngineSnapshot snapshot_with(bool active, bool show_indicator) {
    EngineSnapshot s = EngineSnapshot::from_config(config::default_config(), "x");
    s.is_recording = active;
    s.show_dictation_indicator = show_indicator;
    return s;
}

}  // namespace

TEST_F(EngineThreadTest, PublicationDrivesTheIndicator) {
    struct Case {
        bool before, now, show;
        bool visible_after;
        std::vector<std::string> events;  // after "app-state"
        bool hide_later;
    } cases[] = {
        {false, true, true, true, {kIndicatorOpenEvent}, false},
        {true, true, true, true, {}, false},  // shown again: it may have been hidden meanwhile
        {true, false, true, false, {kIndicatorPreHideEvent}, true},
        {false, false, true, false, {}, false},
        {false, true, false, false, {}, false},  // never shown, no indicator events
        {true, false, false, false, {}, false},
        {true, true, false, false, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "before=" << c.before << " now=" << c.now << " show=" << c.show);
        h.state.snapshot->set(snapshot_with(c.before, true));
        (void)(c.show ? indicator()->hide() : indicator()->show());
        indicator()->events.clear();
        const bool hide_later = store_snapshot(h.handle, *h.state.snapshot, snapshot_with(c.now, c.show));
        h.pump_until([] { return false; }, std::chrono::milliseconds(0));
        h.fake.main.run_pending();
        EXPECT_EQ(hide_later, c.hide_later);
        std::vector<std::string> expected{kAppStateEvent};
        expected.insert(expected.end(), c.events.begin(), c.events.end());
        EXPECT_EQ(indicator_events(), expected);
        EXPECT_EQ(indicator()->visible, c.visible_after);
        EXPECT_EQ(h.state.snapshot->copy(), snapshot_with(c.now, c.show));
        EXPECT_EQ(indicator()->events[0].payload, snapshot_with(c.now, c.show).to_json());
    }
    // The end of the hide delay hides an idle indicator, and leaves it up for a new recording.
    (void)indicator()->show();
    h.state.snapshot->set(snapshot_with(true, true));
    hide_indicator_if_idle(h.handle, *h.state.snapshot);
    h.fake.main.run_pending();
    EXPECT_TRUE(indicator()->visible);
    h.state.snapshot->set(snapshot_with(false, true));
    hide_indicator_if_idle(h.handle, *h.state.snapshot);
    h.fake.main.run_pending();
    EXPECT_FALSE(indicator()->visible);
}

TEST_F(EngineThreadTest, ADictationThroughTheThread) {
    start_engine();
    ASSERT_TRUE(wait_status("Pronto"));
    EXPECT_FALSE(h.live_level->copy().has_value());  // creating the engine leaves the level alone

    send(HotkeyPressed{});
    ASSERT_TRUE(h.pump_until([&] { return indicator()->visible; }));
    ASSERT_TRUE(wait_status("Gravando…"));
    EXPECT_TRUE(h.live_level->copy().has_value());
    h.audio_host->last_stream()->push(tone(16000));
    h.audio_host->last_stream()->drain();

    send(HotkeyReleased{});
    ASSERT_TRUE(wait_status("Colado 9 caracteres"));
    EXPECT_EQ(h.outside->pasted_copy(), std::vector<std::string>{"olá mundo"});
    ASSERT_TRUE(h.pump_until([&] { return !indicator()->visible; }));
    EXPECT_FALSE(h.live_level->copy().has_value());
    auto names = indicator_events();
    auto open = std::find(names.begin(), names.end(), kIndicatorOpenEvent);
    auto pre_hide = std::find(names.begin(), names.end(), kIndicatorPreHideEvent);
    ASSERT_NE(open, names.end());
    ASSERT_NE(pre_hide, names.end());
    EXPECT_LT(open, pre_hide);
    EXPECT_EQ(std::count(names.begin(), names.end(), kIndicatorOpenEvent), 1);
    EXPECT_EQ(h.state.snapshot->copy().status, "Colado 9 caracteres");
}

TEST_F(EngineThreadTest, AFailedDictationStaysOnTheIndicatorWithWhatToDo) {
    const stt::ModelFailure offline{
        stt::ModelProblem::NoConnection, "download encoder-model.int8.onnx: Could not resolve host: hub.example", {}};
    h.stt->push_error(offline.message);
    h.stt->set_model_failure(offline);
    start_engine();
    ASSERT_TRUE(wait_status("Pronto"));

    send(HotkeyPressed{});
    ASSERT_TRUE(h.pump_until([&] { return indicator()->visible; }));
    h.audio_host->last_stream()->push(tone(16000));
    h.audio_host->last_stream()->drain();
    send(HotkeyReleased{});

    const std::string text = stt::user_text(offline);
    ASSERT_TRUE(wait_status(text)) << last_status();
    ASSERT_TRUE(h.pump_until([&] {
        auto names = indicator_events();
        return std::find(names.begin(), names.end(), kIndicatorFailureEvent) != names.end();
    }));
    auto names = indicator_events();
    EXPECT_EQ(std::count(names.begin(), names.end(), kIndicatorPreHideEvent), 0) << "no exit animation over the text";
    for (const auto& e : indicator()->events) {
        if (e.event == kIndicatorFailureEvent) {
            EXPECT_EQ(e.payload, text);
        }
    }
    EXPECT_EQ(h.state.snapshot->copy().failure, std::optional<std::string>(text));
    EXPECT_TRUE(indicator()->visible);
    // The window grew to hold the whole text, centred where the pill stands.
    const fw::Monitor monitor{0, 0, 1920, 1080, 1.0};
    const fw::Size grown = fw::indicator_size_for_message(monitor, text::char_count(text));
    EXPECT_GT(grown.width, 200);
    EXPECT_EQ(indicator()->description.inner_size, grown);
    ASSERT_TRUE(indicator()->position.has_value());
    EXPECT_DOUBLE_EQ(indicator()->position->x, (1920 - grown.width) * 0.5);
    // It is hidden after the longer failure delay, like any idle indicator.
    ASSERT_TRUE(h.pump_until([&] { return !indicator()->visible; }));
    // The next recording has the pill's own size again.
    send(HotkeyPressed{});
    ASSERT_TRUE(h.pump_until([&] { return indicator()->visible; }));
    EXPECT_EQ(indicator()->description.inner_size, (fw::Size{200, 72}));
    EXPECT_DOUBLE_EQ(indicator()->position->x, 860);
}

TEST_F(EngineThreadTest, ARecordingThatCannotStartIsShownOnTheIndicatorEachTime) {
    start_engine();
    ASSERT_TRUE(wait_status("Pronto"));
    h.audio_host->devices.clear();  // no sound server: no device at all
    h.audio_host->default_id.reset();
    const std::string text =
        "Não foi possível gravar: nenhum microfone disponível. Verifique se o PulseAudio ou o PipeWire "
        "está em execução e se há um microfone conectado.";
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        indicator()->events.clear();
        send(HotkeyPressed{});
        ASSERT_TRUE(h.pump_until([&] {
            auto names = indicator_events();
            return std::find(names.begin(), names.end(), kIndicatorFailureEvent) != names.end();
        }));
        EXPECT_TRUE(indicator()->visible);
        for (const auto& e : indicator()->events) {
            if (e.event == kIndicatorFailureEvent) {
                EXPECT_EQ(e.payload, text);
            }
        }
        const EngineSnapshot stored = h.state.snapshot->copy();
        EXPECT_EQ(stored.failure, std::optional<std::string>(text));  // the home page's card
        EXPECT_EQ(stored.status, "Pronto");
        EXPECT_FALSE(stored.is_recording);
        send(HotkeyReleased{});
        // Hidden after the failure delay; the release changes nothing on it.
        ASSERT_TRUE(h.pump_until([&] { return !indicator()->visible; }));
        auto names = indicator_events();
        EXPECT_EQ(std::count(names.begin(), names.end(), kIndicatorOpenEvent), 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), kIndicatorFailureEvent), 1);
    }
}

TEST_F(EngineThreadTest, PressAndReleaseInQuickSuccessionReachTheEngineInOrder) {
    start_engine();
    ASSERT_TRUE(wait_status("Pronto"));
    send(HotkeyPressed{});
    send(HotkeyReleased{});
    // Nothing was captured: the recording ended, so the release came after the press.
    ASSERT_TRUE(h.pump_until([&] { return last_status() == "Nenhum áudio capturado."; })) << last_status();
    EXPECT_EQ(h.audio_host->stream_count(), 1u);
    EXPECT_FALSE(h.state.snapshot->copy().is_recording);
}

TEST_F(EngineThreadTest, ConfigurationRequestsAreAnsweredOrRefused) {
    start_engine();
    ASSERT_TRUE(wait_status("Pronto"));
    Config c = h.config;
    c.hotkey = "F5";
    auto applied = apply_engine_config(h.handle, c);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(applied->hotkey, "F5");
    EXPECT_EQ(h.state.snapshot->copy().hotkey, "F5");

    send(HotkeyPressed{});
    ASSERT_TRUE(wait_status("Gravando…"));
    c.privacy_mode = config::PrivacyMode::Low;
    auto refused = apply_engine_config(h.handle, c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Stop the current recording before changing settings.");
    EXPECT_EQ(h.state.snapshot->copy().privacy_mode,
              config::PrivacyMode::High);  // the engine's own snapshot is published
    send(HotkeyReleased{});
}

class FailingStartTest : public EngineThreadTest {
protected:
    static Config low_privacy() {
        Config c = config::default_config();
        c.privacy_mode = config::PrivacyMode::Low;
        return c;
    }
    FailingStartTest() : EngineThreadTest(low_privacy()) { h.audio_host->build_error = "device busy"; }
};

TEST_F(FailingStartTest, StartupFailureIsPublishedAndTheNextConfigurationRetries) {
    start_engine();
    ASSERT_TRUE(h.pump_until([&] { return last_status().starts_with("Startup failed: "); })) << last_status();
    const std::string failed = last_status();
    EXPECT_NE(failed.find("device busy"), std::string::npos) << failed;

    // Without an engine a hotkey republishes what is stored, and a press says on the indicator
    // and the home page that the recording could not start.
    indicator()->events.clear();
    send(HotkeyPressed{});
    ASSERT_TRUE(h.pump_until([&] {
        auto names = indicator_events();
        return std::find(names.begin(), names.end(), kIndicatorFailureEvent) != names.end();
    }));
    EXPECT_EQ(last_status(), failed);
    const std::string text = "Não foi possível gravar (" + failed.substr(std::string("Startup failed: ").size()) +
                             "). Verifique o microfone escolhido nas configurações e se o PulseAudio ou o PipeWire "
                             "está em execução.";
    EXPECT_EQ(h.state.snapshot->copy().failure, std::optional<std::string>(text));
    EXPECT_TRUE(indicator()->visible);
    EXPECT_FALSE(h.live_level->copy().has_value());

    // A configuration that fails again: the bare error text as answer and as status.
    auto again = apply_engine_config(h.handle, h.config);
    ASSERT_FALSE(again);
    EXPECT_EQ("Startup failed: " + again.error(), failed);
    ASSERT_TRUE(wait_status(again.error()));

    h.audio_host->build_error.reset();
    auto created = apply_engine_config(h.handle, h.config);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->status, "Pronto");
    ASSERT_TRUE(wait_status("Pronto"));
    EXPECT_TRUE(h.live_level->copy().has_value());  // the warm capture's level
}

class SlowEngineTest : public FailingStartTest {};

TEST_F(SlowEngineTest, ARequestGivenUpOnIsNeverAppliedAndATakenOneIsAwaited) {
    // The engine thread gets stuck creating the engine for the first request, longer than the
    // requesters wait.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    start_engine();
    ASSERT_TRUE(h.pump_until([&] { return last_status().starts_with("Startup failed: "); }));
    h.audio_host->build_error.reset();
    {
        std::lock_guard lock(h.outside->mutex);
        h.outside->on_create = [&] {
            std::unique_lock l(mu);
            cv.wait(l, [&] { return release; });
        };
    }
    Config first = h.config;
    first.hotkey = "F5";
    Config second = h.config;
    second.hotkey = "F6";
    auto taken = std::async(std::launch::async, [&] { return apply_engine_config(h.handle, first); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto abandoned = apply_engine_config(h.handle, second);  // waits the whole limit
    ASSERT_FALSE(abandoned);
    EXPECT_EQ(abandoned.error(), "Engine is busy (transcription in progress). Try again in a moment.");
    // The first request was already being applied: its requester is still waiting for it.
    EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    auto answer = taken.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->hotkey, "F5");
    // The engine thread is free again and skipped the abandoned request.
    send(HotkeyToggle{});
    send(HotkeyToggle{});
    ASSERT_TRUE(h.pump_until([&] { return last_status() == "Nenhum áudio capturado."; })) << last_status();
    EXPECT_EQ(h.state.snapshot->copy().hotkey, "F5");
}

TEST_F(EngineThreadTest, RequestsToAGoneOrSilentEngineThread) {
    // The thread took the request and ended without answering.
    auto silent = std::async(std::launch::async, [&] { return apply_engine_config(h.handle, h.config); });
    std::optional<EngineCommand> got;
    ASSERT_EQ(h.channel.second.recv_for(std::chrono::seconds(10), got), dictation::TryRecv::Value);
    ASSERT_TRUE(std::holds_alternative<ApplyConfig>(*got));
    got.reset();
    auto answer = silent.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Engine thread stopped responding.");

    // The thread is gone.
    { auto gone = std::move(h.channel.second); }
    auto refused = apply_engine_config(h.handle, h.config);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Engine thread is unavailable.");
    auto hotkey = send_engine_command(h.state, HotkeyPressed{});
    ASSERT_FALSE(hotkey);
    EXPECT_EQ(hotkey.error(), "Engine thread is unavailable.");
}

TEST(ConfigFromSnapshot, TakesTheTokenAndRememberedStyleFromTheFile) {
    Config file = config::default_config();
    file.api_token = "tok-123";
    file.last_translate_mode = config::PromptMode::TranslateJa;
    ShellHarness h(file);
    EngineSnapshot s = EngineSnapshot::from_config(config::default_config(), "x");
    s.mic_device = "USB Mic";
    s.privacy_mode = config::PrivacyMode::Low;
    s.prompt_mode = config::PromptMode::Formal;
    s.hotkey_mode = config::HotkeyMode::Toggle;
    s.transcription_endpoint = "https://worker.voxtera.app";
    s.dictionary_terms = {"Voxtera", "Kubernetes"};
    s.hotkey = "Ctrl + K";
    s.show_dictation_indicator = false;
    Config c = config_from_snapshot(s, true);
    EXPECT_EQ(c.api_token, "tok-123");
    EXPECT_EQ(c.last_translate_mode, config::PromptMode::TranslateJa);
    EXPECT_EQ(c.mic_device, std::optional<std::string>("USB Mic"));
    EXPECT_EQ(c.privacy_mode, config::PrivacyMode::Low);
    EXPECT_EQ(c.prompt_mode, config::PromptMode::Formal);
    EXPECT_EQ(c.hotkey_mode, config::HotkeyMode::Toggle);
    EXPECT_EQ(c.transcription_endpoint, "https://worker.voxtera.app");
    EXPECT_EQ(c.dictionary_terms, (std::vector<std::string>{"Voxtera", "Kubernetes"}));
    EXPECT_EQ(c.hotkey, "Ctrl + K");
    EXPECT_FALSE(c.show_dictation_indicator);
    EXPECT_TRUE(c.macos_onboarding_completed);
}
