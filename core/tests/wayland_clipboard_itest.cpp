// The paste's clipboard on a real Wayland compositor (the headless sway of the test services),
// through data control: other clients' content saved and put back byte for byte, a copy made
// meanwhile left alone, owners that do not deliver, our own source and the keeper at exit.

#include "voxtera/paste.hpp"
#include "voxtera/paste/wayland.hpp"

#include "fake_paste.hpp"
#include "status.hpp"
#include "temp_dir.hpp"
#include "wl_clipboard_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace voxtera::paste;
using namespace std::chrono_literals;
namespace testutil = voxtera::testutil;
using testutil::error_of;
using testutil::wl_get;
using testutil::wl_types;
using testutil::WlOwner;
using Content = std::vector<std::pair<std::string, std::string>>;

namespace {

// Bytes that look like a picture: every byte value, NULs included, more than a pipe holds.
std::string picture_bytes(std::size_t size) {
    std::string s("\x89PNG\r\n\x1a\n", 8);
    for (std::size_t i = 0; s.size() < size; ++i) s.push_back(static_cast<char>((i * 7919u) >> 3));
    return s;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> types_of(const Content& c) {
    std::vector<std::string> out;
    for (const auto& [type, bytes] : c) out.push_back(type);
    return sorted(out);
}

std::shared_ptr<wayland::DataControlBackend> backend(wayland::Limits limits = {}) {
    return std::make_shared<wayland::DataControlBackend>(std::make_shared<testutil::FakePasteBackend>(),
                                                         testutil::test_wayland_display(), limits);
}

const std::string kText = "relatório de março: 10 € ✓";

}  // namespace

// Owners are a window with the focus (wl_data_device, as applications copy) or a data control
// client (clipboard tools).
TEST(WaylandClipboard, ANativeOwnersContentIsPutBackByteForByte) {
    VOXTERA_REQUIRE_WAYLAND();
    struct Case {
        Content content;
        std::vector<std::string> owner;  // the peer's options
    };
    const Case cases[] = {
        {{{"text/plain;charset=utf-8", kText},
          {"text/plain", kText},
          {"text/html", "<b>relatório</b> de março"},
          {"image/png", picture_bytes(300 * 1024)}},
         {"--data-device"}},
        {{{"image/png", picture_bytes(2 * 1024 * 1024)}}, {"--data-device"}},
        {{{"text/uri-list", "file:///tmp/a%20b.txt\r\n"}, {"x-special/gnome-copied-files", "copy\nfile:///tmp/a"}}, {}},
    };
    for (const auto& [content, options] : cases) {
        SCOPED_TRACE(types_of(content).front());
        WlOwner owner(content, options);
        ASSERT_TRUE(owner.owned());
        auto scheduler = std::make_shared<testutil::FakeScheduler>();
        Paster paster(backend(), scheduler, [](std::chrono::milliseconds) {});
        ASSERT_EQ(error_of(paster.paste_text("ditado")), std::nullopt);
        EXPECT_TRUE(owner.cancelled());
        // While the paste happens, every client reads the dictated text under the names they ask.
        for (const char* name : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"}) {
            EXPECT_EQ(wl_get(name), "ditado") << name;
        }
        ASSERT_EQ(scheduler->pending(), 1u);
        scheduler->run_all();
        EXPECT_EQ(sorted(wl_types()), types_of(content));
        for (const auto& [type, bytes] : content) {
            const std::string got = wl_get(type);
            EXPECT_EQ(got.size(), bytes.size()) << type;
            EXPECT_TRUE(got == bytes) << type << " changed";
        }
    }
}

TEST(WaylandClipboard, ACopyMadeDuringThePasteIsNotOverwritten) {
    VOXTERA_REQUIRE_WAYLAND();
    WlOwner before(Content{{"text/plain;charset=utf-8", "antes"}});
    ASSERT_TRUE(before.owned());
    auto scheduler = std::make_shared<testutil::FakeScheduler>();
    Paster paster(backend(), scheduler, [](std::chrono::milliseconds) {});
    ASSERT_EQ(error_of(paster.paste_text("ditado")), std::nullopt);
    const Content copied = {{"text/plain;charset=utf-8", "copiado depois"}, {"text/html", "<i>copiado</i>"}};
    WlOwner after(copied, {"--data-device"});
    ASSERT_TRUE(after.owned());
    scheduler->run_all();
    EXPECT_EQ(sorted(wl_types()), types_of(copied));
    EXPECT_EQ(wl_get("text/plain;charset=utf-8"), "copiado depois");
    EXPECT_EQ(wl_get("text/html"), "<i>copiado</i>");
}

// Owners that do not deliver: one that never answers does not hold up the paste (nothing can be
// saved from it); one too slow or too large makes the paste fail and keeps the clipboard.
TEST(WaylandClipboard, OwnersThatDoNotDeliver) {
    VOXTERA_REQUIRE_WAYLAND();
    struct Case {
        std::string name;
        Content content;
        std::vector<std::string> options;
        wayland::Limits limits;
        std::optional<std::string> error;  // nothing: pasted, and the dictated text stays
    };
    wayland::Limits short_deadline;
    short_deadline.save_deadline = 1s;
    wayland::Limits small_cap;
    small_cap.max_bytes = 1u << 20;
    const Case cases[] = {
        {"silent owner of a text", {{"text/plain;charset=utf-8", "x"}}, {"--silent"}, short_deadline, std::nullopt},
        {"silent owner of a picture",
         {{"image/png", picture_bytes(1000)}},
         {"--silent"},
         short_deadline,
         "Failed to save clipboard: the clipboard owner did not deliver image/png within 1 s (the clipboard was left "
         "unchanged)"},
        {"text sent by pieces, 3 s in all",
         {{"text/plain;charset=utf-8", std::string(30 * 1024, 't')}},
         {"--slow-ms", "100"},
         short_deadline,
         "Failed to save clipboard: the clipboard owner did not deliver text/plain;charset=utf-8 within 1 s (the "
         "clipboard was left unchanged)"},
        {"picture over the cap",
         {{"text/plain;charset=utf-8", "legenda"}, {"image/png", picture_bytes(2u << 20)}},
         {},
         small_cap,
         "Failed to save clipboard: image/png is larger than 1 MiB (the clipboard was left unchanged)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WlOwner owner(c.content, c.options);
        ASSERT_TRUE(owner.owned());
        auto scheduler = std::make_shared<testutil::FakeScheduler>();
        auto keys = std::make_shared<testutil::FakePasteBackend>();
        Paster paster(std::make_shared<wayland::DataControlBackend>(keys, testutil::test_wayland_display(), c.limits),
                      scheduler, [](std::chrono::milliseconds) {});
        EXPECT_EQ(error_of(paster.paste_text("ditado")), c.error);
        if (c.error) {
            // No keystroke, and the clipboard is still the owner's.
            EXPECT_TRUE(keys->key_log().empty());
            EXPECT_EQ(sorted(wl_types()), types_of(c.content));
            continue;
        }
        EXPECT_FALSE(keys->key_log().empty());
        scheduler->run_all();
        EXPECT_EQ(wl_get("text/plain;charset=utf-8"), "ditado");
    }
}

// Our source serves every reader from memory, one that stops reading never holds up the others,
// and it is ours until another client takes the clipboard.
TEST(WaylandClipboard, OurSourceServesUntilAnotherClientTakesTheClipboard) {
    VOXTERA_REQUIRE_WAYLAND();
    auto service = wayland::ClipboardService::start(testutil::test_wayland_display());
    ASSERT_TRUE(service) << service.error();
    EXPECT_EQ(service.value()->protocol(), "zwlr_data_control_manager_v1");  // what sway 1.7 offers
    const std::string big = picture_bytes(1u << 20);
    ASSERT_EQ(error_of(service.value()->write(
                  {{"text/html", "text/html", 8, "<p>oi</p>"}, {"image/png", "image/png", 8, big}})),
              std::nullopt);
    EXPECT_TRUE(service.value()->owns_clipboard());
    // Exactly what was written: no text name added to content without text.
    EXPECT_EQ(sorted(wl_types()), sorted({"image/png", "text/html"}));
    {
        testutil::WlPeer stalled({"stall", "image/png"});
        ASSERT_EQ(stalled.next_line(), std::optional<std::string>("asked"));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(wl_get("text/html"), "<p>oi</p>");
        EXPECT_TRUE(wl_get("image/png") == big);
    }
    WlOwner other(Content{{"text/plain", "outro"}});
    ASSERT_TRUE(other.owned());
    EXPECT_TRUE(service.value()->wait_until_not_owner(20s));
    EXPECT_FALSE(service.value()->owns_clipboard());
    EXPECT_EQ(service.value()->owned_targets(), std::nullopt);
    auto read = service.value()->read_text();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read.value(), "outro");
    // Giving up the clipboard leaves another client's alone, and clears our own.
    ASSERT_EQ(error_of(service.value()->write({})), std::nullopt);
    EXPECT_EQ(wl_get("text/plain"), "outro");
    ASSERT_EQ(error_of(service.value()->write(targets_for_text("nosso"))), std::nullopt);
    EXPECT_TRUE(other.cancelled());
    ASSERT_EQ(error_of(service.value()->write({})), std::nullopt);
    EXPECT_EQ(service.value()->offered_types(), std::nullopt);
}

// The program ends while it owns the clipboard: a keeper process goes on serving the content
// (the user's content put back first when a restore was still pending).
TEST(WaylandClipboard, AKeeperServesTheClipboardAfterTheProgramEnds) {
    VOXTERA_REQUIRE_WAYLAND();
    // The keeper finds the compositor as the program's children do.
    testutil::ScopedEnv display("WAYLAND_DISPLAY", testutil::test_wayland_display());
    const std::vector<std::string> keeper = {VOXTERA_CLIPBOARD_KEEPER};
    const Content user = {{"text/plain;charset=utf-8", kText}, {"image/png", picture_bytes(200 * 1024)}};
    struct Case {
        std::string name;
        bool pending_restore;
    };
    const Case cases[] = {{"the user's content after the restore", false}, {"a restore still pending", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WlOwner owner(user);
        ASSERT_TRUE(owner.owned());
        {
            auto scheduler = std::make_shared<testutil::FakeScheduler>();
            Paster paster(backend(), scheduler, [](std::chrono::milliseconds) {});
            ASSERT_EQ(error_of(paster.paste_text("ditado")), std::nullopt);
            if (!c.pending_restore) scheduler->run_all();
            EXPECT_EQ(error_of(paster.hand_over_clipboard(2s, keeper)), std::nullopt);
        }  // the program ends
        EXPECT_EQ(sorted(wl_types()), types_of(user));
        for (const auto& [type, bytes] : user) EXPECT_TRUE(wl_get(type) == bytes) << type;
    }
    // Another copy ends the keeper; nothing is left serving.
    WlOwner last(Content{{"text/plain", "fim"}});
    EXPECT_TRUE(last.owned());
}

// A read that gives up before the compositor opened its pipe leaves no pipe behind (the service's
// thread closes what it opens for a reader that is gone).
TEST(WaylandClipboard, ReadsThatGiveUpLeaveNoPipeOpen) {
    VOXTERA_REQUIRE_WAYLAND();
    WlOwner owner(Content{{"text/plain;charset=utf-8", "do dono"}});
    ASSERT_TRUE(owner.owned());
    wayland::Limits impatient;
    impatient.save_deadline = 0ms;  // no time at all to open the pipe
    auto service = wayland::ClipboardService::start(testutil::test_wayland_display(), impatient);
    ASSERT_TRUE(service.has_value()) << service.error();
    auto open_fds = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    ASSERT_TRUE((*service)->offered_types().has_value());
    const std::size_t before = open_fds();
    // (A read may still be quick enough to get its pipe: each either reads or gives up.)
    int gave_up = 0;
    for (int i = 0; i < 100; ++i) gave_up += !(*service)->read_text().has_value();
    RecordProperty("gave_up", gave_up);
    // Everything the readers asked of the service's thread has run.
    ASSERT_TRUE((*service)->offered_types().has_value());
    EXPECT_EQ(open_fds(), before);
}
