// The paste against a real X server: scripts/with-test-services.sh provides Xvfb with XTEST
// (DISPLAY). A window of the test's own holds the focus and reads the clipboard when Ctrl+V
// arrives; xclip plays the other applications that own or read the clipboard.

#include "voxtera/paste.hpp"
#include "voxtera/paste/x11.hpp"

#include "clipboard_tools.hpp"
#include "private_xvfb.hpp"
#include "status.hpp"
#include "test_env.hpp"
// After the headers above: Xlib defines macros such as Status.
#include "paste_target.hpp"

// GoogleTest before Xlib: Xlib's None macro would break it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

using namespace voxtera::paste;
using voxtera::testutil::error_of;
using voxtera::testutil::eventually;
using voxtera::testutil::PasteTarget;
using voxtera::testutil::PrivateXvfb;
using voxtera::testutil::release_clipboard;
using voxtera::testutil::xclip_get;
using voxtera::testutil::xclip_set;
namespace testutil = voxtera::testutil;
using namespace std::chrono_literals;

namespace {

// The initialiser is what matters here: it registers the environment during static initialisation,
// before any test runs. GoogleTest takes ownership of the pointer, so nothing here deletes it.
[[maybe_unused]] auto* const g_display =
    ::testing::AddGlobalTestEnvironment(new testutil::PrivateDisplayEnvironment(false));

// The explicit length of 16 is needed because the literal holds NUL bytes, at the first of which a
// plain C string would end: 8 signature bytes, 4 length bytes and "IHDR". With the filler it is
// 316 bytes, enough for byte comparison but not a picture that could be decoded.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(300, '\x42');

// One copied file in three forms. The URI forms escape the space as %20 while the plain text keeps
// it, so a target restored with another target's data shows up as a mismatch.
std::vector<ClipboardTarget> file_manager_copy() {
    return {
        {"x-special/gnome-copied-files", "x-special/gnome-copied-files", 8, "copy\nfile:///tmp/a%20b.txt"},
        {"text/uri-list", "text/uri-list", 8, "file:///tmp/a%20b.txt\r\n"},
        {"UTF8_STRING", "UTF8_STRING", 8, "/tmp/a b.txt"},
    };
}

}  // namespace

TEST(PasteX11, TextIsTypedInAndTheUsersTextComesBack) {
    VOXTERA_REQUIRE_X_CLIPBOARD();
    xclip_set("what the user copied");
    PasteTarget target;
    ASSERT_TRUE(target.ok());
    Paster paster(std::make_shared<x11::X11Backend>());
    ASSERT_EQ(error_of(paster.paste_text("olá, mundo — ação")), std::nullopt);
    EXPECT_EQ(target.next_paste(), "olá, mundo — ação");
    // The restore comes some time after paste_text returns, so the clipboard is polled instead of
    // read once.
    EXPECT_TRUE(eventually(3s, [] { return xclip_get("UTF8_STRING") == "what the user copied"; }))
        << xclip_get("UTF8_STRING");
    release_clipboard();
}

TEST(PasteX11, ClipboardChangedByTheUserIsLeftAlone) {
    VOXTERA_REQUIRE_X_CLIPBOARD();
    xclip_set("before");
    PasteTarget target;
    ASSERT_TRUE(target.ok());
    Paster paster(std::make_shared<x11::X11Backend>());
    ASSERT_EQ(error_of(paster.paste_text("dictated")), std::nullopt);
    EXPECT_EQ(target.next_paste(), "dictated");
    // This copy lands after the window has read the dictated text but before the restore is due,
    // so the restore must notice that the clipboard has changed hands.
    xclip_set("copied during the delay");
    // 8 is the length of "dictated". A fixed sleep is needed because the test expects nothing to
    // happen: polling would succeed at once, before a wrong restore had its chance to run.
    std::this_thread::sleep_for(restore_delay(8) + 400ms);
    EXPECT_EQ(xclip_get("UTF8_STRING"), "copied during the delay");
    release_clipboard();
}

TEST(PasteX11, EmptyTextComesBackEmpty) {
    VOXTERA_REQUIRE_X_CLIPBOARD();
    xclip_set("");
    // Reading the text gives an empty string both for an empty copy and for a clipboard without an
    // owner. Only the target list tells them apart, so it is checked here before the paste and
    // again after the restore.
    ASSERT_TRUE(eventually(3s, [] { return xclip_get("TARGETS").find("UTF8_STRING") != std::string::npos; }));
    PasteTarget target;
    ASSERT_TRUE(target.ok());
    Paster paster(std::make_shared<x11::X11Backend>());
    ASSERT_EQ(error_of(paster.paste_text("dictated")), std::nullopt);
    EXPECT_EQ(target.next_paste(), "dictated");
    EXPECT_TRUE(eventually(3s, [] { return xclip_get("UTF8_STRING").empty(); }));
    EXPECT_NE(xclip_get("TARGETS").find("UTF8_STRING"), std::string::npos);
    release_clipboard();
}

TEST(PasteX11, EmptyClipboardKeepsTheDictatedText) {
    VOXTERA_REQUIRE_X_CLIPBOARD();
    release_clipboard();  // the service that owned it is gone: nobody owns the clipboard
    ASSERT_EQ(xclip_get("TARGETS"), "");
    PasteTarget target;
    ASSERT_TRUE(target.ok());
    Paster paster(std::make_shared<x11::X11Backend>());
    ASSERT_EQ(error_of(paster.paste_text("dictated")), std::nullopt);
    EXPECT_EQ(target.next_paste(), "dictated");
    // With no earlier content to put back, the dictated text must still be there once the restore
    // delay has passed.
    std::this_thread::sleep_for(restore_delay(8) + 400ms);
    EXPECT_EQ(xclip_get("UTF8_STRING"), "dictated");
}

TEST(PasteX11, ImageSurvives) {
    VOXTERA_REQUIRE_X_CLIPBOARD();
    xclip_set(kPng, "image/png");
    PasteTarget target;
    ASSERT_TRUE(target.ok());
    Paster paster(std::make_shared<x11::X11Backend>());
    ASSERT_EQ(error_of(paster.paste_text("caption")), std::nullopt);
    EXPECT_EQ(target.next_paste(), "caption");
    EXPECT_TRUE(eventually(3s, [] { return xclip_get("image/png") == kPng; }));
    EXPECT_NE(xclip_get("TARGETS").find("image/png"), std::string::npos);
    release_clipboard();
}

TEST(PasteX11, FileManagerCopySurvivesWithEveryTarget) {
    VOXTERA_REQUIRE_X_CLIPBOARD();
    // A service in the test's own process plays the file manager, because it can offer several
    // targets in one write. It must stay alive through the paste, which reads the targets from it.
    auto file_manager = x11::ClipboardService::start();
    ASSERT_TRUE(file_manager) << file_manager.error();
    ASSERT_EQ(error_of(file_manager.value()->write(file_manager_copy())), std::nullopt);
    PasteTarget target;
    ASSERT_TRUE(target.ok());
    Paster paster(std::make_shared<x11::X11Backend>());
    ASSERT_EQ(error_of(paster.paste_text("dictated")), std::nullopt);
    EXPECT_EQ(target.next_paste(), "dictated");
    EXPECT_FALSE(file_manager.value()->owns_clipboard());
    // Only this target is polled for. The loop below reads each target once, so it relies on the
    // restore offering them all together.
    EXPECT_TRUE(eventually(3s, [] { return xclip_get("text/uri-list") == "file:///tmp/a%20b.txt\r\n"; }));
    for (const auto& t : file_manager_copy()) EXPECT_EQ(xclip_get(t.name), t.data) << t.name;
    release_clipboard();
}

TEST(PasteX11, OverlappingPastesEndWithTheUsersText) {
    VOXTERA_REQUIRE_X_CLIPBOARD();
    xclip_set("original");
    PasteTarget target;
    ASSERT_TRUE(target.ok());
    Paster paster(std::make_shared<x11::X11Backend>());
    ASSERT_EQ(error_of(paster.paste_text("first")), std::nullopt);
    EXPECT_EQ(target.next_paste(), "first");
    // The clipboard may still hold "first" here, with its restore pending. If the second paste
    // saved that as the user's content, the test would end with "first" instead of "original".
    ASSERT_EQ(error_of(paster.paste_text("second")), std::nullopt);
    EXPECT_EQ(target.next_paste(), "second");
    std::this_thread::sleep_for(restore_delay(6) + 400ms);
    EXPECT_EQ(xclip_get("UTF8_STRING"), "original");
    release_clipboard();
}

TEST(ClipboardServiceX11, LargeDataGoesByIncrBothWays) {
    VOXTERA_REQUIRE_X_CLIPBOARD();
    x11::Limits limits;
    // A small chunk puts the text of at least 300000 bytes far above the limit: it takes 74 pieces
    // or more of 4096 bytes.
    limits.incr_chunk = 4096;
    auto service = x11::ClipboardService::start("", limits);
    ASSERT_TRUE(service) << service.error();
    std::string big;
    // Numbered lines make a lost, repeated or swapped piece visible, and the two-byte letters can
    // fall across the border between pieces.
    for (int i = 0; big.size() < 300000; ++i) big += "linha " + std::to_string(i) + " çà\n";
    ASSERT_EQ(error_of(service.value()->write(targets_for_text(big))), std::nullopt);
    EXPECT_TRUE(service.value()->owns_clipboard());
    const std::string got = xclip_get("UTF8_STRING");
    EXPECT_EQ(got.size(), big.size());
    // Compared as a bool so that a failure doesn't print both texts in full; the size check above
    // gives the useful number.
    EXPECT_TRUE(got == big);
    // And reading a large copy of another application's.
    const std::string other = std::string(500000, 'x') + "end";
    // The "end" marker differs from the filler, so the comparison also covers the tail of the
    // transfer.
    xclip_set(other);
    EXPECT_FALSE(service.value()->owns_clipboard());
    auto text = service.value()->read_text();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text.value().size(), other.size());
    EXPECT_TRUE(text.value() == other);
    release_clipboard();
}

TEST(ClipboardServiceX11, SizeCapAndSilentOwner) {
    VOXTERA_REQUIRE_X_CLIPBOARD();
    x11::Limits limits;
    limits.max_bytes = 1000;
    limits.conversion_timeout = 300ms;
    auto service = x11::ClipboardService::start("", limits);
    ASSERT_TRUE(service) << service.error();
    xclip_set(std::string(5000, 'y'));
    EXPECT_FALSE(service.value()->read_text());
    // Content larger than the cap cannot be saved: an error, not a silently empty save.
    auto saved = service.value()->read_all();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "UTF8_STRING is larger than 1000 bytes");

    // An owner that never answers: reads give up after the time limit.
    Display* silent = XOpenDisplay(nullptr);
    ASSERT_NE(silent, nullptr);
    Window w = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
    // This connection takes the selection but never reads its events, so requests for the content
    // stay unanswered.
    XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), w, CurrentTime);
    // Xlib buffers requests. Without the sync the server might still name the previous owner when
    // the read below starts.
    XSync(silent, False);
    const auto start = std::chrono::steady_clock::now();
    auto text = service.value()->read_text();
    EXPECT_FALSE(text);
    EXPECT_EQ(text.error(), "the clipboard owner did not answer in time");
    // Nobody can read its content: nothing to save, and no reason to refuse the paste.
    auto nothing = service.value()->read_all();
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_TRUE(nothing.value().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    XCloseDisplay(silent);
}

TEST(PasteX11, WithoutXTestTheUsersClipboardIsPutBackAtOnce) {
    VOXTERA_REQUIRE_X_CLIPBOARD();
    // A server without XTEST, as the error expected below shows: the clipboard works there but the
    // keystroke can't be sent.
    PrivateXvfb server(false);
    ASSERT_FALSE(server.display().empty()) << "could not start Xvfb";
    xclip_set("user text", "UTF8_STRING", server.display());
    auto scheduler = thread_scheduler();
    Paster paster(std::make_shared<x11::X11Backend>(server.display()), scheduler);
    auto pasted = paster.paste_text("dictated");
    ASSERT_FALSE(pasted);
    EXPECT_EQ(pasted.error(), "Failed to create XTest input simulator: the X server has no XTEST extension");
    // Read once, without polling: the content must already be back when paste_text returns its
    // error.
    EXPECT_EQ(xclip_get("UTF8_STRING", server.display()), "user text");
}

TEST(PasteX11, LostXServerIsAnErrorNotTheEndOfTheProcess) {
    VOXTERA_REQUIRE_X_CLIPBOARD();
    PrivateXvfb server(false);
    ASSERT_FALSE(server.display().empty()) << "could not start Xvfb";
    auto backend = std::make_shared<x11::X11Backend>(server.display());
    auto clipboard = backend->open_clipboard();
    ASSERT_TRUE(clipboard) << clipboard.error();
    ASSERT_EQ(error_of(clipboard.value()->write(targets_for_text("held"))), std::nullopt);
    // The service holds an open connection and owns the clipboard at this point. Xlib's default
    // handler for a lost connection exits the process, so reaching the lines below is itself part
    // of the check.
    server.stop();
    EXPECT_FALSE(clipboard.value()->read_text());
    EXPECT_FALSE(clipboard.value()->write(targets_for_text("again")));
    EXPECT_FALSE(clipboard.value()->read_all());
    Paster paster(backend);
    auto pasted = paster.paste_text("dictated");
    ASSERT_FALSE(pasted);
    // Finding the prefix at position 0 means "starts with"; the rest of the message is left open.
    EXPECT_EQ(pasted.error().rfind("Failed to access clipboard: cannot open X display", 0), 0u) << pasted.error();
}
