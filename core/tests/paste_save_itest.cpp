// Saving the user's clipboard before a paste, against real owners on a private Xvfb: a GTK
// application that copied a large picture, and owners that deliver slowly or not at all. Whatever
// the owner, the paste is bounded in time and the user's content is never lost: it is saved and
// put back, or the paste fails and leaves it where it was.

#include "voxtera/paste.hpp"
#include "voxtera/paste/x11.hpp"

#include "clipboard_tools.hpp"
#include "private_xvfb.hpp"
#include "status.hpp"
// After the headers above: Xlib defines macros such as Status.
#include "paste_target.hpp"
#include "x_clipboard_peers.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

using namespace voxtera::paste;
using namespace std::chrono_literals;
namespace testutil = voxtera::testutil;
using testutil::error_of;
using testutil::eventually;
using testutil::xclip_get;

namespace {

[[maybe_unused]] auto* const g_display =
    ::testing::AddGlobalTestEnvironment(new testutil::PrivateDisplayEnvironment(false));

#define REQUIRE_GTK()                                                                            \
    do {                                                                                         \
        VOXTERA_REQUIRE_X_CLIPBOARD();                                                           \
        if (!testutil::have_gtk_python()) {                                                      \
            if (testutil::services_required()) FAIL() << "no python3-gi with GTK 3 or no numpy"; \
            GTEST_SKIP() << "python3-gi, gir1.2-gtk-3.0 or python3-numpy is missing";            \
        }                                                                                        \
    } while (0)

std::shared_ptr<Backend> backend_with(std::optional<std::size_t> max_bytes,
                                      std::optional<std::chrono::milliseconds> deadline) {
    x11::Limits limits;
    if (max_bytes) limits.max_bytes = *max_bytes;
    if (deadline) limits.save_deadline = *deadline;
    return std::make_shared<x11::X11Backend>("", limits);
}

}  // namespace

// A picture copied in a GTK application: GTK encodes it anew for every request and offers it in
// fourteen formats. The real limits save a 4800x3200 photograph (PNG only) and put it back byte
// for byte; a picture above the size cap makes the paste fail and stays on the clipboard.
TEST(PasteSave, PictureCopiedInAGtkApplication) {
    REQUIRE_GTK();
    struct Case {
        int width, height;
        std::optional<std::size_t> max_bytes;  // nothing: the real cap
        std::optional<std::string> error;      // nothing: pasted and restored
    };
    const Case cases[] = {
        {4800, 3200, std::nullopt, std::nullopt},
        {1200, 800, 1u << 20,
         "Failed to save clipboard: image/png is larger than 1 MiB (the clipboard was left unchanged)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        testutil::GtkApp app({"image", std::to_string(c.width), std::to_string(c.height)});
        ASSERT_TRUE(app.ready());
        const std::string png = xclip_get("image/png");  // what GTK gives any application
        ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));
        if (c.max_bytes) {
            ASSERT_GT(png.size(), *c.max_bytes);
        }

        testutil::PasteTarget target;
        ASSERT_TRUE(target.ok());
        Paster paster(backend_with(c.max_bytes, std::nullopt));
        EXPECT_EQ(error_of(paster.paste_text("legenda da foto")), c.error);
        if (c.error) {
            // No keystroke, and the clipboard is still the application's.
            EXPECT_EQ(target.next_paste(1s), std::nullopt);
            EXPECT_NE(xclip_get("TARGETS").find("image/bmp"), std::string::npos);
        } else {
            EXPECT_EQ(target.next_paste(), "legenda da foto");
            // Put back as the one PNG it was saved as.
            EXPECT_TRUE(eventually(10s, [] { return xclip_get("TARGETS").find("image/png") != std::string::npos; }));
            EXPECT_EQ(xclip_get("TARGETS").find("image/bmp"), std::string::npos);
        }
        const std::string after = xclip_get("image/png");
        EXPECT_EQ(after.size(), png.size());
        EXPECT_TRUE(after == png) << "the picture changed";
    }
    testutil::release_clipboard();
}

// Owners that do not deliver: one that never answers does not hold up the paste (nothing can be
// saved from it); one that sends its text by pieces is given one deadline for all of them.
TEST(PasteSave, SlowAndSilentOwners) {
    VOXTERA_REQUIRE_X_CLIPBOARD();
    struct Case {
        std::string name;
        std::function<std::unique_ptr<testutil::XPeer>()> owner;
        std::optional<std::chrono::milliseconds> deadline;
        std::optional<std::string> error;  // nothing: pasted
        std::string restored;              // the text after the restore, when pasted
    };
    const Case cases[] = {
        {"silent owner", [] { return std::make_unique<testutil::SilentOwner>(); }, std::nullopt, std::nullopt,
         "dictated"},
        {"slow INCR owner, 50 s in all", [] { return std::make_unique<testutil::SlowIncrOwner>(200, 1000, 250ms); }, 2s,
         "Failed to save clipboard: the clipboard owner did not deliver UTF8_STRING within 2 s (the clipboard was "
         "left unchanged)",
         ""},
        {"slow INCR owner within the deadline",
         [] { return std::make_unique<testutil::SlowIncrOwner>(10, 1000, 100ms); }, std::nullopt, std::nullopt,
         std::string(10000, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto owner = c.owner();
        ASSERT_TRUE(owner->ok());
        ASSERT_EQ(testutil::selection_owner(), owner->window());
        testutil::PasteTarget target;
        ASSERT_TRUE(target.ok());
        Paster paster(backend_with(std::nullopt, c.deadline));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of(paster.paste_text("dictated")), c.error);
        // Bounded by the deadline (generously: the machine may be busy), far below the 50 s the
        // slow owner needs.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        if (c.error) {
            EXPECT_EQ(target.next_paste(1s), std::nullopt);
            EXPECT_EQ(testutil::selection_owner(), owner->window());
            continue;
        }
        EXPECT_EQ(target.next_paste(), "dictated");
        std::this_thread::sleep_for(restore_delay(8) + 500ms);
        EXPECT_TRUE(xclip_get("UTF8_STRING") == c.restored);
    }
    testutil::release_clipboard();
}
