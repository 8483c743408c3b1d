// Handing the clipboard to the desktop's clipboard manager when the program exits, on a private
// Xvfb with a minimal clipboard manager: what we own must outlive us.

#include "voxtera/paste.hpp"
#include "voxtera/paste/x11.hpp"

#include "clipboard_tools.hpp"
#include "private_xvfb.hpp"
#include "status.hpp"
// After the headers above: Xlib defines macros such as Status.
#include "paste_target.hpp"
#include "x_clipboard_peers.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

using namespace voxtera::paste;
using namespace std::chrono_literals;
namespace testutil = voxtera::testutil;
using Manager = testutil::ClipboardManagerStandIn;
using testutil::error_of;
using testutil::xclip_get;

namespace {

[[maybe_unused]] auto* const g_display =
    ::testing::AddGlobalTestEnvironment(new testutil::PrivateDisplayEnvironment(false));

std::vector<ClipboardTarget> rich_copy() {
    return {
        {"UTF8_STRING", "UTF8_STRING", 8, "relatório de março"},
        {"text/html", "text/html", 8, "<b>relatório</b> de março"},
        {"image/png", "image/png", 8, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(2000, '\x07')},
    };
}

}  // namespace

TEST(ClipboardHandOver, WhatWeOwnGoesToTheClipboardManager) {
    VOXTERA_REQUIRE_X_CLIPBOARD();
    struct Case {
        std::string name;
        std::optional<Manager::Mode> manager;  // nothing: no manager runs
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"manager asking one target at a time", Manager::Mode::OneByOne, std::nullopt},
        {"manager asking with MULTIPLE", Manager::Mode::Multiple, std::nullopt},
        {"manager that never answers", Manager::Mode::Silent, "the clipboard manager did not answer in time"},
        {"no manager", std::nullopt, "no clipboard manager is running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Manager> manager;
        if (c.manager) {
            manager = std::make_unique<Manager>(*c.manager);
            ASSERT_TRUE(manager->ok());
        }
        {
            auto service = x11::ClipboardService::start();
            ASSERT_TRUE(service) << service.error();
            ASSERT_EQ(error_of(service.value()->write(rich_copy())), std::nullopt);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(error_of(service.value()->hand_over(2s)), c.error);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
        }  // the program ends
        if (c.error) continue;
        for (const auto& t : rich_copy()) EXPECT_TRUE(xclip_get(t.name) == t.data) << t.name;
        EXPECT_EQ(manager->kept().size(), rich_copy().size());
    }
}

TEST(ClipboardHandOver, NothingOwnedNothingToDo) {
    VOXTERA_REQUIRE_X_CLIPBOARD();
    Manager manager(Manager::Mode::OneByOne);
    ASSERT_TRUE(manager.ok());
    testutil::xclip_set("someone else's");
    auto service = x11::ClipboardService::start();
    ASSERT_TRUE(service) << service.error();
    EXPECT_EQ(error_of(service.value()->hand_over(2s)), std::nullopt);
    EXPECT_TRUE(manager.kept().empty());
    // And a program that never pasted has nothing to hand over either.
    Paster paster(std::make_shared<x11::X11Backend>());
    EXPECT_EQ(error_of(paster.hand_over_clipboard(2s)), std::nullopt);
    EXPECT_EQ(xclip_get("UTF8_STRING"), "someone else's");
    testutil::release_clipboard();
}

// The program exits while a paste's restore is still pending: the user's content is put back
// first, and that is what the manager keeps.
TEST(ClipboardHandOver, ExitBeforeTheRestoreKeepsTheUsersContent) {
    VOXTERA_REQUIRE_X_CLIPBOARD();
    Manager manager(Manager::Mode::Multiple);
    ASSERT_TRUE(manager.ok());
    testutil::xclip_set("what the user copied");
    testutil::PasteTarget target;
    ASSERT_TRUE(target.ok());
    {
        Paster paster(std::make_shared<x11::X11Backend>());
        ASSERT_EQ(error_of(paster.paste_text("dictated")), std::nullopt);
        EXPECT_EQ(target.next_paste(), "dictated");
        EXPECT_EQ(error_of(paster.hand_over_clipboard(2s)), std::nullopt);
    }
    EXPECT_EQ(manager.kept()["UTF8_STRING"], "what the user copied");
    EXPECT_EQ(xclip_get("UTF8_STRING"), "what the user copied");
    testutil::release_clipboard();
}
