// The paste's platform in a Wayland session whose compositor offers data control: the clipboard
// of the process paster is the compositor's, reached without focus.

#include "voxtera/desktop_session.hpp"
#include "voxtera/paste.hpp"

#include "status.hpp"
#include "temp_dir.hpp"
#include "wl_clipboard_peer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace voxtera;
using namespace voxtera::desktop_session;
namespace testutil = voxtera::testutil;
using Content = std::vector<std::pair<std::string, std::string>>;

TEST(WaylandClipboardRoute, TheDataControlRoutesUseTheCompositorsClipboard) {
    VOXTERA_REQUIRE_WAYLAND();
    testutil::ScopedEnv display("WAYLAND_DISPLAY", testutil::test_wayland_display());
    struct Case {
        std::uint32_t ext, wlr;  // the versions the compositor is taken to offer
        ClipboardRoute route;
    };
    // The test compositor offers only the wlroots protocol; the clipboard finds it either way.
    const Case cases[] = {{0, 2, ClipboardRoute::WlrDataControl}, {1, 2, ClipboardRoute::ExtDataControl}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name(c.route)));
        Capabilities caps;
        caps.wayland_reached = true;
        caps.seat = 7;
        caps.ext_data_control = c.ext;
        caps.wlr_data_control = c.wlr;
        caps.xwayland = true;
        const Routes routes = choose_routes(SessionKind::Wayland, caps);
        ASSERT_EQ(routes.clipboard.kind, c.route);
        auto backend = paste::backend_for_routes(routes);

        testutil::WlOwner owner(Content{{"text/html", "<b>copiado</b>"}}, {"--data-device"});
        ASSERT_TRUE(owner.owned());
        auto clipboard = backend->open_clipboard();
        ASSERT_TRUE(clipboard) << clipboard.error();
        auto saved = clipboard.value()->read_all();
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(saved.value(),
                  (std::vector<paste::ClipboardTarget>{{"text/html", "text/html", 8, "<b>copiado</b>"}}));
        ASSERT_EQ(testutil::error_of(clipboard.value()->write(paste::targets_for_text("rota"))), std::nullopt);
        EXPECT_TRUE(owner.cancelled());
        EXPECT_EQ(testutil::wl_get("text/plain;charset=utf-8"), "rota");
        // No clipboard manager takes it at exit: the keeper does (see core_wayland_clipboard_itest).
        EXPECT_EQ(testutil::error_of(backend->hand_over_clipboard(std::chrono::milliseconds(100))),
                  "no clipboard manager takes the clipboard on Wayland");
    }
}
