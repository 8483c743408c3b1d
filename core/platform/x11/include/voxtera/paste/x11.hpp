#pragma once
// The paste's X11 side: our own clipboard service (plain Xlib, no toolkit) and the Ctrl+V
// keystroke through XTest.
//
// `ClipboardService` runs one thread with its own display connection and an unmapped window.
// When we write, it owns the CLIPBOARD selection and answers other clients (TARGETS, TIMESTAMP,
// MULTIPLE, every stored target, INCR for large data) until another client takes the clipboard;
// it sleeps on the connection in between. Reads use a second connection: XConvertSelection
// within time limits and a size cap, and answers from memory while we are the owner ourselves.

#include "voxtera/paste.hpp"
#include "voxtera/paste/keeper.hpp"
#include "voxtera/paste/rules.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace voxtera::paste::x11 {

// The clipboard's limits are those of every clipboard service (voxtera/paste/rules.hpp).
using paste::kConversionTimeout;
using paste::kHandOverTimeout;
using paste::kMaxClipboardBytes;
using paste::kSaveDeadline;
// Time an INCR transfer to another client may stall before it is dropped.
inline constexpr std::chrono::milliseconds kIncrStallTimeout = kTransferStallTimeout;
// Time the paste keystroke waits for modifier keys the user still holds (a hotkey tapped a moment
// ago) to go up; those still down after it are released for the keystroke and pressed again.
inline constexpr std::chrono::milliseconds kModifierReleaseWait{1000};

struct Limits {
    std::chrono::milliseconds conversion_timeout = kConversionTimeout;
    std::chrono::milliseconds save_deadline = kSaveDeadline;
    std::size_t max_bytes = kMaxClipboardBytes;
    // Data larger than this goes by INCR; 0 means "from the server's request size".
    std::size_t incr_chunk = 0;
    // How long the keystroke waits for held modifier keys to go up.
    std::chrono::milliseconds modifier_wait = kModifierReleaseWait;
};

// Name of the thread that serves the clipboard (as /proc shows it).
inline constexpr const char* kServiceThreadName = "vx-clipboard";

class ClipboardService {
public:
    // Connects to `display_name` ("" = $DISPLAY) and starts the serving thread.
    static expected<std::shared_ptr<ClipboardService>, std::string> start(const std::string& display_name = "",
                                                                          Limits limits = {});
    ~ClipboardService();
    ClipboardService(const ClipboardService&) = delete;
    ClipboardService& operator=(const ClipboardService&) = delete;

    expected<std::string, std::string> read_text();
    expected<ClipboardImage, std::string> read_image();
    // Saves the owner's content within one deadline (see `Clipboard::read_all`): the text
    // targets, one image (image/png when offered) and every other target.
    expected<std::vector<ClipboardTarget>, std::string> read_all();
    // Takes the CLIPBOARD selection with `targets` (an empty list gives it up).
    expected<void, std::string> write(std::vector<ClipboardTarget> targets);
    // While we own the clipboard and a clipboard manager runs, asks it to keep our content
    // (SAVE_TARGETS) and waits up to `limit` for its answer. Nothing to do is success.
    expected<void, std::string> hand_over(std::chrono::milliseconds limit);

    // True while this service owns the CLIPBOARD selection.
    bool owns_clipboard();
    // What we offer while we own the clipboard; nothing otherwise.
    std::optional<std::vector<ClipboardTarget>> owned_targets();
    // The window that owns the clipboard when we do (an X window id).
    unsigned long owner_window() const;
    // Takes the clipboard with `targets` only if the window `from` owns it now (another program's
    // hand-over); fails and leaves the clipboard alone otherwise.
    expected<void, std::string> take_over(unsigned long from, std::vector<ClipboardTarget> targets);
    // Waits until we no longer own the clipboard (another program took it, or the connection was
    // lost), at most `limit` when given; whether we lost it.
    bool wait_until_not_owner(std::optional<std::chrono::milliseconds> limit);
    // False once the connection to the X server is lost (a new service must be started).
    bool alive() const;

    struct Impl;

private:
    explicit ClipboardService(std::unique_ptr<Impl> impl);
    expected<void, std::string> submit(std::vector<ClipboardTarget> targets, std::optional<unsigned long> only_from);
    std::unique_ptr<Impl> impl_;
};

// A Clipboard handle on a shared service.
class X11Clipboard final : public Clipboard {
public:
    explicit X11Clipboard(std::shared_ptr<ClipboardService> service) : service_(std::move(service)) {}
    expected<std::string, std::string> read_text() override { return service_->read_text(); }
    expected<ClipboardImage, std::string> read_image() override { return service_->read_image(); }
    expected<std::vector<ClipboardTarget>, std::string> read_all() override { return service_->read_all(); }
    expected<void, std::string> write(std::vector<ClipboardTarget> targets) override {
        return service_->write(std::move(targets));
    }

private:
    std::shared_ptr<ClipboardService> service_;
};

// Ctrl+V through XTest on a display connection of its own (the input-simulation object). On a
// keyboard layout without a Latin "v" (a Russian one, say) it maps "v" to a spare key code for
// the keystroke and puts that key code back to nothing when it is destroyed.
//
// The window gets Ctrl+V alone whatever the user still holds: pressing Control first waits up to
// `modifier_wait` for held modifier keys (Alt, Shift, AltGr, ... of a hotkey just tapped) to go
// up, then releases those still down; releasing Control presses them again while the user still
// holds them on a keyboard of their own. The keys it posts are bracketed by a root window
// property (see paste/x11_modifiers.hpp) so that this process's hotkey reader leaves them out.
class XTestKeySender final : public KeySender {
public:
    // Fails when the display cannot be opened or has no XTEST extension.
    static expected<std::unique_ptr<XTestKeySender>, std::string> open(
        const std::string& display_name = "", std::chrono::milliseconds modifier_wait = kModifierReleaseWait);
    ~XTestKeySender() override;

    bool prepare() override;
    bool press(Key key) override;
    bool release(Key key) override;
    bool flush() override;

    struct Impl;

private:
    explicit XTestKeySender(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The backend of the real paste: one clipboard service per display, kept for the life of the
// process (restarted if its connection was lost), and a fresh XTest connection per paste.
class X11Backend final : public Backend {
public:
    explicit X11Backend(std::string display_name = "", Limits limits = {});
    expected<std::unique_ptr<Clipboard>, std::string> open_clipboard() override;
    expected<std::unique_ptr<KeySender>, std::string> open_key_sender() override;
    std::string key_sender_name() const override { return "XTest input simulator"; }
    expected<void, std::string> hand_over_clipboard(std::chrono::milliseconds limit) override;
    expected<void, std::string> keep_clipboard(const std::vector<std::string>& keeper_command) override;

private:
    std::string display_name_;
    Limits limits_;
    std::mutex mutex_;
    std::shared_ptr<ClipboardService> service_;
};

// The keeper process's X11 side (see voxtera/paste/keeper.hpp): takes the clipboard with `targets`
// from the window `from` (only while it still owns it) and serves them until another program
// takes the clipboard. Gives the keeper's exit status: 0 once another program took it, 1 when the
// clipboard could not be taken.
int keep_content(unsigned long from, std::vector<ClipboardTarget> targets);

}  // namespace voxtera::paste::x11
