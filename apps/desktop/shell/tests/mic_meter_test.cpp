// The microphone meter, the microphone probes and the first-run status on the fake audio host:
// devices chosen by name, two starts in a row, a device slower to open than the limit, a stop
// while a start is still opening, and the settings page going away with the meter running.
#include "shell_harness.hpp"
#include "test_env.hpp"

#include <shell/commands.hpp>
#include <shell/commands/mic_meter.hpp>
#include <shell/commands/records.hpp>

#include <voxtera/config.hpp>
#include <voxtera/desktop_session.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace {

using voxtera::testutil::eventually;

using namespace voxtera::desktop;
using voxtera::testutil::FakeAudioHost;
using voxtera::testutil::FakeDevice;
using voxtera::testutil::FakeStreamControl;
namespace host = voxtera::audio::host;

// At 16000 samples a second and one channel, the 1600 samples that push_loud sends come to a tenth
// of a second.
const host::InputFormat mono16k{16000, 1, host::SampleFormat::I16, {}};

// Goes in beside the harness's own "fake-0", which is the default, so a test can tell a device
// picked by name from a fallback.
void add_usb_microphone(FakeAudioHost& h) { h.devices.push_back(FakeDevice{"usb-0", "USB Mic", mono16k, {}}); }

// A constant 16000 out of the 32767 a 16-bit sample can hold is roughly half of full scale, well
// clear of the 0.3 the tests wait for.
void push_loud(FakeStreamControl& stream) { stream.push(std::vector<std::int16_t>(1600, 16000)); }

// A failed command gives -1, which matches neither the 0 nor the "above 0.3" that callers look
// for, so an error cannot pass for silence. The check is an EXPECT because ASSERT only works in
// functions that return nothing.
float level_of(shelltest::ShellHarness& h) {
    auto a = h.invoke("get_mic_meter_level");
    EXPECT_TRUE(a.ok) << a.error;
    return a.ok ? a.value.get<float>() : -1.0f;
}

// A stop handle in the shared control is what marks a meter as installed. It is read under the
// control's lock because starts may run on another thread, as in the slow-device tests.
bool meter_installed(AppState& state) {
    return state.mic_meter.with_lock([](const MicMeterControl& control) { return control.stop.has_value(); });
}

class MicMeter : public testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so devices, streams and state never carry
    // over from one to the next. The page commands are registered here because the tests reach
    // them by name through invoke.
    void SetUp() override {
        add_usb_microphone(*h.audio_host);
        commands::register_page_commands(h.handle);
        h.create_windows();
    }
    shelltest::ShellHarness h;
};

TEST_F(MicMeter, FollowsTheCaptureAndReadsZeroOnceStopped) {
    EXPECT_EQ(level_of(h), 0.0f);  // before any meter ran
    // Stopping with no meter running is a success that answers null, so a page may stop without
    // knowing whether it started one.
    auto stopped = h.invoke("stop_mic_meter");
    EXPECT_TRUE(stopped.ok);
    EXPECT_TRUE(stopped.value.is_null());

    auto started = h.invoke("start_mic_meter");
    ASSERT_TRUE(started.ok) << started.error;
    EXPECT_TRUE(started.value.is_null());
    // The stream can be fetched without polling because a start answers only once its capture is
    // open.
    auto stream = h.audio_host->last_stream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->device_id, "fake-0");
    push_loud(*stream);
    // The level is polled since the pushed samples are not promised to be measured by the time
    // push returns.
    EXPECT_TRUE(eventually([&] { return level_of(h) > 0.3f; }));

    ASSERT_TRUE(h.invoke("stop_mic_meter").ok);
    EXPECT_EQ(level_of(h), 0.0f);  // at once, not when the thread notices
    // Closing the stream happens on the meter's side some time after the stop has answered, so
    // this is waited for, while the level above must already be zero.
    EXPECT_TRUE(eventually([&] { return stream->closed(); }));
    EXPECT_FALSE(meter_installed(h.state));
    EXPECT_EQ(level_of(h), 0.0f);
}

TEST_F(MicMeter, ChoosesTheDeviceByItsTrimmedName) {
    struct Case {
        fw::Json args;
        std::string device;
    };
    // A missing, null or blank name means the default device. "\tUSB Mic  " is trimmed to "USB
    // Mic" and finds usb-0, and a name that matches nothing falls back to the default instead of
    // failing, so a saved choice still works with the device unplugged.
    for (const auto& c : std::vector<Case>{{fw::Json::object(), "fake-0"},
                                           {{{"deviceName", nullptr}}, "fake-0"},
                                           {{{"deviceName", "   "}}, "fake-0"},
                                           {{{"deviceName", "\tUSB Mic  "}}, "usb-0"},
                                           {{{"deviceName", "Unplugged Mic"}}, "fake-0"}}) {
        // No stop comes between the rounds: each start has to replace the meter left by the one
        // before.
        auto a = h.invoke("start_mic_meter", c.args);
        ASSERT_TRUE(a.ok) << c.args.dump() << ": " << a.error;
        EXPECT_EQ(h.audio_host->last_stream()->device_id, c.device) << c.args.dump();
    }
    ASSERT_TRUE(h.invoke("stop_mic_meter").ok);
    // Five starts opened five streams and only the last meter was stopped by command, so finding
    // all of them closed also proves that each restart closed its predecessor.
    EXPECT_TRUE(eventually([&] {
        for (std::size_t i = 0; i < h.audio_host->stream_count(); ++i) {
            if (!h.audio_host->stream(i)->closed()) return false;
        }
        return true;
    }));
}

TEST_F(MicMeter, ASecondStartStopsTheFirstMeter) {
    ASSERT_TRUE(h.invoke("start_mic_meter").ok);
    auto first = h.audio_host->last_stream();
    push_loud(*first);
    ASSERT_TRUE(eventually([&] { return level_of(h) > 0.3f; }));

    auto again = h.invoke("start_mic_meter", {{"deviceName", "USB Mic"}});
    ASSERT_TRUE(again.ok) << again.error;
    auto second = h.audio_host->last_stream();
    // Without two distinct streams the closed checks below would be looking at one capture twice.
    ASSERT_NE(first, second);
    EXPECT_TRUE(eventually([&] { return first->closed(); }));
    EXPECT_EQ(level_of(h), 0.0f);  // the first meter's level is no longer read
    EXPECT_FALSE(second->closed());
    push_loud(*second);
    EXPECT_TRUE(eventually([&] { return level_of(h) > 0.3f; }));
    ASSERT_TRUE(h.invoke("stop_mic_meter").ok);
    EXPECT_TRUE(eventually([&] { return second->closed(); }));
}

TEST_F(MicMeter, ACaptureThatCannotOpenFailsWithItsText) {
    h.audio_host->build_error = "device busy";
    auto busy = h.invoke("start_mic_meter");
    EXPECT_FALSE(busy.ok);
    EXPECT_EQ(busy.error, "Não foi possível abrir o microfone: Failed to build input stream: device busy");

    // Clearing the build error first makes the empty device list the only possible cause of the
    // next failure. Naming a device does not help there: the name is not found and the fallback
    // has no default to offer.
    h.audio_host->build_error.reset();
    h.audio_host->devices.clear();
    auto none = h.invoke("start_mic_meter", {{"deviceName", "USB Mic"}});
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.error, "Não foi possível abrir o microfone: No input device available");
    // A failed start must leave no stop handle behind, or the state would claim a meter that has
    // no capture.
    EXPECT_FALSE(meter_installed(h.state));
    EXPECT_EQ(level_of(h), 0.0f);
}

// A sound server that takes as long as the test wants to open a stream.
class SlowToOpenHost : public FakeAudioHost {
public:
    SlowToOpenHost() {
        devices.push_back(FakeDevice{"fake-0", "Fake Mic", mono16k, {}});
        default_id = "fake-0";
    }
    voxtera::expected<std::unique_ptr<host::InputStream>, std::string> build_input_stream(
        const host::Device& device, const host::InputFormat& format, host::ChunkCallback on_chunk,
        host::StreamErrorCallback on_error) override {
        {
            // The opening is counted and announced before the wait, so wait_until_opening can
            // return while this call is still blocked. The wait has no limit of its own: a test
            // must call release() or the opening thread stays here. The lock ends with this block,
            // before the base class does the real opening.
            std::unique_lock lock(mutex_);
            ++opening_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        return FakeAudioHost::build_input_stream(device, format, std::move(on_chunk), std::move(on_error));
    }
    bool wait_until_opening() {
        std::unique_lock lock(mutex_);
        // The count never goes down, so an opening that began before this call is seen too. The
        // ten-second limit turns a start that never reaches the host into a false result instead
        // of a hang.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return opening_ > 0; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        // The flag stays set, so any later opening on this host passes straight through.
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int opening_ = 0;
    bool released_ = false;
};

Timings meter_start_within(std::chrono::milliseconds limit) {
    Timings t = shelltest::fast_timings();
    // Only the limit for starting a meter differs; the other timings stay as quick as in the rest
    // of the tests.
    t.meter_start = limit;
    return t;
}

struct SlowShell {
    // The handle shares the harness's app and state but carries the slow host in its services, so
    // these tests pass it to the commands directly instead of using h.invoke. It is built from h
    // and slow, which therefore have to be declared before it.
    explicit SlowShell(Timings timings)
        : handle(h.app, h.state, Services{slow, {}, "http://127.0.0.1:9", timings}, h.settings_worker) {}
    // Lets go of an opening that is still blocked when a test ends early, before the members are
    // destroyed.
    ~SlowShell() { slow->release(); }
    shelltest::ShellHarness h;
    std::shared_ptr<SlowToOpenHost> slow = std::make_shared<SlowToOpenHost>();
    AppHandle handle;
};

TEST(MicMeterSlowDevice, OpeningSlowerThanTheLimitTimesOutAndTheLateCaptureIsClosed) {
    SlowShell s(meter_start_within(std::chrono::milliseconds(300)));
    // The host blocks until release(), so the 300 ms limit always runs out first, whatever the
    // machine's speed.
    auto r = commands::start_mic_meter(s.handle, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Tempo esgotado ao abrir o microfone.");
    EXPECT_FALSE(meter_installed(s.h.state));

    s.slow->release();
    // The abandoned opening still finishes after the release, on a thread the test cannot join,
    // hence the polling. Its stream must appear and then be closed, or the microphone would stay
    // open with no meter to stop it.
    ASSERT_TRUE(eventually([&] { return s.slow->stream_count() == 1; }));
    EXPECT_TRUE(eventually([&] { return s.slow->last_stream()->closed(); }));
    EXPECT_EQ(*commands::get_mic_meter_level(s.h.state), 0.0f);
}

TEST(MicMeterSlowDevice, AStopWhileTheCaptureOpensWins) {
    // A limit of a minute keeps the timeout from ending the start before the stop does.
    SlowShell s(meter_start_within(std::chrono::seconds(60)));
    // Begins as an error, so the success checked at the end can only come from the command itself.
    voxtera::expected<void, std::string> started = voxtera::unexpected(std::string("not run"));
    // The start blocks until the capture opens, so it needs its own thread. Its result is read
    // only after the join, which is why it has no lock.
    std::thread page([&] { started = commands::start_mic_meter(s.handle, std::nullopt); });
    // Guarantees the order under test: the release below arrives when the start is inside the
    // host, not before it began.
    ASSERT_TRUE(s.slow->wait_until_opening());
    // The page went away (or stopped the meter) before the capture was open.
    commands::release_page_holds(s.handle, "settings");
    s.slow->release();
    page.join();
    // A start overtaken by a stop answers success, not an error, yet installs no meter and closes
    // the capture it opened.
    EXPECT_TRUE(started.has_value());
    EXPECT_FALSE(meter_installed(s.h.state));
    ASSERT_EQ(s.slow->stream_count(), 1u);
    EXPECT_TRUE(eventually([&] { return s.slow->last_stream()->closed(); }));
    EXPECT_EQ(*commands::get_mic_meter_level(s.h.state), 0.0f);
}

TEST_F(MicMeter, TheSettingsPageGoingAwayStopsTheMeterAndResumesTheHotkeys) {
    ASSERT_TRUE(h.invoke("set_dictation_hotkeys_paused", {{"paused", true}}).ok);
    ASSERT_TRUE(h.invoke("start_mic_meter").ok);
    auto stream = h.audio_host->last_stream();

    // Another window's page loading changes nothing.
    h.fake.windows.loaded_handler("indicator");
    EXPECT_TRUE(*h.state.hotkeys_paused);
    EXPECT_TRUE(meter_installed(h.state));

    // The settings page reloads (as after its web process crashed).
    h.fake.windows.loaded_handler("settings");
    // One page load drops both holds, the paused hotkeys and the meter; otherwise the hotkeys
    // would stay paused with no page left to resume them.
    EXPECT_FALSE(*h.state.hotkeys_paused);
    EXPECT_FALSE(meter_installed(h.state));
    EXPECT_TRUE(eventually([&] { return stream->closed(); }));

    // Hidden: the function the windows' hidden hook calls.
    ASSERT_TRUE(h.invoke("set_dictation_hotkeys_paused", {{"paused", true}}).ok);
    ASSERT_TRUE(h.invoke("start_mic_meter").ok);
    commands::release_page_holds(h.handle, "settings");
    // Both are checked without polling, as the release has cleared them by the time it returns.
    EXPECT_FALSE(*h.state.hotkeys_paused);
    EXPECT_FALSE(meter_installed(h.state));
}

// ---- Probes and the first-run status ----------------------------------------------------

bool all_closed(FakeAudioHost& host) {
    // With no streams at all the answer is true, so callers also check the stream count.
    for (std::size_t i = 0; i < host.stream_count(); ++i) {
        if (!host.stream(i)->closed()) return false;
    }
    return true;
}

TEST_F(MicMeter, OnboardingStatusReadsTheFileAndProbesOnlyWhenAsked) {
    auto c = voxtera::config::load_config();
    c.macos_onboarding_completed = true;
    ASSERT_TRUE(voxtera::config::save_config(c));  // the file, not the in-memory flag, is read
    h.fake.accessibility.trusted = false;

    // No argument, false and null all mean "do not probe". The microphone then reads as not
    // granted even though a working device is present, and the stream count below shows it was
    // never opened.
    for (const fw::Json& args : {fw::Json::object(), fw::Json{{"probe", false}}, fw::Json{{"probe", nullptr}}}) {
        auto a = h.invoke("get_onboarding_status", args);
        ASSERT_TRUE(a.ok) << a.error;
        // Comparing the whole text also fixes the order of the fields and shows that no hint
        // fields are added here.
        EXPECT_EQ(a.value.dump(),
                  R"({"isMacos":false,"completed":true,"accessibilityTrusted":false,"microphoneGranted":false})");
    }
    EXPECT_EQ(h.audio_host->stream_count(), 0u);

    h.fake.accessibility.trusted = true;
    auto probed = h.invoke("get_onboarding_status", {{"probe", true}});
    ASSERT_TRUE(probed.ok);
    EXPECT_EQ(probed.value.dump(),
              R"({"isMacos":false,"completed":true,"accessibilityTrusted":true,"microphoneGranted":true})");
    EXPECT_EQ(h.audio_host->stream_count(), 1u);
    EXPECT_EQ(h.audio_host->last_stream()->device_id, "fake-0");
    EXPECT_TRUE(all_closed(*h.audio_host));
}

// In a Wayland session the status also says where the hotkey comes from, for the settings, in the
// words of the user's desktop, and whether holding it can record there.
TEST_F(MicMeter, OnboardingStatusCarriesTheHotkeyHintOfTheDesktop) {
    namespace ds = voxtera::desktop_session;
    struct Case {
        const char* what;
        ds::SessionKind kind;
        ds::DesktopFamily family;
        ds::HotkeyRoute hotkey;
        bool portal_confirmed;
        const char* says;  // null: no hint
        bool hold_works;
    } cases[] = {
        {"x11", ds::SessionKind::X11, ds::DesktopFamily::Other, ds::HotkeyRoute::X11, false, nullptr, true},
        {"compositor binding on sway", ds::SessionKind::Wayland, ds::DesktopFamily::Wlroots,
         ds::HotkeyRoute::CompositorBinding, false, "voxtera_hotkey press", true},
        // GNOME's custom shortcuts run on the press only: a toggle, and no holding.
        {"custom shortcut on GNOME", ds::SessionKind::Wayland, ds::DesktopFamily::Gnome,
         ds::HotkeyRoute::CompositorBinding, false, "\"voxtera_hotkey toggle\"", false},
        {"confirmed shortcut portal", ds::SessionKind::Wayland, ds::DesktopFamily::Kde, ds::HotkeyRoute::Portal, true,
         "escolher outra combinação", true},
        // A shortcut portal that has not confirmed the binding is not the route.
        {"unconfirmed shortcut portal on GNOME", ds::SessionKind::Wayland, ds::DesktopFamily::Gnome,
         ds::HotkeyRoute::Portal, false, "Atalhos personalizados", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Services services = h.handle.services();
        // The routes are chosen for the session kind first, then the hotkey's route is
        // overwritten, so each case sets exactly the one it names.
        ds::Routes routes = ds::choose_routes(c.kind, {});
        routes.hotkey.kind = c.hotkey;
        services.desktop = std::make_shared<DesktopState>(c.kind, c.family, routes);
        // Only the confirmed case makes this call. Without it the portal route stays unconfirmed,
        // and the GNOME case expects the custom-shortcut hint instead.
        if (c.portal_confirmed) services.desktop->set_portal_hotkey(std::nullopt, true, false);
        AppHandle handle(h.app, h.state, services, h.settings_worker);
        const auto status = commands::get_onboarding_status(handle, false);
        const fw::Json json = commands::to_json(status);
        EXPECT_EQ(status.hold_works, c.hold_works);
        // The field is written only when holding does not work: on sway it is absent, on GNOME it
        // is present.
        EXPECT_EQ(json.contains("holdWorks"), !c.hold_works);
        if (!c.says) {
            EXPECT_EQ(status.hotkey_hint, std::nullopt);
            EXPECT_FALSE(json.contains("hotkeyHint"));
            continue;
        }
        ASSERT_TRUE(status.hotkey_hint.has_value());
        // Only a telling fragment is looked for, so the rest of the sentence can be reworded
        // freely.
        EXPECT_NE(status.hotkey_hint->find(c.says), std::string::npos) << *status.hotkey_hint;
        EXPECT_EQ(json["hotkeyHint"], *status.hotkey_hint);
    }
}

TEST_F(MicMeter, ProbeIsFalseWhenTheMicrophoneCannotOpen) {
    h.audio_host->build_error = "denied";
    EXPECT_FALSE(commands::macos_microphone_probe_ok(h.handle));
    h.audio_host->build_error.reset();
    h.audio_host->devices.clear();
    EXPECT_FALSE(commands::macos_microphone_probe_ok(h.handle));
    // The zero covers both halves: the refused opening was not counted as a stream either.
    EXPECT_EQ(h.audio_host->stream_count(), 0u);  // no device: nothing opened
}

TEST_F(MicMeter, RequestingPermissionsOpensTheMicrophoneAndAnswersTheProbedStatus) {
    auto a = h.invoke("request_macos_permissions");
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["microphoneGranted"], true);
    EXPECT_EQ(a.value["isMacos"], false);
    EXPECT_EQ(h.audio_host->stream_count(), 3u);  // the request, the probe, the final status
    EXPECT_TRUE(all_closed(*h.audio_host));
}

TEST_F(MicMeter, AFailedMicrophoneRequestIsLoggedAndTheStatusStillAnswered) {
    struct Case {
        std::function<void(FakeAudioHost&)> setup;
        std::string log;
    };
    const std::vector<Case> cases = {
        {[](FakeAudioHost& host) { host.devices.clear(); },
         "[voxtera] microphone request: Nenhum microfone encontrado."},
        {[](FakeAudioHost& host) { host.build_error = "denied"; },
         "[voxtera] microphone request: Falha ao solicitar microfone: Failed to build input stream: denied"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh shell, so the emptied device list or the build error of one
        // cannot reach the next; the fixture's own shell stays unused.
        shelltest::ShellHarness shell;
        commands::register_page_commands(shell.handle);
        shell.create_windows();
        c.setup(*shell.audio_host);
        testing::internal::CaptureStderr();
        auto a = shell.invoke("request_macos_permissions");
        // Ends the capture before any assertion can leave the test, since GoogleTest allows only
        // one stderr capture at a time.
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_EQ(a.value["microphoneGranted"], false);
        // Searched for as a part of the output, because other lines may be logged during the same
        // call.
        EXPECT_NE(err.find(c.log), std::string::npos) << err;
    }
}

}  // namespace
