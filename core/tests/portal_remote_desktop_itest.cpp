// The paste keystroke through the remote-desktop portal, against the fake portal on a bus of the
// test's own.

#include <gtest/gtest.h>

#include <voxtera/portal/fake_portal.hpp>
#include <voxtera/portal/remote_desktop.hpp>

#include "fake_paste.hpp"
#include "temp_dir.hpp"

#include <glib.h>

#include <condition_variable>
#include <functional>
#include <optional>
#include <fstream>
#include <mutex>
#include <thread>
#include <sys/stat.h>

#include <gio/gio.h>

namespace voxtera::portal {
namespace {

using testing::Answer;
using testing::FakePortal;
using testing::FakePortalOptions;
using testing::FakePortalRecord;
using testing::KeyEvent;
using testing::PrivateBus;
using State = RemoteDesktopStatus::State;

// A bound on waiting for what must happen; never reached when things work.
constexpr std::chrono::seconds kPatience{20};

class Statuses {
public:
    void add(const RemoteDesktopStatus& s) {
        std::lock_guard lock(mutex_);
        seen_.push_back(s);
        changed_.notify_all();
    }
    // Waits for the `n`-th status that is not Starting and gives it.
    RemoteDesktopStatus settled(int n = 1) {
        std::unique_lock lock(mutex_);
        auto settled_count = [&] {
            int k = 0;
            for (const auto& s : seen_) k += s.state != State::Starting ? 1 : 0;
            return k;
        };
        changed_.wait_for(lock, kPatience, [&] { return settled_count() >= n; });
        int k = 0;
        for (const auto& s : seen_) {
            if (s.state != State::Starting && ++k == n) return s;
        }
        return {};
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RemoteDesktopStatus> seen_;
};

std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// A portal backend's name on the test's bus, owned by a connection of its own: dropped and owned
// again by a new connection, as a restarted backend does.
class BackendName {
public:
    BackendName(std::string address, std::string name) : address_(std::move(address)), name_(std::move(name)) {
        own();
    }
    ~BackendName() { drop(); }
    void restart() {
        drop();
        own();
    }

private:
    void own() {
        connection_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        ASSERT_NE(connection_, nullptr);
        GVariant* r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        ASSERT_NE(r, nullptr);
        g_variant_unref(r);
    }
    void drop() {
        if (connection_ == nullptr) return;
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
    }
    std::string address_;
    std::string name_;
    GDBusConnection* connection_ = nullptr;
};

const std::vector<KeyEvent> kCtrlV = {{kKeysymControlLeft, 1}, {kKeysymV, 1}, {kKeysymV, 0}, {kKeysymControlLeft, 0}};

class PortalRemoteDesktopTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(bus_.address().empty()) << bus_.error(); }

    std::unique_ptr<FakePortal> start_portal(FakePortalOptions options = {}) {
        options.bus_address = bus_.address();
        auto portal = std::make_unique<FakePortal>(options);
        EXPECT_EQ(portal->error(), "");
        return portal;
    }
    RemoteDesktopOptions session_options() {
        RemoteDesktopOptions o;
        o.app_id = "com.quorvandel.voxtera";
        o.token_file = token_file();
        o.bus_address = bus_.address();
        return o;
    }
    std::shared_ptr<RemoteDesktopSession> open_session(Statuses& seen, RemoteDesktopOptions options) {
        return std::make_shared<RemoteDesktopSession>(std::move(options),
                                                      [&seen](const RemoteDesktopStatus& s) { seen.add(s); });
    }
    std::filesystem::path token_file() const { return dir_.path() / "voxtera" / "remote-desktop-token"; }

    PrivateBus bus_;
    testutil::TempDir dir_;
};

TEST_F(PortalRemoteDesktopTest, OpensAKeyboardSessionAtOnceAndPastesWithExactlyCtrlV) {
    auto portal = start_portal();
    Statuses seen;
    auto session = open_session(seen, session_options());
    // Opened before any paste: the consent is asked at start-up.
    const auto ready = seen.settled();
    EXPECT_EQ(ready.state, State::Ready) << ready.detail;
    EXPECT_TRUE(ready.remembered);

    FakePortalRecord r = portal->record();
    EXPECT_TRUE(r.keys.empty());
    ASSERT_GE(r.calls.size(), 4u);
    EXPECT_EQ(r.calls[0], "Registry.Register");
    EXPECT_EQ(r.count("RemoteDesktop.CreateSession"), 1);
    EXPECT_EQ(r.count("RemoteDesktop.Start"), 1);
    ASSERT_EQ(r.device_selections.size(), 1u);
    EXPECT_EQ(r.device_selections[0].types, 1u) << "keyboard only";
    EXPECT_EQ(r.device_selections[0].persist_mode, 2u);
    EXPECT_EQ(r.device_selections[0].restore_token, std::nullopt);
    ASSERT_EQ(r.tokens_issued.size(), 1u);
    EXPECT_EQ(file_text(token_file()), r.tokens_issued[0]);
    EXPECT_EQ(mode_of(token_file()), 0600);

    // A whole paste: the clipboard is another backend's, the keystroke the portal's.
    auto clipboard = std::make_shared<testutil::FakePasteBackend>();
    clipboard->set_text("before");
    auto scheduler = std::make_shared<testutil::FakeScheduler>();
    paste::Paster paster(std::make_shared<PortalKeysBackend>(clipboard, session), scheduler,
                         [](std::chrono::milliseconds) {});
    auto pasted = paster.paste_text("olá mundo");
    ASSERT_TRUE(pasted) << pasted.error();
    EXPECT_EQ(portal->record().keys, kCtrlV);
    EXPECT_EQ(clipboard->text(), "olá mundo");
    scheduler->run_all();
    EXPECT_EQ(clipboard->text(), "before");
}

TEST_F(PortalRemoteDesktopTest, TheStoredConsentIsGivenBackAndRefreshedAtEachStart) {
    struct Case {
        const char* name;
        bool portal_honours_token;
        int dialogs_after_second_start;
    };
    const Case cases[] = {
        {"token accepted: no second dialog", true, 1},
        {"token rejected: asked again", false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(token_file());
        auto portal = start_portal();
        portal->set_accepts_restore_tokens(c.portal_honours_token);
        std::string first;
        {
            Statuses seen;
            auto session = open_session(seen, session_options());
            ASSERT_EQ(seen.settled().state, State::Ready);
            first = file_text(token_file());
        }
        // An old file a user opened up is kept private again.
        ::chmod(token_file().c_str(), 0644);
        Statuses seen;
        auto session = open_session(seen, session_options());
        ASSERT_EQ(seen.settled().state, State::Ready);
        const FakePortalRecord r = portal->record();
        ASSERT_EQ(r.device_selections.size(), 2u);
        EXPECT_EQ(r.device_selections[1].restore_token, first);
        EXPECT_EQ(r.consent_dialogs, c.dialogs_after_second_start);
        ASSERT_EQ(r.tokens_issued.size(), 2u);
        EXPECT_EQ(file_text(token_file()), r.tokens_issued[1]) << "replaced after each start";
        EXPECT_NE(r.tokens_issued[1], first);
        EXPECT_EQ(mode_of(token_file()), 0600);
    }
}

// Whatever lies where the token is kept, the session opens at once: only a regular file of a few
// KiB is read (a FIFO there used to hold the session, and the quit that waits for it, forever),
// and what is not a token is not given to the portal.
TEST_F(PortalRemoteDesktopTest, OnlyASmallRegularFileIsReadAsTheStoredToken) {
    std::filesystem::create_directories(token_file().parent_path());
    const std::filesystem::path elsewhere = dir_.path() / "elsewhere";
    std::ofstream(elsewhere) << "token-by-link\n";
    struct Case {
        const char* name;
        std::function<void()> place;
        std::optional<std::string> given;  // the token the portal is given back
    };
    const Case cases[] = {
        {"a regular file", [&] { std::ofstream(token_file()) << "stored-token\n"; }, "stored-token"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(token_file().c_str(), 0600), 0); }, std::nullopt},
        {"a folder", [&] { std::filesystem::create_directory(token_file()); }, std::nullopt},
        {"a symbolic link", [&] { std::filesystem::create_symlink(elsewhere, token_file()); }, std::nullopt},
        {"a file of 1 MiB", [&] { std::ofstream(token_file()) << std::string(1 << 20, 'a'); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(token_file());
        c.place();
        auto portal = start_portal();
        Statuses seen;
        auto session = open_session(seen, session_options());
        EXPECT_EQ(seen.settled().state, State::Ready);
        const FakePortalRecord r = portal->record();
        ASSERT_EQ(r.device_selections.size(), 1u);
        EXPECT_EQ(r.device_selections[0].restore_token, c.given);
        session.reset();  // ends at once
    }
}

// A bus that cannot be reached: the session says so, and tears down nothing it never made (no
// GLib complaints).
TEST_F(PortalRemoteDesktopTest, ABusThatCannotBeReachedIsUnavailable) {
    int complaints = 0;
    const auto count = [](const gchar*, GLogLevelFlags, const gchar*, gpointer data) { ++*static_cast<int*>(data); };
    std::vector<guint> handlers;
    for (const char* domain : {"GLib", "GLib-GObject", "GLib-GIO"}) {
        handlers.push_back(g_log_set_handler(
            domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), count, &complaints));
    }
    RemoteDesktopOptions options = session_options();
    options.bus_address = "unix:path=" + (dir_.path() / "no-bus-here").string();
    {
        Statuses seen;
        auto session = open_session(seen, options);
        const auto status = seen.settled();
        EXPECT_EQ(status.state, State::Unavailable);
        EXPECT_NE(status.detail.find("cannot connect to the session bus"), std::string::npos) << status.detail;
    }
    const char* domains[] = {"GLib", "GLib-GObject", "GLib-GIO"};
    for (std::size_t i = 0; i < handlers.size(); ++i) g_log_remove_handler(domains[i], handlers[i]);
    EXPECT_EQ(complaints, 0);
}

TEST_F(PortalRemoteDesktopTest, AVersionOnePortalIsNotAskedToRemember) {
    FakePortalOptions options;
    options.remote_desktop_version = 1;
    auto portal = start_portal(options);
    Statuses seen;
    auto session = open_session(seen, session_options());
    const auto ready = seen.settled();
    EXPECT_EQ(ready.state, State::Ready);
    EXPECT_FALSE(ready.remembered);
    const FakePortalRecord r = portal->record();
    ASSERT_EQ(r.device_selections.size(), 1u);
    EXPECT_EQ(r.device_selections[0].persist_mode, std::nullopt);
    EXPECT_EQ(r.device_selections[0].restore_token, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(token_file()));
    ASSERT_TRUE(session->send_keysym(kKeysymV, true));
    ASSERT_TRUE(session->send_keysym(kKeysymV, false));
    EXPECT_EQ(portal->record().keys, (std::vector<KeyEvent>{{kKeysymV, 1}, {kKeysymV, 0}}));
}

TEST_F(PortalRemoteDesktopTest, WithoutConsentThePasteFailsAtOnceSendsNothingAndLeavesTheText) {
    struct Case {
        const char* name;
        std::string request;
        Answer answer;
        State state;
    };
    const Case cases[] = {
        {"user declines", "RemoteDesktop.Start", Answer::Refuse, State::Refused},
        {"start fails", "RemoteDesktop.Start", Answer::Fail, State::Failed},
        // The request is withdrawn: the user asks anew.
        {"dialog never answered", "RemoteDesktop.Start", Answer::Silent, State::Expired},
        {"start never returns", "RemoteDesktop.Start", Answer::Hang, State::Failed},
        {"session refused", "RemoteDesktop.CreateSession", Answer::Refuse, State::Refused},
        {"device selection fails", "RemoteDesktop.SelectDevices", Answer::Fail, State::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto portal = start_portal();
        portal->set_answer(c.request, c.answer);
        Statuses seen;
        auto options = session_options();
        options.call_limit = options.response_limit = options.consent_limit = std::chrono::milliseconds(300);
        auto session = open_session(seen, options);
        const auto status = seen.settled();
        EXPECT_EQ(status.state, c.state) << status.detail;

        auto clipboard = std::make_shared<testutil::FakePasteBackend>();
        clipboard->set_text("before");
        auto scheduler = std::make_shared<testutil::FakeScheduler>();
        paste::Paster paster(std::make_shared<PortalKeysBackend>(clipboard, session), scheduler,
                             [](std::chrono::milliseconds) {});
        auto pasted = paster.paste_text("texto");
        ASSERT_FALSE(pasted);
        EXPECT_NE(pasted.error().find("remote-desktop portal session"), std::string::npos) << pasted.error();
        EXPECT_TRUE(portal->record().keys.empty());
        EXPECT_FALSE(session->send_keysym(kKeysymV, true));
        // The dictated text stays for the user to paste by hand; nothing puts the old one back.
        EXPECT_EQ(clipboard->text(), "texto");
        EXPECT_EQ(scheduler->pending(), 0u);
    }
}

// The keystroke cannot be sent because the portal is missing or went away: the paste fails at
// once, with the dictated text left on the clipboard.
TEST_F(PortalRemoteDesktopTest, WithoutThePortalTheTextStaysOnTheClipboard) {
    struct Case {
        const char* name;
        bool portal_at_start;  // else none at all; with one, it goes away and is not back yet
    };
    const Case cases[] = {
        {"no portal at all", false},
        {"portal gone and not back", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FakePortal> portal;
        if (c.portal_at_start) portal = start_portal();
        Statuses seen;
        auto session = open_session(seen, session_options());
        if (c.portal_at_start) {
            ASSERT_EQ(seen.settled().state, State::Ready);
            portal->go_away();
            EXPECT_EQ(seen.settled(2).state, State::Unavailable);
        } else {
            EXPECT_EQ(seen.settled().state, State::Unavailable);
        }
        auto clipboard = std::make_shared<testutil::FakePasteBackend>();
        clipboard->set_text("before");
        auto scheduler = std::make_shared<testutil::FakeScheduler>();
        paste::Paster paster(std::make_shared<PortalKeysBackend>(clipboard, session), scheduler,
                             [](std::chrono::milliseconds) {});
        auto pasted = paster.paste_text("ditado");
        ASSERT_FALSE(pasted);
        EXPECT_NE(pasted.error().find("no remote-desktop portal"), std::string::npos) << pasted.error();
        EXPECT_EQ(clipboard->text(), "ditado");
        EXPECT_EQ(scheduler->pending(), 0u);
        if (portal) {
            EXPECT_TRUE(portal->record().keys.empty());
        }
    }
}

// A portal that stops answering in the middle of the keystroke holds the paste for a bounded
// time only; the Ctrl that went down is released, and the text stays on the clipboard.
TEST_F(PortalRemoteDesktopTest, APortalThatStopsAnsweringHoldsThePasteForABoundedTime) {
    auto portal = start_portal();
    Statuses seen;
    auto options = session_options();
    options.key_limit = std::chrono::milliseconds(300);
    auto session = open_session(seen, options);
    ASSERT_EQ(seen.settled().state, State::Ready);
    portal->set_answer("RemoteDesktop.NotifyKeyboardKeysym", Answer::Hang);

    auto clipboard = std::make_shared<testutil::FakePasteBackend>();
    clipboard->set_text("before");
    paste::Paster paster(std::make_shared<PortalKeysBackend>(clipboard, session),
                         std::make_shared<testutil::FakeScheduler>(), [](std::chrono::milliseconds) {});
    auto pasted = paster.paste_text("ditado");
    ASSERT_FALSE(pasted);
    EXPECT_EQ(pasted.error(), "Failed to create keydown event");
    EXPECT_EQ(clipboard->text(), "ditado");
    // Ctrl pressed (not answered): nothing more is pressed, and nothing left to release.
    EXPECT_EQ(portal->record().count("RemoteDesktop.NotifyKeyboardKeysym"), 1);
}

TEST_F(PortalRemoteDesktopTest, NoPortalOrNoRemoteDesktopIsUnavailable) {
    {
        Statuses seen;
        auto session = open_session(seen, session_options());
        EXPECT_EQ(seen.settled().state, State::Unavailable);
    }
    FakePortalOptions options;
    options.remote_desktop = false;
    auto portal = start_portal(options);
    Statuses seen;
    auto session = open_session(seen, session_options());
    EXPECT_EQ(seen.settled().state, State::Unavailable);
}

TEST_F(PortalRemoteDesktopTest, AskingAgainAfterARefusalOpensANewSession) {
    auto portal = start_portal();
    portal->set_answer("RemoteDesktop.Start", Answer::Refuse);
    Statuses seen;
    auto session = open_session(seen, session_options());
    ASSERT_EQ(seen.settled().state, State::Refused);
    portal->set_answer("RemoteDesktop.Start", Answer::Grant);
    session->request_consent();
    EXPECT_EQ(seen.settled(2).state, State::Ready);
    EXPECT_TRUE(session->send_keysym(kKeysymControlLeft, true));
    EXPECT_TRUE(session->send_keysym(kKeysymControlLeft, false));
    EXPECT_EQ(portal->record().count("RemoteDesktop.CreateSession"), 2);
}

TEST_F(PortalRemoteDesktopTest, PortalRestartOpensTheSessionAgainWithTheStoredConsent) {
    auto portal = start_portal();
    Statuses seen;
    auto session = open_session(seen, session_options());
    ASSERT_EQ(seen.settled().state, State::Ready);
    portal->restart();
    EXPECT_EQ(seen.settled(2).state, State::Unavailable);
    EXPECT_EQ(seen.settled(3).state, State::Ready);
    const FakePortalRecord r = portal->record();
    EXPECT_EQ(r.count("Registry.Register"), 2) << "registered again with the new owner";
    EXPECT_EQ(r.count("RemoteDesktop.CreateSession"), 2);
    EXPECT_EQ(r.consent_dialogs, 1) << "the stored token stood for the consent";
    ASSERT_TRUE(session->send_keysym(kKeysymV, true));
    EXPECT_EQ(portal->record().keys.size(), 1u);
}


// A session that ends under the application — its portal backend restarts (the portal's session
// then looks alive but every key sent to it is lost), or the desktop closes it — is opened anew;
// until then a paste fails at once (leaving the text on the clipboard). Another backend's restart
// is no end of ours.
TEST_F(PortalRemoteDesktopTest, ASessionThatEndsUnderUsIsOpenedAnew) {
    constexpr const char* kGnome = "org.freedesktop.impl.portal.desktop.gnome";
    struct Case {
        const char* name;
        bool backend_restarts;  // else the desktop closes the session
    };
    for (const Case& c : {Case{"the backend restarts", true}, Case{"the desktop closes the session", false}}) {
        SCOPED_TRACE(c.name);
        auto portal = start_portal();
        BackendName backend(bus_.address(), kGnome);
        Statuses seen;
        auto options = session_options();
        options.backend_names = {kGnome};
        auto session = open_session(seen, options);
        ASSERT_EQ(seen.settled().state, State::Ready);

        BackendName other(bus_.address(), "org.freedesktop.impl.portal.desktop.gtk");
        other.restart();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(portal->record().count("RemoteDesktop.CreateSession"), 1) << "another backend's restart";

        if (c.backend_restarts) {
            backend.restart();
        } else {
            portal->close_sessions();
        }
        ASSERT_TRUE(portal->wait_until([](const FakePortalRecord& r) { return r.count("RemoteDesktop.Start") == 2; }));
        EXPECT_EQ(seen.settled(2).state, State::Ready);
        const FakePortalRecord r = portal->record();
        EXPECT_EQ(r.count("RemoteDesktop.CreateSession"), 2);
        // The dead session is let go of at the frontend.
        if (c.backend_restarts) {
            EXPECT_EQ(r.sessions_closed, 1);
        }
        ASSERT_TRUE(session->send_keysym(kKeysymV, true));
        ASSERT_TRUE(session->send_keysym(kKeysymV, false));
        std::filesystem::remove(token_file());
    }
}

// A desktop that closes every new session at once is not asked again and again.
TEST_F(PortalRemoteDesktopTest, ADesktopThatKeepsClosingTheSessionIsNotAskedForever) {
    auto portal = start_portal();
    Statuses seen;
    auto session = open_session(seen, session_options());
    ASSERT_EQ(seen.settled().state, State::Ready);
    for (int i = 2; i <= 4; ++i) {
        ASSERT_TRUE(portal->wait_until([&](const FakePortalRecord& r) { return r.count("RemoteDesktop.Start") == i - 1; }));
        ASSERT_EQ(seen.settled(i - 1).state, State::Ready);
        portal->close_sessions();
        if (i < 4) {
            EXPECT_EQ(seen.settled(i).state, State::Ready) << i;
        }
    }
    EXPECT_EQ(seen.settled(4).state, State::Failed);
    EXPECT_EQ(portal->record().count("RemoteDesktop.Start"), 3);
}

// The desktop's dialog left unanswered: the request is withdrawn and the state says expired;
// asking again opens a new request.
TEST_F(PortalRemoteDesktopTest, AnUnansweredConsentExpiresAndCanBeAskedAgain) {
    auto portal = start_portal();
    portal->set_answer("RemoteDesktop.Start", Answer::Silent);
    Statuses seen;
    auto options = session_options();
    options.consent_limit = std::chrono::milliseconds(500);
    auto session = open_session(seen, options);
    EXPECT_EQ(seen.settled().state, State::Expired);
    EXPECT_FALSE(session->send_keysym(kKeysymV, true));
    portal->set_answer("RemoteDesktop.Start", Answer::Grant);
    session->request_consent();
    EXPECT_EQ(seen.settled(2).state, State::Ready);
    EXPECT_EQ(portal->record().count("RemoteDesktop.Start"), 2);
}

}  // namespace
}  // namespace voxtera::portal
