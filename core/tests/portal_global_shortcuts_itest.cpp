// The hotkey through the global-shortcuts portal, against the fake portal on a bus of the test's
// own.

#include <gtest/gtest.h>

#include <voxtera/portal/fake_portal.hpp>
#include <voxtera/portal/global_shortcuts.hpp>

#include <condition_variable>
#include <mutex>

namespace voxtera::portal {
namespace {

using testing::Answer;
using testing::FakePortal;
using testing::FakePortalOptions;
using testing::FakePortalRecord;
using testing::PrivateBus;
using State = GlobalShortcutsStatus::State;

// A bound on waiting for what must happen; never reached when things work.
constexpr std::chrono::seconds kPatience{20};

// What the client reported, in order.
class Observer {
public:
    // Stores and notifies under the mutex the waits below use, so a waiting test re-checks its
    // predicate against a history that already holds the new event.
    void event(ShortcutEvent e) {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
        changed_.notify_all();
    }
    void status(const GlobalShortcutsStatus& s) {
        std::lock_guard lock(mutex_);
        statuses_.push_back(s);
        changed_.notify_all();
    }
    // Waits for `n` events and gives them.
    std::vector<ShortcutEvent> events(std::size_t n) {
        std::unique_lock lock(mutex_);
        // A timeout is not an error here: the list comes back shorter than `n` and the caller's
        // comparison fails on it. The list is also the whole history since the test began, not
        // just the new events, so a second check in a test has to repeat what the first one
        // expected.
        changed_.wait_for(lock, kPatience, [&] { return events_.size() >= n; });
        return events_;
    }
    // Waits for a status in `state` (at least `n` of them) and gives the last one.
    GlobalShortcutsStatus wait_for(State state, int n = 1) {
        std::unique_lock lock(mutex_);
        // Counts over the whole history rather than the latest status, so a state that was passed
        // through quickly still counts. With Bound, Unavailable, Bound, asking for Bound with `n`
        // = 2 is met by the third entry.
        auto count = [&] {
            int k = 0;
            for (const auto& s : statuses_) k += s.state == state ? 1 : 0;
            return k;
        };
        changed_.wait_for(lock, kPatience, [&] { return count() >= n; });
        // Searches from the back because statuses in other states may have arrived after the
        // match.
        for (auto it = statuses_.rbegin(); it != statuses_.rend(); ++it) {
            if (it->state == state) return *it;
        }
        // Reached only after a timeout without any match. Giving the latest status, or a default
        // one if none came, lets the caller's assertion print what was reported instead.
        return statuses_.empty() ? GlobalShortcutsStatus{} : statuses_.back();
    }
    // Unlike `wait_for`, this looks only at the latest status, so it suits a state expected to
    // last; one that is quickly replaced can be missed. The condition runs with the mutex held and
    // must not call back into the observer.
    GlobalShortcutsStatus wait_until(const std::function<bool(const GlobalShortcutsStatus&)>& condition) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kPatience, [&] { return !statuses_.empty() && condition(statuses_.back()); });
        return statuses_.empty() ? GlobalShortcutsStatus{} : statuses_.back();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Both lists are only ever appended to, which is what makes the running totals passed to the
    // waits meaningful.
    std::vector<ShortcutEvent> events_;
    std::vector<GlobalShortcutsStatus> statuses_;
};

// Googletest builds a new fixture for each test, so each has its own bus and no portal name or
// session carries over. Portals and clients are locals of the test bodies and are therefore gone
// before the bus member is destroyed.
class PortalShortcutsTest : public ::testing::Test {
protected:
    // A fatal failure in `SetUp` keeps the test body from running, so no test goes on without a
    // bus.
    void SetUp() override { ASSERT_FALSE(bus_.address().empty()) << bus_.error(); }

    std::unique_ptr<FakePortal> start_portal(FakePortalOptions options = {}) {
        // Set last, so options prepared by a test still end up on the private bus.
        options.bus_address = bus_.address();
        auto portal = std::make_unique<FakePortal>(options);
        // Not an ASSERT, because those return without a value and can't be used in a function that
        // returns one.
        EXPECT_EQ(portal->error(), "");
        return portal;
    }
    // Passing `std::nullopt` means asking for no particular key, which differs from the default
    // argument.
    GlobalShortcutsOptions client_options(std::optional<std::string> trigger = "CTRL+ALT+d") {
        GlobalShortcutsOptions o;
        o.app_id = "com.quorvandel.voxtera";
        o.description = "Dictate";
        o.preferred_trigger = std::move(trigger);
        o.bus_address = bus_.address();
        return o;
    }
    // The callbacks hold a reference to `seen`, so the observer must outlive the client. Declare
    // it before the client in each test; locals are destroyed in reverse order.
    std::unique_ptr<GlobalShortcutsClient> start_client(Observer& seen, GlobalShortcutsOptions options) {
        return std::make_unique<GlobalShortcutsClient>(
            std::move(options), [&seen](ShortcutEvent e) { seen.event(e); },
            [&seen](const GlobalShortcutsStatus& s) { seen.status(s); });
    }

    PrivateBus bus_;
};

TEST_F(PortalShortcutsTest, RegistersFirstBindsOnceAndTurnsActivationIntoPressAndRelease) {
    auto portal = start_portal();
    Observer seen;
    auto client = start_client(seen, client_options());
    // The client sets itself up in the background, so the portal's record is read only once Bound
    // has been reported.
    const auto bound = seen.wait_for(State::Bound);
    EXPECT_EQ(bound.trigger, "CTRL+ALT+d");
    EXPECT_FALSE(bound.toggle_only);

    const FakePortalRecord r = portal->record();
    // Fatal, since the next lines index into the calls.
    ASSERT_GE(r.calls.size(), 4u);
    // Order matters here: the application id has to be registered before the first session is
    // created.
    EXPECT_EQ(r.calls[0], "Registry.Register");
    EXPECT_EQ(r.calls[1], "GlobalShortcuts.CreateSession");
    EXPECT_EQ(r.count("GlobalShortcuts.CreateSession"), 1);
    EXPECT_EQ(r.count("GlobalShortcuts.BindShortcuts"), 1);
    EXPECT_EQ(r.registered_app_ids, std::vector<std::string>{"com.quorvandel.voxtera"});
    // The registration counts for one connection, so a session created over another would not be
    // covered by it.
    for (const auto& caller : r.callers) EXPECT_EQ(caller, r.callers.front()) << "one connection";
    ASSERT_EQ(r.bound.size(), 1u);
    EXPECT_EQ(r.bound[0].id, "dictation");
    EXPECT_EQ(r.bound[0].description, "Dictate");
    EXPECT_EQ(r.bound[0].preferred_trigger, "CTRL+ALT+d");

    ASSERT_TRUE(portal->activate("dictation"));
    EXPECT_EQ(seen.events(1), std::vector{ShortcutEvent::Press});
    ASSERT_TRUE(portal->deactivate("dictation"));
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas; a
    // list with a single element does without them.
    EXPECT_EQ(seen.events(2), (std::vector{ShortcutEvent::Press, ShortcutEvent::Release}));
    ASSERT_TRUE(portal->activate("dictation"));
    ASSERT_TRUE(portal->deactivate("dictation"));
    // Waits for four because the first press and release are still in the history.
    EXPECT_EQ(seen.events(4), (std::vector{ShortcutEvent::Press, ShortcutEvent::Release, ShortcutEvent::Press,
                                           ShortcutEvent::Release}));
    EXPECT_FALSE(client->status().toggle_only);
}

// Signals under the portal's names with other arguments than documented (a rogue or broken
// portal) are ignored: no crash, no event, and the shortcut keeps working.
TEST_F(PortalShortcutsTest, WronglyTypedSignalsAreIgnored) {
    auto portal = start_portal();
    Observer seen;
    auto client = start_client(seen, client_options());
    ASSERT_EQ(seen.wait_for(State::Bound).trigger, "CTRL+ALT+d");
    const char* shortcuts = "org.freedesktop.portal.GlobalShortcuts";
    struct Case {
        const char* member;
        const char* arguments;
    };
    // The `@` prefixes fix each argument's type. The cases range from a wrong count to a single
    // wrong type: the third has the four arguments of the expected `(osta{sv})`, but a string
    // where the object path belongs.
    const Case cases[] = {
        {"Activated", "(@s 'dictation',)"},
        {"Activated", "(@u 7, @u 8)"},
        {"Deactivated", "(@s 'x', @s 'dictation', @t 1, @a{sv} {})"},
        {"ShortcutsChanged", "(@s 'x', @as [])"},
        {"ShortcutsChanged", "(@o '/org/freedesktop/portal/desktop', @a(ss) [])"},
    };
    ::testing::internal::CaptureStderr();
    for (const auto& c : cases) ASSERT_TRUE(portal->emit_raw(shortcuts, c.member, c.arguments)) << c.arguments;
    // Everything above was delivered before this activation, which still works.
    ASSERT_TRUE(portal->activate("dictation"));
    EXPECT_EQ(seen.events(1), std::vector{ShortcutEvent::Press});
    // Read only after the valid press has arrived, by which time the earlier signals have been
    // handled and their messages written.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[voxtera] Ignored the shortcut portal's signal Activated with arguments (s) (expected "
                       "(osta{sv}))"),
              std::string::npos)
        << log;
    // The two malformed ShortcutsChanged signals carried empty lists; had either been taken at its
    // word, the trigger would be gone.
    EXPECT_EQ(client->status().trigger, "CTRL+ALT+d");
}

TEST_F(PortalShortcutsTest, ReportsTheBindingTheDesktopChose) {
    struct Case {
        const char* name;
        std::optional<std::string> preferred;  // what the client asks for
        std::optional<std::string> chosen;     // what the desktop binds instead
        std::string reported;
        State state = State::Bound;  // a listed shortcut without a key is not bound
    };
    // For `chosen`, no value leaves the fake to bind what was asked for, while an empty string
    // lists the shortcut without a key. So the fourth and fifth rows both end Unbound, one because
    // nobody named a key and the other because the desktop withheld it.
    const Case cases[] = {
        {"as asked", "CTRL+ALT+d", std::nullopt, "CTRL+ALT+d"},
        {"another key", "CTRL+ALT+d", "Ctrl+Alt+Space", "Ctrl+Alt+Space"},
        {"nothing asked, the desktop picks", std::nullopt, "Super+D", "Super+D"},
        {"nothing asked, nothing bound", std::nullopt, std::nullopt, "", State::Unbound},
        {"asked, the key is another program's", "CTRL+ALT+d", "", "", State::Unbound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto portal = start_portal();
        // Must come before the client starts, since it binds without further prompting.
        portal->set_chosen_trigger(c.chosen);
        Observer seen;
        auto client = start_client(seen, client_options(c.preferred));
        // Accepts either outcome, so a wrong one fails at the comparison below at once instead of
        // after the full patience.
        const auto status = seen.wait_until(
            [](const GlobalShortcutsStatus& s) { return s.state == State::Bound || s.state == State::Unbound; });
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.trigger, c.reported);
        const auto r = portal->record();
        ASSERT_EQ(r.bound.size(), 1u);
        // Compares optionals: when nothing was asked, the request must carry no preferred trigger
        // at all, not an empty one.
        EXPECT_EQ(r.bound[0].preferred_trigger, c.preferred);
        client.reset();
    }
}

TEST_F(PortalShortcutsTest, PortalWithoutHostRegistryStillBinds) {
    FakePortalOptions options;
    // A missing registry is tolerated, whereas a registry call that never returns is a failure, as
    // the last case of `FailuresAreReportedAndNeverHang` shows.
    options.registry = false;
    auto portal = start_portal(options);
    Observer seen;
    auto client = start_client(seen, client_options());
    EXPECT_EQ(seen.wait_for(State::Bound).trigger, "CTRL+ALT+d");
    EXPECT_EQ(portal->record().count("GlobalShortcuts.BindShortcuts"), 1);
}

TEST_F(PortalShortcutsTest, FailuresAreReportedAndNeverHang) {
    struct Case {
        const char* name;
        std::string request;
        Answer answer;
        State state;
    };
    // Only an explicit refusal gives Refused; an error, a missing response and a call that never
    // returns all give Failed.
    const Case cases[] = {
        {"user declines the binding", "GlobalShortcuts.BindShortcuts", Answer::Refuse, State::Refused},
        {"binding fails", "GlobalShortcuts.BindShortcuts", Answer::Fail, State::Failed},
        {"binding never answered", "GlobalShortcuts.BindShortcuts", Answer::Silent, State::Failed},
        {"session refused", "GlobalShortcuts.CreateSession", Answer::Refuse, State::Refused},
        {"session never answered", "GlobalShortcuts.CreateSession", Answer::Silent, State::Failed},
        {"session call never returns", "GlobalShortcuts.CreateSession", Answer::Hang, State::Failed},
        {"registry call never returns", "Registry.Register", Answer::Hang, State::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto portal = start_portal();
        portal->set_answer(c.request, c.answer);
        Observer seen;
        auto options = client_options();
        // Four of the cases end only when a limit runs out. All three limits are shortened so that
        // whichever applies ends the step well within `kPatience`.
        options.call_limit = std::chrono::milliseconds(300);
        options.response_limit = std::chrono::milliseconds(300);
        options.consent_limit = std::chrono::milliseconds(300);
        auto client = start_client(seen, options);
        // Any status past Starting ends the wait, so an unexpected outcome shows up at once along
        // with its detail.
        const auto status = seen.wait_until([](const GlobalShortcutsStatus& s) { return s.state != State::Starting; });
        EXPECT_EQ(status.state, c.state) << status.detail;
        EXPECT_FALSE(status.detail.empty());
        client.reset();
    }
}

TEST_F(PortalShortcutsTest, NoPortalOrNoShortcutServiceIsUnavailable) {
    {
        // Nothing owns the portal's name on this bus yet. The scope ends this client before the
        // next block starts a portal, so it can't connect to that one.
        Observer seen;
        auto client = start_client(seen, client_options());
        const auto status = seen.wait_for(State::Unavailable);
        EXPECT_EQ(status.state, State::Unavailable) << status.detail;
    }
    {
        FakePortalOptions options;
        options.global_shortcuts = false;
        auto portal = start_portal(options);
        Observer seen;
        auto client = start_client(seen, client_options());
        const auto status = seen.wait_for(State::Unavailable);
        EXPECT_EQ(status.state, State::Unavailable) << status.detail;
    }
}

TEST_F(PortalShortcutsTest, WithoutDeactivationTheSecondActivationEndsTheHoldAndTapsToggleAfterwards) {
    auto portal = start_portal();
    // Stands for a desktop that reports a key going down but never up.
    portal->set_sends_deactivated(false);
    Observer seen;
    auto client = start_client(seen, client_options());
    seen.wait_for(State::Bound);

    ASSERT_TRUE(portal->activate("dictation"));
    // False says that the fake sent no signal, so the client learns of the release only from the
    // next activation.
    EXPECT_FALSE(portal->deactivate("dictation"));
    ASSERT_TRUE(portal->activate("dictation"));
    EXPECT_EQ(seen.events(2), (std::vector{ShortcutEvent::Press, ShortcutEvent::Release}));
    // The mode change is a separate report from the Release event and may come after it, hence the
    // wait.
    EXPECT_TRUE(seen.wait_until([](const GlobalShortcutsStatus& s) { return s.toggle_only; }).toggle_only);
    // From here each activation is a Toggle of its own. The four activations thus give Press,
    // Release, Toggle, Toggle: the client can't tell a hold from a tap, so it stops pretending to.
    ASSERT_TRUE(portal->activate("dictation"));
    ASSERT_TRUE(portal->activate("dictation"));
    EXPECT_EQ(seen.events(4), (std::vector{ShortcutEvent::Press, ShortcutEvent::Release, ShortcutEvent::Toggle,
                                           ShortcutEvent::Toggle}));
    EXPECT_TRUE(client->status().toggle_only);
}

TEST_F(PortalShortcutsTest, PortalRestartReleasesAHeldShortcutAndSetsTheSessionUpAgain) {
    auto portal = start_portal();
    Observer seen;
    auto client = start_client(seen, client_options());
    seen.wait_for(State::Bound);
    ASSERT_TRUE(portal->activate("dictation"));
    EXPECT_EQ(seen.events(1), std::vector{ShortcutEvent::Press});

    portal->restart();
    // The held shortcut is released when the portal goes, then everything is set up again with
    // the new owner: registered first again, a new session, bound again.
    EXPECT_EQ(seen.events(2), (std::vector{ShortcutEvent::Press, ShortcutEvent::Release}));
    // The first Bound is still in the history, so waiting for one would return before the restart
    // had been dealt with.
    EXPECT_EQ(seen.wait_for(State::Bound, 2).state, State::Bound);
    const auto r = portal->record();
    // The fake's record spans the restart, so these totals cover both lives of the portal: one
    // registration and one session for each.
    EXPECT_EQ(r.starts, 2);
    EXPECT_EQ(r.registered_app_ids.size(), 2u);
    EXPECT_EQ(r.count("GlobalShortcuts.CreateSession"), 2);

    // Starts again with Press, which shows that the hold broken off by the restart left nothing
    // behind.
    ASSERT_TRUE(portal->activate("dictation"));
    ASSERT_TRUE(portal->deactivate("dictation"));
    EXPECT_EQ(seen.events(4), (std::vector{ShortcutEvent::Press, ShortcutEvent::Release, ShortcutEvent::Press,
                                           ShortcutEvent::Release}));
}

TEST_F(PortalShortcutsTest, PortalGoneReportsUnavailableAndComingBackBindsAgain) {
    auto portal = start_portal();
    Observer seen;
    auto client = start_client(seen, client_options());
    seen.wait_for(State::Bound);
    portal->go_away();
    EXPECT_EQ(seen.wait_for(State::Unavailable).state, State::Unavailable);
    portal->come_back();
    // The client reconnects by itself; nothing in the test prompts it after the portal returns.
    EXPECT_EQ(seen.wait_for(State::Bound, 2).trigger, "CTRL+ALT+d");
}

TEST_F(PortalShortcutsTest, ADesktopThatKeepsBindingsIsNotAskedAgainAtTheNextStart) {
    FakePortalOptions options;
    options.keeps_bindings = true;
    auto portal = start_portal(options);
    portal->set_chosen_trigger("Ctrl+Alt+D");
    // Each pass destroys its client at the end of the body, while the portal lives on with the
    // binding. The second client still needs a session of its own but finds the shortcut already
    // bound, so two sessions go with one bind and one dialog.
    for (int run = 0; run < 2; ++run) {
        Observer seen;
        auto client = start_client(seen, client_options());
        EXPECT_EQ(seen.wait_for(State::Bound).trigger, "Ctrl+Alt+D");
    }
    const auto r = portal->record();
    EXPECT_EQ(r.count("GlobalShortcuts.CreateSession"), 2);
    EXPECT_EQ(r.count("GlobalShortcuts.BindShortcuts"), 1);
    EXPECT_EQ(r.consent_dialogs, 1);
}

TEST_F(PortalShortcutsTest, TheDesktopChangingTheBindingIsReported) {
    auto portal = start_portal();
    Observer seen;
    auto client = start_client(seen, client_options());
    seen.wait_for(State::Bound);
    ASSERT_TRUE(portal->change_trigger("dictation", "Super+Space"));
    EXPECT_EQ(seen.wait_until([](const GlobalShortcutsStatus& s) { return s.trigger == "Super+Space"; }).trigger,
              "Super+Space");
    // The user takes the key off the shortcut in the desktop's settings, then gives it one again.
    ASSERT_TRUE(portal->change_trigger("dictation", ""));
    // No Unbound came earlier in this test, so the first one is the answer to the cleared key.
    EXPECT_EQ(seen.wait_for(State::Unbound).trigger, "");
    ASSERT_TRUE(portal->change_trigger("dictation", "Ctrl+Alt+K"));
    // Waits for the new trigger rather than for Bound, which the history already holds from the
    // start and from the first change.
    const auto back = seen.wait_until([](const GlobalShortcutsStatus& s) { return s.trigger == "Ctrl+Alt+K"; });
    EXPECT_EQ(back.state, State::Bound);
    EXPECT_EQ(back.trigger, "Ctrl+Alt+K");
}

TEST_F(PortalShortcutsTest, RebindingOpensANewSessionWithTheNewPreference) {
    auto portal = start_portal();
    Observer seen;
    auto client = start_client(seen, client_options());
    // Rebinding starts from a live session, so the counts below show the old one being replaced.
    seen.wait_for(State::Bound);
    client->rebind("CTRL+SHIFT+k");
    EXPECT_EQ(seen.wait_until([](const GlobalShortcutsStatus& s) { return s.trigger == "CTRL+SHIFT+k"; }).trigger,
              "CTRL+SHIFT+k");
    const auto r = portal->record();
    EXPECT_EQ(r.count("GlobalShortcuts.CreateSession"), 2);
    // Two sessions were created: the old one is closed and only the new one stays open.
    EXPECT_EQ(r.sessions_closed, 1);
    EXPECT_EQ(r.sessions_open, 1);
    EXPECT_EQ(r.count("Registry.Register"), 1) << "once per connection";
    // Only the new session's shortcut reports.
    ASSERT_TRUE(portal->activate("dictation"));
    ASSERT_TRUE(portal->deactivate("dictation"));
    // One press and one release for one tap; an old session still listened to could add events of
    // its own.
    EXPECT_EQ(seen.events(2), (std::vector{ShortcutEvent::Press, ShortcutEvent::Release}));
}

TEST_F(PortalShortcutsTest, TheDesktopClosingTheSessionReleasesAHeldShortcut) {
    auto portal = start_portal();
    Observer seen;
    auto client = start_client(seen, client_options());
    seen.wait_for(State::Bound);
    ASSERT_TRUE(portal->activate("dictation"));
    EXPECT_EQ(seen.events(1), std::vector{ShortcutEvent::Press});
    // The portal itself stays up and sends no deactivation, so the client must end the hold on its
    // own account.
    portal->close_sessions();
    EXPECT_EQ(seen.events(2), (std::vector{ShortcutEvent::Press, ShortcutEvent::Release}));
    // Failed rather than Unavailable, which is what a portal leaving the bus gives.
    EXPECT_EQ(seen.wait_for(State::Failed).state, State::Failed);
}

}  // namespace
}  // namespace voxtera::portal
