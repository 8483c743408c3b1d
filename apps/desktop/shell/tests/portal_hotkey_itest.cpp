// The hotkey through the global-shortcuts portal in the shell: the fake portal on a bus of the
// test's own, its events turned into engine messages on the (fake) main thread, and what the user
// is told about the desktop's binding.
#include "shell_harness.hpp"

#include <shell/commands/mic_meter.hpp>
#include <shell/commands/records.hpp>
#include <shell/desktop_routes.hpp>
#include <shell/engine.hpp>
#include <shell/portal_hotkey.hpp>

#include <voxtera/portal/fake_portal.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace voxtera;
using namespace voxtera::desktop;
using portal::GlobalShortcutsStatus;
using portal::testing::FakePortal;
using portal::testing::FakePortalOptions;
using portal::testing::PrivateBus;
using shelltest::ShellHarness;
using ::testing::HasSubstr;
using State = GlobalShortcutsStatus::State;
using Kinds = std::vector<std::string>;

// Starts from the default config and changes only the hotkey and its mode, so a test's outcome
// hangs on nothing else it would have to set. The mode is Hold unless given: a press starts and a
// release ends.
Config with_hotkey(std::string hotkey, config::HotkeyMode mode = config::HotkeyMode::Hold) {
    Config c = config::default_config();
    c.hotkey = std::move(hotkey);
    c.hotkey_mode = mode;
    return c;
}

// Takes out what is queued at this moment and returns at once when the channel has nothing more,
// without waiting or pumping. Messages are removed as they are read, so a second call sees only
// later ones. Each is reduced to a word, which lets tests compare whole sequences in order.
std::vector<std::string> drain(ShellHarness& h) {
    std::vector<std::string> kinds;
    std::optional<EngineCommand> m;
    while (h.channel.second.try_recv(m) == dictation::TryRecv::Value) {
        kinds.push_back(std::visit(
            [](const auto& c) -> std::string {
                using T = std::decay_t<decltype(c)>;
                // The three hotkey messages get names of their own and whatever else arrives
                // becomes "apply". An unexpected message therefore shows up in the list and fails
                // the comparison instead of being dropped.
                if constexpr (std::is_same_v<T, HotkeyToggle>) return "toggle";
                if constexpr (std::is_same_v<T, HotkeyPressed>) return "pressed";
                if constexpr (std::is_same_v<T, HotkeyReleased>) return "released";
                return "apply";
            },
            *m));
        m.reset();
    }
    return kinds;
}

// Pumps the main thread until `n` engine messages have been queued, and gives them all.
Kinds messages(ShellHarness& h, std::size_t n, Kinds& so_far) {
    // Draining is destructive, so what each pass takes is kept in `so_far`; a local list would
    // lose the messages that came in earlier passes. More than `n` can come back when several are
    // queued at once, and the callers' exact comparison then fails.
    h.pump_until([&] {
        for (auto& k : drain(h)) so_far.push_back(k);
        return so_far.size() >= n;
    });
    return so_far;
}

// Gives each test a bus and a fake portal of its own. GoogleTest builds a new fixture object per
// test, so the list of bound shortcuts starts empty every time, and `bound[0]` is the first
// binding that the test itself caused.
class PortalHotkeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A bus that did not start has an empty address. The fatal assertion in SetUp keeps the
        // test body from running, and the bus's own error text says why.
        ASSERT_FALSE(bus_.address().empty()) << bus_.error();
        FakePortalOptions o;
        o.bus_address = bus_.address();
        portal_ = std::make_unique<FakePortal>(o);
        ASSERT_EQ(portal_->error(), "");
    }
    // Options for the complete desktop routes. The bus address has to be that of the fake portal,
    // or the routes would look for their services on another bus.
    DesktopRoutesOptions routes_options() {
        DesktopRoutesOptions o;
        o.app_id = "com.quorvandel.voxtera";
        o.bus_address = bus_.address();
        return o;
    }
    // Options for a PortalHotkey built directly, without the desktop routes around it. They name
    // the same bus and the same application as the routes' options.
    portal::GlobalShortcutsOptions options() {
        portal::GlobalShortcutsOptions o;
        o.app_id = "com.quorvandel.voxtera";
        o.description = "Ditar";
        o.bus_address = bus_.address();
        return o;
    }
    // Waits (pumping the main thread) until the fake portal has bound `n` shortcuts.
    void wait_bound(ShellHarness& h, std::size_t n) {
        // The record is cumulative, so `n` counts from the start of the test and not from the last
        // call: after one binding, a test waits for 2 to see the next. The wait has a time limit,
        // which is why the count is checked again afterwards.
        h.pump_until([&] { return portal_->record().bound.size() >= n; }, std::chrono::seconds(20));
        ASSERT_GE(portal_->record().bound.size(), n);
    }

    // Declared before the portal, since members are destroyed in reverse order: the portal goes
    // first, while the bus it sits on still exists.
    PrivateBus bus_;
    std::unique_ptr<FakePortal> portal_;
};

// Sends the same two taps in both modes. In hold mode each press and each release is a message, so
// two taps give four; in toggle mode the release is dropped and two taps give two.
TEST_F(PortalHotkeyTest, ActivationsReachTheEngineAsTheShortcutsPressAndRelease) {
    struct Case {
        const char* name;
        config::HotkeyMode mode;
        Kinds expected;  // after activate, deactivate, activate, deactivate
    };
    const Case cases[] = {
        {"hold", config::HotkeyMode::Hold, {"pressed", "released", "pressed", "released"}},
        {"toggle", config::HotkeyMode::Toggle, {"toggle", "toggle"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellHarness h;
        PortalHotkey hotkey(h.handle, options(), nullptr);
        // Both cases share the fixture's portal but have a harness each. The first case starts at
        // 0 and waits for 1; the second must wait for one more than is already there, or the first
        // case's entry would satisfy it at once.
        const std::size_t bound_before = portal_->record().bound.size();
        ASSERT_TRUE(hotkey.sync(*h.state.hotkey_runtime, with_hotkey("Ctrl + Shift + D", c.mode)));
        wait_bound(h, bound_before + 1);
        // The portal gets its own spelling of the hotkey: modifiers in capitals, the letter in
        // lower case, no spaces. "Ctrl + Shift + D" thus becomes "CTRL+SHIFT+d".
        EXPECT_EQ(portal_->record().bound.back().preferred_trigger, "CTRL+SHIFT+d");
        // The fake's record shows that the request arrived, while this status shows that the
        // answer has come back to the shell. Activations are sent only after the second.
        h.pump_until([&] { return hotkey.status().state == State::Bound; });
        // Once the binding is confirmed the key-reading thread stays idle: the portal reports
        // the hotkey.
        h.pump_until([&] { return h.state.hotkey_runtime->copy().has_global_shortcut; });
        EXPECT_TRUE(h.state.hotkey_runtime->copy().has_global_shortcut);
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(portal_->activate("dictation"));
            ASSERT_TRUE(portal_->deactivate("dictation"));
        }
        Kinds seen;
        // For toggle the wait ends at 2 messages, for hold at 4. The comparison covers order as
        // well as number, so a release ahead of its press fails.
        EXPECT_EQ(messages(h, c.expected.size(), seen), c.expected);
    }
}

// The same `sync_hotkey` call is made twice, and only the handle's portal hotkey differs. While
// none is set the framework registers the shortcut; once one is set the binding goes to the portal
// and the framework is left alone.
TEST_F(PortalHotkeyTest, TheSessionsRouteDecidesWhereTheHotkeyIsBound) {
    ShellHarness h;
    // Without a portal hotkey (the X11 route): the framework's shortcut, nothing at the portal.
    ASSERT_TRUE(sync_hotkey(h.handle, *h.state.hotkey_runtime, with_hotkey("Ctrl + K")));
    // The framework has a third spelling, with the physical key code: "Ctrl + K" is "control+KeyK"
    // here, where the portal's form of "Ctrl + J" below is "CTRL+j".
    EXPECT_TRUE(h.fake.shortcuts.is_registered("control+KeyK"));
    EXPECT_TRUE(portal_->record().bound.empty());

    (void)h.fake.shortcuts.unregister_shortcut("control+KeyK");
    PortalHotkey hotkey(h.handle, options(), nullptr);
    // The handle is given a plain pointer to a local object. It is taken back at the end of the
    // test, because `hotkey` is declared after the harness and so is destroyed before it.
    h.handle.set_portal_hotkey(&hotkey);
    ASSERT_TRUE(sync_hotkey(h.handle, *h.state.hotkey_runtime, with_hotkey("Ctrl + J")));
    wait_bound(h, 1);
    EXPECT_EQ(portal_->record().bound[0].preferred_trigger, "CTRL+j");
    // Exactly one route may hold the hotkey. Were it registered with the framework too, one press
    // could reach the engine twice.
    EXPECT_FALSE(h.fake.shortcuts.is_registered("control+KeyJ"));
    h.handle.set_portal_hotkey(nullptr);
}

// What GNOME's headless mutter offers, with the portal's services as asked.
desktop_session::Capabilities gnome_caps(std::uint32_t shortcuts, std::uint32_t remote, bool pending = false) {
    desktop_session::Capabilities c;
    c.wayland_reached = true;
    c.seat = 8;
    c.gtk_shell = 5;
    c.xwayland = true;
    // For both services 0 stands for one that is not offered. The callers use this to single out a
    // route: (0, 2) leaves only the paste's portal, (1, 0) only the hotkey's.
    c.portal_global_shortcuts = shortcuts;
    c.portal_remote_desktop = remote;
    // Set when the portal has not answered yet. Zeros together with this flag mean "not known so
    // far", and the routes wait instead of settling for something else.
    c.portal_pending = pending;
    return c;
}

// Follows one refusal through all that the user sees: the consent value, its JSON form, the notice
// and the explanation of a failed paste. Then it grants the second request and checks that the
// same handle reports the permission as given.
TEST_F(PortalHotkeyTest, OnAPortalDesktopThePastePermissionIsTheDesktopsConsent) {
    ShellHarness h;
    // Set before the routes are built, because the test makes no explicit first request: it only
    // waits for the refusal to come in.
    portal_->set_answer("RemoteDesktop.Start", portal::testing::Answer::Refuse);
    DesktopRoutes desktop(desktop_session::SessionKind::Wayland, desktop_session::DesktopFamily::Gnome,
                          gnome_caps(0, 2), routes_options());
    // The harness's services are copied and only the desktop is replaced. The second handle shares
    // the app, the state and the settings worker, so the commands run as usual but see this test's
    // desktop.
    Services services = h.handle.services();
    services.desktop = desktop.state();
    AppHandle handle(h.app, h.state, services, h.settings_worker);
    const auto remote = desktop.state()->remote_desktop();
    ASSERT_TRUE(remote);
    h.pump_until([&] { return remote->status().state == portal::RemoteDesktopStatus::State::Refused; });
    auto status = commands::get_onboarding_status(handle, false);
    EXPECT_FALSE(status.accessibility_trusted);
    EXPECT_EQ(status.desktop_consent, "refused");
    EXPECT_EQ(commands::to_json(status)["desktopConsent"], "refused");
    // Fatal, because `back()` on an empty vector is undefined behaviour.
    ASSERT_FALSE(status.desktop_notices.empty());
    EXPECT_THAT(status.desktop_notices.back(), HasSubstr("Você não permitiu que o Voxtera envie o atalho de colar"));
    // What to do: the text waits on the clipboard and in the history; the way on is a new request.
    EXPECT_THAT(status.desktop_notices.back(), HasSubstr("fica na área de transferência e em Últimas transcrições"));
    EXPECT_THAT(status.desktop_notices.back(), HasSubstr("Pedir permissão de novo"));

    // A paste the desktop kept from happening is explained in Portuguese, beside the engine's text.
    desktop.state()->note_failure("Paste failed: Failed to create remote-desktop portal session: the user did not "
                                  "allow Voxtera to send keys");
    // The status is a snapshot, so it is fetched again to see the failure just noted.
    status = commands::get_onboarding_status(handle, false);
    ASSERT_TRUE(status.paste_failure_notice.has_value());
    EXPECT_THAT(*status.paste_failure_notice, HasSubstr("O texto ditado não foi colado: você não permitiu"));
    EXPECT_THAT(*status.paste_failure_notice, HasSubstr("na área de transferência e em “Últimas transcrições”"));
    // The engine's own text stays available unchanged next to the Portuguese explanation.
    EXPECT_THAT(*status.paste_failure, HasSubstr("Paste failed: "));

    // Asking for the permissions asks the desktop again.
    portal_->set_answer("RemoteDesktop.Start", portal::testing::Answer::Grant);
    // Whatever its name says, on this desktop the command leads to a new RemoteDesktop.Start
    // request, which the count at the end confirms.
    commands::request_macos_permissions(handle);
    h.pump_until([&] { return remote->status().state == portal::RemoteDesktopStatus::State::Ready; });
    EXPECT_TRUE(commands::get_onboarding_status(handle, false).accessibility_trusted);
    EXPECT_EQ(commands::get_onboarding_status(handle, false).desktop_consent, "given");
    // One request was refused and one granted. The exact count also shows that reading the
    // onboarding status, done several times above, does not itself ask the desktop for anything.
    EXPECT_EQ(portal_->record().count("RemoteDesktop.Start"), 2);
}

// A shortcut portal whose answer does not list the shortcut with a trigger (the KDE backend that
// Debian 12's portal picks on GNOME fails) is not the hotkey's route: the user is told, with the
// way that works on that desktop; a confirmed binding is the route.
TEST_F(PortalHotkeyTest, ARouteThatIsNotConfirmedIsNotTakenAndTheAdviceFitsTheDesktop) {
    struct Case {
        const char* what;
        const char* hotkey;
        // Without a value the portal's answer is left as it is, which is to grant. "bound to no
        // key" therefore has a request that succeeds and still brings no trigger, which must not
        // count as confirmed.
        std::optional<portal::testing::Answer> bind;
        std::optional<std::string> chosen;
        bool confirmed;
        const char* told;  // null: nothing about the hotkey
    } cases[] = {
        {"the backend fails", "Ctrl + Shift + D", portal::testing::Answer::Fail, std::nullopt, false, "não confirmou"},
        {"bound to no key", "Right Alt", std::nullopt, std::nullopt, false, "não definiu outro"},
        {"bound as asked", "Ctrl + Shift + D", std::nullopt, std::nullopt, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The harness starts with the case's hotkey already in its config, since attaching the
        // routes below binds the configured hotkey and no explicit sync is made.
        ShellHarness h(with_hotkey(c.hotkey));
        if (c.bind) portal_->set_answer("GlobalShortcuts.BindShortcuts", *c.bind);
        portal_->set_chosen_trigger(c.chosen);
        DesktopRoutes desktop(desktop_session::SessionKind::Wayland, desktop_session::DesktopFamily::Gnome,
                              gnome_caps(1, 0), routes_options());
        Services services = h.handle.services();
        services.desktop = desktop.state();
        AppHandle handle(h.app, h.state, services, h.settings_worker);
        // Attaching is what gives the handle its portal hotkey, as the next check shows. The
        // portal's answers have to be set up before this point.
        desktop.attach(handle);
        ASSERT_NE(handle.portal_hotkey(), nullptr);
        // The answer has reached the desktop state (a notice, or the confirmed route).
        h.pump_until([&] {
            const bool routed =
                desktop.state()->effective_routes().hotkey.kind == desktop_session::HotkeyRoute::Portal;
            // The two outcomes end on different signs. A confirmed binding needs both the route
            // and the runtime flag, so that neither is checked too early; the others end when
            // their notice appears. The condition also keeps the null `told` of the confirmed case
            // away from `find`, which needs a real string.
            return c.confirmed ? routed && h.state.hotkey_runtime->copy().has_global_shortcut
                               : ::testing::PrintToString(desktop.state()->view().notices).find(c.told) !=
                                     std::string::npos;
        });
        const DesktopView view = desktop.state()->view();
        // The whole list is printed into one string, so a piece of text is found whichever notice
        // holds it.
        const std::string notices = ::testing::PrintToString(view.notices);
        EXPECT_EQ(h.state.hotkey_runtime->copy().has_global_shortcut, c.confirmed);
        EXPECT_EQ(desktop.state()->effective_routes().hotkey.kind == desktop_session::HotkeyRoute::Portal, c.confirmed);
        // "Reinicie" is "restart": in none of the cases may the user be told that a restart is the
        // cure.
        EXPECT_THAT(notices, ::testing::Not(HasSubstr("Reinicie")));
        if (c.told) {
            EXPECT_THAT(notices, HasSubstr(c.told));
            // GNOME runs its custom shortcuts on the press only: the advice is the forwarder's toggle.
            EXPECT_THAT(notices, HasSubstr("\"voxtera_hotkey toggle\""));
            ASSERT_TRUE(view.hotkey_hint.has_value());
            EXPECT_THAT(*view.hotkey_hint, HasSubstr("Atalhos personalizados"));
            EXPECT_FALSE(view.hold_works);
        } else {
            EXPECT_THAT(notices, ::testing::Not(HasSubstr("voxtera_hotkey")));
            ASSERT_TRUE(view.hotkey_hint.has_value());
            // With a confirmed binding the hint is no longer a workaround but says how to pick
            // another combination. Hold mode works too, as the portal reports releases.
            EXPECT_THAT(*view.hotkey_hint, HasSubstr("escolher outra combinação"));
            EXPECT_TRUE(view.hold_works);
        }
        // The portal outlives the loop's cases, so the answer is put back to granting. Otherwise
        // the failure set by the first case would carry over into the two that set no answer.
        portal_->set_answer("GlobalShortcuts.BindShortcuts", portal::testing::Answer::Grant);
    }
}

// A portal that is not up when the application starts is waited for, never settled without: the
// paste's route waits, then follows the portal when it comes; one that leaves (and cannot be
// started again) takes its routes with it, and they come back with it.
TEST_F(PortalHotkeyTest, TheRoutesFollowAPortalThatComesLateAndOneThatLeaves) {
    using desktop_session::PasteRoute;
    ShellHarness h;
    // Taken away before the routes are built, so that they start without a portal, in agreement
    // with the pending capabilities passed to them.
    portal_->go_away();
    DesktopRoutesOptions o = routes_options();
    DesktopRoutes desktop(desktop_session::SessionKind::Wayland, desktop_session::DesktopFamily::Gnome,
                          gnome_caps(0, 0, true), o);
    // While the portal is awaited the paste route already names the portal's keys, but is marked
    // pending. No notice is shown yet, since the portal may still come.
    EXPECT_EQ(desktop.state()->routes().paste.kind, PasteRoute::PortalKeys);
    EXPECT_TRUE(desktop.state()->routes().paste.pending);
    EXPECT_EQ(desktop.state()->view().notices, std::vector<std::string>{});
    Services services = h.handle.services();
    services.desktop = desktop.state();
    AppHandle handle(h.app, h.state, services, h.settings_worker);
    desktop.attach(handle);
    // From here on the portal's comings and goings change the routes. The returned object is kept
    // because the following has to be stopped at the end.
    auto follow = desktop.follow_portal();
    ASSERT_TRUE(follow.has_value());

    // Nothing can start it: after the grace, the routes do without it (Xwayland's keys, told).
    h.pump_until([&] { return !desktop.state()->routes().paste.pending; }, std::chrono::seconds(30));
    // The fallback is X11 keys because the capabilities report Xwayland. It reaches X11 apps only,
    // and the notice says so.
    EXPECT_EQ(desktop.state()->routes().paste.kind, PasteRoute::X11Keys);
    EXPECT_THAT(::testing::PrintToString(desktop.state()->view().notices), HasSubstr("só cola em apps X11"));

    // It comes: the paste goes through it, with the desktop's consent.
    portal_->come_back();
    h.pump_until([&] { return desktop.state()->routes().paste.kind == PasteRoute::PortalKeys; },
                 std::chrono::seconds(30));
    ASSERT_TRUE(desktop.state()->remote_desktop());
    // The route changes before the desktop has answered, so consent is waited for separately. It
    // is given here because this test leaves the fake's answers alone.
    h.pump_until([&] { return desktop.state()->view().consent == std::optional<std::string>("given"); });

    // It leaves for good: Xwayland's keys again.
    portal_->go_away();
    h.pump_until([&] { return desktop.state()->routes().paste.kind == PasteRoute::X11Keys; },
                 std::chrono::seconds(30));
    // The remote desktop object goes together with its route, so callers get null and not a
    // session with a portal that has left.
    EXPECT_EQ(desktop.state()->remote_desktop(), nullptr);
    follow->stop(std::chrono::seconds(10));
}

// Calls the handler directly, with no bus or portal, to check its decision alone. The mode matters
// for a press and a release: in toggle mode a press toggles and a release does nothing. A Toggle
// event toggles in either mode, and a pause swallows all three kinds.
TEST(PortalShortcutHandler, EventsByModeAndPause) {
    using portal::ShortcutEvent;
    struct Case {
        const char* name;
        const char* mode;
        bool paused;
        std::vector<ShortcutEvent> events;
        Kinds expected;
    };
    const Case cases[] = {
        {"hold", "hold", false, {ShortcutEvent::Press, ShortcutEvent::Release}, {"pressed", "released"}},
        {"toggle", "toggle", false, {ShortcutEvent::Press, ShortcutEvent::Release}, {"toggle"}},
        {"tap of a desktop without releases, hold mode", "hold", false, {ShortcutEvent::Toggle}, {"toggle"}},
        {"tap of a desktop without releases, toggle mode", "toggle", false, {ShortcutEvent::Toggle}, {"toggle"}},
        {"paused by a page", "hold", true, {ShortcutEvent::Press, ShortcutEvent::Release, ShortcutEvent::Toggle}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellHarness h;
        auto binding = hotkey::parse_hotkey_binding("Ctrl + K");
        ASSERT_TRUE(binding);
        h.state.hotkey_runtime->set(RuntimeHotkeyConfig{c.mode, *binding, true});
        h.state.hotkeys_paused->store(c.paused);
        // The handler queues its message before it returns, so the queue can be read right after
        // the loop without pumping the main thread.
        for (auto e : c.events) handle_portal_shortcut(h.handle, e);
        EXPECT_EQ(drain(h), c.expected);
    }
}

TEST_F(PortalHotkeyTest, ADesktopWithoutReleasesTogglesAndTheUserIsTold) {
    portal_->set_sends_deactivated(false);
    ShellHarness h;
    std::vector<std::string> told;
    // The third argument receives the texts meant for the user; other tests pass null as they do
    // not look at them. `told` is declared first and so outlives the hotkey that writes to it.
    PortalHotkey hotkey(h.handle, options(), [&told](const std::string& text) { told.push_back(text); });
    ASSERT_TRUE(hotkey.sync(*h.state.hotkey_runtime, with_hotkey("Ctrl + Shift + D")));
    wait_bound(h, 1);
    h.pump_until([&] { return hotkey.status().state == State::Bound; });
    // Four activations and no deactivation, as from a desktop that reports only presses. The first
    // is taken for the start of a hold; it is the next one, with no release between, that gives
    // the missing releases away.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(portal_->activate("dictation"));
    Kinds seen;
    // The second activation ends the hold the first began; taps toggle from then on.
    EXPECT_EQ(messages(h, 4, seen), (Kinds{"pressed", "released", "toggle", "toggle"}));
    h.pump_until([&] { return !told.empty(); });
    // The notice comes once, although further taps followed the one that revealed it.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_THAT(told[0], HasSubstr("não informa quando o atalho é solto"));
    EXPECT_THAT(told[0], HasSubstr("“CTRL+SHIFT+d”"));
}

// A modifier by itself has no form the portal would accept as a preference, so the request goes
// out without one and the desktop picks the key. The user then has to be told which key it is.
TEST_F(PortalHotkeyTest, ALoneModifierIsBoundAsTheDesktopChoosesAndTheUserIsShownTheBinding) {
    // The trigger the desktop will report as its choice. It is set before the sync, so the first
    // answer already carries it.
    portal_->set_chosen_trigger("Super+D");
    ShellHarness h;
    std::vector<std::string> told;
    PortalHotkey hotkey(h.handle, options(), [&told](const std::string& text) { told.push_back(text); });
    ASSERT_TRUE(hotkey.sync(*h.state.hotkey_runtime, with_hotkey("Right Alt")));
    wait_bound(h, 1);
    EXPECT_EQ(portal_->record().bound[0].preferred_trigger, std::nullopt);
    h.pump_until([&] { return !told.empty(); });
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0],
              "Esta área de trabalho não aceita “Right Alt” como atalho global; o atalho do Voxtera é "
              "“Super+D”.");

    // Another hotkey is bound again, with its own preference; an invalid one changes nothing.
    portal_->set_chosen_trigger(std::nullopt);
    EXPECT_FALSE(hotkey.sync(*h.state.hotkey_runtime, with_hotkey("Ctrl + Ctrl")));
    // The refused sync left the runtime as it was: "Right Alt" is still the binding in force.
    EXPECT_EQ(h.state.hotkey_runtime->copy().binding.display_string(), "Right Alt");
    ASSERT_TRUE(hotkey.sync(*h.state.hotkey_runtime, with_hotkey("Ctrl + F9", config::HotkeyMode::Toggle)));
    wait_bound(h, 2);
    // Being at index 1 also shows that the invalid hotkey never reached the portal; had it been
    // bound, it would hold this place.
    EXPECT_EQ(portal_->record().bound[1].preferred_trigger, "CTRL+F9");
    EXPECT_EQ(h.state.hotkey_runtime->copy().mode, "toggle");
}

// Checks the text alone, from the hotkey as configured, the trigger asked for and the status that
// came back. No harness or bus is involved.
TEST(PortalHotkeyNotice, WhatTheUserIsTold) {
    struct Case {
        const char* name;
        std::string hotkey;
        // Empty when the hotkey has no portal form, as with a lone modifier. The flag is false
        // when the form loses something: "Right Ctrl + K" can only be asked for as "CTRL+k",
        // without its side.
        std::optional<hotkey::PortalTrigger> asked;
        GlobalShortcutsStatus status;
        std::optional<std::string> told;  // a piece of the text; none: nothing is told
    };
    // Triggers are compared by meaning, not spelling: "CTRL+SHIFT+d" and "Ctrl+Shift+D" are the
    // same, as are "LOGO+F5" and "Meta+F5", so nothing is told. A binding that equals the request
    // is still reported when the request was inexact, as with "Right Ctrl + K" bound as "Ctrl+K".
    // A matching binding also brings a notice when the desktop sends no releases. While the portal
    // is starting there is nothing to tell yet.
    const Case cases[] = {
        {"bound as asked",
         "Ctrl + Shift + D",
         hotkey::PortalTrigger{"CTRL+SHIFT+d", true},
         {State::Bound, "Ctrl+Shift+D", false, ""},
         std::nullopt},
        {"bound as asked, the desktop's words",
         "Win + F5",
         hotkey::PortalTrigger{"LOGO+F5", true},
         {State::Bound, "Meta+F5", false, ""},
         std::nullopt},
        {"another binding",
         "Ctrl + Shift + D",
         hotkey::PortalTrigger{"CTRL+SHIFT+d", true},
         {State::Bound, "Ctrl+Alt+D", false, ""},
         "o atalho do Voxtera é “Ctrl+Alt+D”"},
        {"sided modifier bound side-less",
         "Right Ctrl + K",
         hotkey::PortalTrigger{"CTRL+k", false},
         {State::Bound, "Ctrl+K", false, ""},
         "não aceita “Right Ctrl + K”"},
        {"lone modifier, nothing bound",
         "Right Alt",
         std::nullopt,
         {State::Bound, "", false, ""},
         "Para ditar em qualquer janela, crie no seu compositor um atalho"},
        {"registered without a key",
         "Right Alt",
         std::nullopt,
         {State::Unbound, "", false, "x"},
         "não foi aceito ou já é de outro programa), então ele não funciona"},
        {"the key belongs to another program",
         "Ctrl + Alt + D",
         hotkey::PortalTrigger{"CTRL+ALT+d", true},
         {State::Unbound, "", false, "x"},
         "“Ctrl + Alt + D” não foi aceito ou já é de outro programa"},
        {"no releases",
         "Ctrl + Shift + D",
         hotkey::PortalTrigger{"CTRL+SHIFT+d", true},
         {State::Bound, "Ctrl+Shift+D", true, ""},
         "toque em “Ctrl+Shift+D” uma vez para começar"},
        {"refused",
         "Ctrl + K",
         hotkey::PortalTrigger{"CTRL+k", true},
         {State::Refused, "", false, "x"},
         "não foi autorizado"},
        {"failed", "Ctrl + K", hotkey::PortalTrigger{"CTRL+k", true}, {State::Failed, "", false, "x"}, "não confirmou"},
        {"portal gone",
         "Ctrl + K",
         hotkey::PortalTrigger{"CTRL+k", true},
         {State::Unavailable, "", false, "x"},
         "não está disponível"},
        {"starting", "Ctrl + K", hotkey::PortalTrigger{"CTRL+k", true}, {State::Starting, "", false, ""}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto told = portal_hotkey_notice(c.hotkey, c.asked, c.status);
        // No notice must be an empty optional; an empty string would fail here.
        if (!c.told) {
            EXPECT_EQ(told, std::nullopt);
        } else {
            ASSERT_TRUE(told.has_value());
            EXPECT_THAT(*told, HasSubstr(*c.told));
        }
    }
}

}  // namespace
