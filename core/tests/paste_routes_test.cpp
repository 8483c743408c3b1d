#include "voxtera/desktop_session.hpp"
#include "voxtera/paste.hpp"

#include <gtest/gtest.h>

#include "fake_paste.hpp"

#include <chrono>
#include <string>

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

}  // namespace
