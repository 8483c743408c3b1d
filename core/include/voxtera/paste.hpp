#pragma once
// Paste into the focused application: save what the clipboard holds, put the text on the
// clipboard, post the paste shortcut (Ctrl+V), and a moment later put the saved content back if
// the clipboard still holds the pasted text.
//
// The logic talks to the platform through two narrow interfaces, `Clipboard` and `KeySender`,
// reached through a `Backend`; `voxtera/paste/x11.hpp` has the X11 ones (our own Xlib clipboard
// service and XTest). `paste_text(text)` uses the process-wide paster on $DISPLAY (defined with
// the other default bindings in core/bindings).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "voxtera/desktop_session.hpp"
#include "voxtera/expected.hpp"

namespace voxtera::paste {

// One representation ("target") the clipboard's owner offers, with its data as the owner gave it.
struct ClipboardTarget {
    std::string name;  // e.g. "UTF8_STRING", "image/png", "text/uri-list"
    std::string type;  // type of the data, usually the same as name (e.g. "UTF8_STRING" for "TEXT")
    int format = 8;    // 8, 16 or 32 bits per item; 32-bit items are kept as 4 bytes in host order
    std::string data;

    friend bool operator==(const ClipboardTarget&, const ClipboardTarget&) = default;
};

// An image as the clipboard carries it: its MIME type and its encoded bytes.
struct ClipboardImage {
    std::string mime;  // e.g. "image/png"
    std::string bytes;

    friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
};

// Targets that carry text, in the order they are preferred when reading.
inline constexpr std::string_view kUtf8Target = "UTF8_STRING";
inline constexpr std::string_view kMimeUtf8Target = "text/plain;charset=utf-8";
inline constexpr std::string_view kLatin1Target = "STRING";
inline constexpr std::string_view kTextTarget = "TEXT";

// The targets written for a text: UTF8_STRING, STRING (Latin-1, other characters as '?'), TEXT,
// text/plain;charset=utf-8.
std::vector<ClipboardTarget> targets_for_text(std::string_view utf8);
// The one target written for an image: its MIME type.
std::vector<ClipboardTarget> targets_for_image(const ClipboardImage& image);
// The text among `targets` (UTF-8; Latin-1 STRING converted), if any target carries text.
std::optional<std::string> text_of(const std::vector<ClipboardTarget>& targets);
// The first image ("image/..." target) among `targets`, if any.
std::optional<ClipboardImage> image_of(const std::vector<ClipboardTarget>& targets);

// The system clipboard. Reads never wait forever on an owner that does not answer.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The clipboard's text, or an error text when it holds none.
    virtual expected<std::string, std::string> read_text() = 0;
    // The clipboard's image, or an error text when it holds none.
    virtual expected<ClipboardImage, std::string> read_image() = 0;
    // What the current owner offers, saved within one deadline and a size cap: its text targets,
    // one image representation and every other target. An empty list when the clipboard has no
    // owner or the owner does not answer at all (nobody can read its content). An error when the
    // owner is delivering content that cannot be saved in full (out of time, too large): the
    // paste must then leave the clipboard alone. Targets the owner refuses are left out.
    virtual expected<std::vector<ClipboardTarget>, std::string> read_all() = 0;
    // Takes the clipboard and offers exactly `targets` (an empty list gives up the clipboard).
    virtual expected<void, std::string> write(std::vector<ClipboardTarget> targets) = 0;
};

// The keys of the paste shortcut.
enum class Key { Control, V };

// The input-simulation object of one paste. It may change the keyboard mapping to reach a key
// (a layout without a Latin "v") and undoes that when destroyed, so the paster keeps it until the
// target application has surely handled the keystroke (the restore).
class KeySender {
public:
    virtual ~KeySender() = default;
    // Looks up what the keys need (their key codes). False: "Failed to create event source".
    virtual bool prepare() = 0;
    virtual bool press(Key key) = 0;
    virtual bool release(Key key) = 0;
    // Sends everything queued and waits until the server has handled it.
    virtual bool flush() = 0;
};

// Where clipboards and key senders come from.
class Backend {
public:
    virtual ~Backend() = default;
    // A clipboard handle, or the facility's error text.
    virtual expected<std::unique_ptr<Clipboard>, std::string> open_clipboard() = 0;
    // A fresh input-simulation object, or the facility's error text.
    virtual expected<std::unique_ptr<KeySender>, std::string> open_key_sender() = 0;
    // Name of the input simulator in "Failed to create {name}: {cause}".
    virtual std::string key_sender_name() const = 0;
    // Asks the desktop's clipboard manager to keep the content we own, waiting at most `limit`.
    // Success when we own nothing; an error text when no manager runs or it does not take it.
    virtual expected<void, std::string> hand_over_clipboard(std::chrono::milliseconds limit) = 0;
    // Whether the paste saves the clipboard's content first and puts it back afterwards. False
    // where the clipboard reached here is not surely the one the focused application reads (an
    // X11 selection a compositor does not bridge): the paste then only sets the text, and what
    // the user had copied is neither read nor overwritten later.
    virtual bool saves_clipboard() const { return true; }
    // When the keystroke cannot be sent: true leaves the dictated text on the clipboard, for the
    // user to paste by hand (a desktop whose consent was refused, say); false puts the saved
    // content back at once.
    virtual bool keeps_text_when_keys_fail() const { return false; }
    // Where no manager took it: starts `keeper_command` (see keep_clipboard_main) to go on
    // serving the content we own after this process ends. Success when we own nothing.
    virtual expected<void, std::string> keep_clipboard(const std::vector<std::string>& keeper_command) {
        (void)keeper_command;
        return unexpected("this clipboard cannot be kept after exit");
    }
};

// Runs a task after a delay, off the caller's thread; throws when it cannot (the task is then
// not run).
class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual void run_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};
// The real one: the task goes to voxtera::shared_executor() (run at once when the executor stops
// before it is due).
std::shared_ptr<Scheduler> thread_scheduler();

// The clipboard content saved before a paste. `kind` drives the decisions and log lines; the
// whole content (every target the owner offered, within the size cap) is what is put back.
struct ClipboardBackup {
    enum class Kind { Text, Image, Empty };
    Kind kind = Kind::Empty;
    std::string text;                      // Kind::Text
    ClipboardImage image;                  // Kind::Image
    std::vector<ClipboardTarget> targets;  // everything saved

    static ClipboardBackup from_targets(std::vector<ClipboardTarget> targets);
};

// Pause between setting the clipboard and posting the shortcut.
inline constexpr std::chrono::milliseconds kPasteSettleDelay{30};
// Restore delay: 800 ms plus a quarter millisecond per byte of text, at most 2,800 ms.
inline constexpr std::chrono::milliseconds kRestoreBaseDelay{800};
inline constexpr std::size_t kRestoreExtraCapMs = 2000;
std::chrono::milliseconds restore_delay(std::size_t utf8_bytes);

// The paste with its platform behind `Backend`. One paster keeps track of its own pending
// restore; the process uses one (see `paste_text` below).
class Paster {
public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    // `scheduler` runs the delayed restores (default binding: thread_scheduler()); `sleep` is the
    // 30 ms pause before the keystroke (std::this_thread::sleep_for when empty). Tests pass fakes.
    explicit Paster(std::shared_ptr<Backend> backend, std::shared_ptr<Scheduler> scheduler = thread_scheduler(),
                    Sleep sleep = nullptr);

    // Pastes `text` into the focused application: nothing on success, or an error text
    // ("Failed to access clipboard: {}", "Failed to save clipboard: {} (the clipboard was left
    // unchanged)", "Failed to set clipboard: {}", "Failed to create {}: {}",
    // "Failed to create event source", "Failed to create keydown event",
    // "Failed to create keyup event", "Failed to post paste keystroke"). When the keystroke fails
    // every key pressed is released and the saved content is put back at once, or the dictated
    // text is left on the clipboard where the backend keeps it (`keeps_text_when_keys_fail`). On
    // success a restore is scheduled after `restore_delay`. A paste that starts while an earlier
    // one's restore is pending keeps the content saved before the earlier paste. A backend that
    // does not save the clipboard (`saves_clipboard`) gets the text and the keystroke only.
    expected<void, std::string> paste_text(std::string_view text);

    // Puts `backup` back if the clipboard still holds `pasted` (logs why not otherwise).
    expected<void, std::string> restore_clipboard_if_unchanged(const ClipboardBackup& backup, std::string_view pasted);

    // For the end of the program: does a pending restore at once, then hands what we own on the
    // clipboard to the desktop's clipboard manager within `limit`; where none takes it and a
    // `keeper_command` is given, a process of that command keeps it (logs why not when neither).
    expected<void, std::string> hand_over_clipboard(std::chrono::milliseconds limit,
                                                    const std::vector<std::string>& keeper_command = {});

    struct State;  // shared with the pending restore threads

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Scheduler> scheduler_;
};

// The paste platform for a desktop session's routes: the key sender of the paste route and the
// clipboard of the clipboard route, each failing with the route's reason where the session has
// none (defined with the default bindings).
// `portal_keys` sends the keys of the remote-desktop portal route (made by the caller, which
// knows the application's identity; without it that route fails with the reason).
std::shared_ptr<Backend> backend_for_routes(const desktop_session::Routes& routes,
                                            std::shared_ptr<Backend> portal_keys = nullptr);

// Makes the process-wide paster use backend_for_routes(routes) from now on: at start, before the
// first paste, and again whenever the routes change (a paste in flight keeps what it opened);
// without it the paster uses X11 on $DISPLAY. While the paste route is pending, a paste waits a
// few seconds for the next call before it fails and leaves the text on the clipboard.
void set_process_routes(const desktop_session::Routes& routes, std::shared_ptr<Backend> portal_keys = nullptr);

// Pastes with the process-wide paster (X11 on $DISPLAY unless set_process_routes chose otherwise).
// Called on the dictation job thread.
expected<void, std::string> paste_text(std::string_view text);

// Call once when the program exits (quit, SIGTERM): puts back a clipboard a paste has not restored
// yet, then hands the clipboard to the desktop's clipboard manager when one runs, so the user's
// content outlives the program. Without a manager, `keeper_command` (this program started so that
// it runs keep_clipboard_main) is started to keep serving the content. Returns within about 4 s;
// an error text (already logged) when the content could be neither handed over nor kept. Safe to
// call when nothing was ever pasted.
expected<void, std::string> hand_over_clipboard(const std::vector<std::string>& keeper_command = {});

}  // namespace voxtera::paste
