#include "voxtera/desktop_session.hpp"
#include "voxtera/paste.hpp"
#include "voxtera/paste/switching.hpp"

#include <gtest/gtest.h>

#include "fake_paste.hpp"

#include <chrono>
#include <string>
#include <thread>

using namespace voxtera;
using namespace voxtera::desktop_session;

namespace {

// The capabilities of a Wayland session whose compositor could not be reached and that has no
// Xwayland: nothing to paste or keep the clipboard with.
Routes nothing_reachable() {
    Capabilities caps;
    caps.wayland_error = "cannot connect to wayland-0";
    return choose_routes(SessionKind::Wayland, caps);
}

TEST(PasteRoutes, WithoutAWayEveryUseFailsWithTheRoutesReason) {
    const Routes routes = nothing_reachable();
    ASSERT_EQ(routes.paste.kind, PasteRoute::None);
    ASSERT_EQ(routes.clipboard.kind, ClipboardRoute::None);
    auto backend = paste::backend_for_routes(routes);

    auto keys = backend->open_key_sender();
    ASSERT_FALSE(keys);
    EXPECT_NE(keys.error().find("no way to send keys"), std::string::npos) << keys.error();
    EXPECT_NE(keys.error().find("cannot connect to wayland-0"), std::string::npos) << keys.error();
    auto clipboard = backend->open_clipboard();
    ASSERT_FALSE(clipboard);
    EXPECT_NE(clipboard.error().find("no clipboard"), std::string::npos) << clipboard.error();
    // Nothing is owned, so there is nothing to hand over.
    EXPECT_TRUE(backend->hand_over_clipboard(std::chrono::milliseconds(10)));

    // The paste reports it as a clipboard failure and leaves everything alone.
    paste::Paster paster(backend, paste::thread_scheduler(), [](std::chrono::milliseconds) {});
    auto pasted = paster.paste_text("olá");
    ASSERT_FALSE(pasted);
    EXPECT_EQ(pasted.error().rfind("Failed to access clipboard: no clipboard: ", 0), 0u) << pasted.error();
}

TEST(PasteRoutes, ThePortalRouteTakesItsKeysFromTheGivenBackend) {
    Capabilities caps;  // a desktop without a virtual keyboard whose portal sends keys
    caps.wayland_reached = true;
    caps.seat = 1;
    caps.xwayland = true;
    caps.portal_remote_desktop = 1;
    const Routes routes = choose_routes(SessionKind::Wayland, caps);
    ASSERT_EQ(routes.paste.kind, PasteRoute::PortalKeys);

    // Without the session, the keys fail with the route's reason.
    auto alone = paste::backend_for_routes(routes)->open_key_sender();
    ASSERT_FALSE(alone);
    EXPECT_NE(alone.error().find("no remote-desktop session"), std::string::npos) << alone.error();

    auto portal_keys = std::make_shared<testutil::FakePasteBackend>();
    auto backend = paste::backend_for_routes(routes, portal_keys);
    EXPECT_EQ(backend->key_sender_name(), portal_keys->key_sender_name());
    auto keys = backend->open_key_sender();
    ASSERT_TRUE(keys) << keys.error();
    ASSERT_TRUE((*keys)->prepare());
    ASSERT_TRUE((*keys)->press(paste::Key::Control));
    EXPECT_EQ(portal_keys->key_log(), (std::vector<std::string>{"prepare", "down Control"}));
}

TEST(PasteRoutes, TheKeystrokeTakesThePasteRoutesKeySender) {
    struct Case {
        PasteRoute route;
        std::string sender;  // as named in "Failed to create {name}: {cause}"
    };
    const Case cases[] = {
        {PasteRoute::X11Keys, "XTest input simulator"},
        {PasteRoute::VirtualKeyboard, "Wayland virtual keyboard"},
        {PasteRoute::PortalKeys, "input simulator"},  // without its session
        {PasteRoute::None, "input simulator"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name(c.route)));
        Routes routes;
        routes.paste.kind = c.route;
        routes.clipboard.kind = ClipboardRoute::X11Selections;
        EXPECT_EQ(paste::backend_for_routes(routes)->key_sender_name(), c.sender);
    }
}

// What the paste does with the user's clipboard, chosen per route: X11 and wlroots desktops keep
// saving, restoring and putting the content back after a failed keystroke; the portal's keys
// leave the dictated text when they cannot be sent; unbridged X11 selections are neither saved
// nor put back.
TEST(PasteRoutes, WhatHappensToTheClipboardFollowsTheRoutes) {
    struct Case {
        const char* what;
        SessionKind session;
        Capabilities caps;
        bool saves;
        bool keeps_text;
    };
    Capabilities wlroots;
    wlroots.wayland_reached = true;
    wlroots.seat = 1;
    wlroots.virtual_keyboard = 1;
    wlroots.wlr_data_control = 2;
    wlroots.xwayland = true;
    Capabilities gnome;
    gnome.wayland_reached = true;
    gnome.seat = 1;
    gnome.gtk_shell = 5;
    gnome.xwayland = true;
    gnome.portal_remote_desktop = 2;
    Capabilities kde = wlroots;
    kde.virtual_keyboard = 0;
    kde.portal_remote_desktop = 1;
    kde.portal_global_shortcuts = 1;
    Capabilities unbridged = gnome;
    unbridged.gtk_shell = 0;
    Capabilities xwayland_only = unbridged;
    xwayland_only.portal_remote_desktop = 0;
    const Case cases[] = {
        {"x11", SessionKind::X11, {}, true, false},
        {"wlroots", SessionKind::Wayland, wlroots, true, false},
        {"gnome", SessionKind::Wayland, gnome, true, true},
        {"kde", SessionKind::Wayland, kde, true, true},
        {"portal keys, unbridged selections", SessionKind::Wayland, unbridged, false, true},
        {"xwayland only", SessionKind::Wayland, xwayland_only, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Routes routes = choose_routes(c.session, c.caps);
        auto backend = paste::backend_for_routes(routes);
        EXPECT_EQ(backend->saves_clipboard(), c.saves);
        EXPECT_EQ(backend->keeps_text_when_keys_fail(), c.keeps_text);
        // The portal's backend, when given, decides what a failed keystroke leaves.
        if (routes.paste.kind == PasteRoute::PortalKeys) {
            auto portal_keys = std::make_shared<testutil::FakePasteBackend>();
            portal_keys->set_keeps_text_when_keys_fail(true);
            auto with_portal = paste::backend_for_routes(routes, portal_keys);
            EXPECT_TRUE(with_portal->keeps_text_when_keys_fail());
            EXPECT_EQ(with_portal->saves_clipboard(), c.saves);
        }
    }
}

}  // namespace

namespace {

// A paste made while the key route waits for a portal still starting: it waits for the route,
// within a bound, and pastes with the route chosen meanwhile; past the bound the keystroke fails
// with the pending route's reason and the dictated text stays on the clipboard.
TEST(PasteRoutes, APendingKeyRouteIsWaitedForWithinABound) {
    Capabilities caps;
    caps.wayland_reached = true;
    caps.seat = 8;
    caps.gtk_shell = 5;
    caps.xwayland = true;
    caps.portal_pending = true;
    const Routes pending = choose_routes(SessionKind::Wayland, caps);
    ASSERT_TRUE(pending.paste.pending);

    struct Case {
        const char* what;
        bool decided;  // the route is chosen while the paste waits
    };
    for (const Case& c : {Case{"the portal answers in time", true}, Case{"the portal does not answer", false}}) {
        SCOPED_TRACE(c.what);
        // The pending route's keys fail with its reason and leave the text.
        auto pending_keys = paste::backend_for_routes(pending)->open_key_sender();
        ASSERT_FALSE(pending_keys);
        EXPECT_EQ(pending_keys.error(), "the desktop portal has not started yet");
        EXPECT_TRUE(paste::backend_for_routes(pending)->keeps_text_when_keys_fail());

        auto clipboard = std::make_shared<testutil::FakePasteBackend>();
        clipboard->set_text("before");
        // The same on our clipboard.
        auto pending_backend = std::make_shared<testutil::FakePasteBackend>();
        pending_backend->set_text("before");
        pending_backend->fail_keys_at(testutil::FakePasteBackend::Step::Open, pending_keys.error());
        pending_backend->set_keeps_text_when_keys_fail(true);
        auto waiting = std::make_shared<paste::SwitchingBackend>(clipboard, std::chrono::milliseconds(300));
        waiting->set(pending_backend, true);
        std::jthread decider;
        if (c.decided) {
            decider = std::jthread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                waiting->set(clipboard, false);
            });
        }
        auto scheduler = std::make_shared<testutil::FakeScheduler>();
        paste::Paster paster(waiting, scheduler, [](std::chrono::milliseconds) {});
        auto pasted = paster.paste_text("ditado");
        if (c.decided) {
            EXPECT_TRUE(pasted) << pasted.error();
        } else {
            ASSERT_FALSE(pasted);
            EXPECT_NE(pasted.error().find("the desktop portal has not started yet"), std::string::npos)
                << pasted.error();
            EXPECT_EQ(pending_backend->text(), "ditado");
            EXPECT_EQ(scheduler->pending(), 0u);
        }
    }
}

}  // namespace
