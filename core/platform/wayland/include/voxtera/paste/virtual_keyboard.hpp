#pragma once
// The paste keystroke on compositors that offer virtual keyboards (sway, Hyprland, river and other
// wlroots ones): Ctrl+V from a keyboard of our own, on a Wayland connection of its own.
//
// The keyboard carries a complete keymap: the one the seat gives a keyboard of ours (the user's
// layout) where it gives one, else the last one it gave, else xkbcommon's default for the
// session's names (XKB_DEFAULT_LAYOUT, ...). Toolkits take a paste shortcut only from a keymap
// they can read whole (GTK 3 ignores Ctrl+V from a keymap of two keys). Control and "v" are
// looked up in it: "v" in whichever layout has it, or, on a layout without Latin letters
// (Russian, Greek, ...), on a key the keymap gets for it. The focused window reads the modifier
// state we send, so it gets exactly Ctrl with the V whatever the user still holds on their own
// keyboard. Xwayland takes the last keyboard's keymap for its X clients: they keep the user's
// layout.
//
// Every wait for the compositor is bounded: one that stops answering fails the keystroke.

#include "voxtera/expected.hpp"
#include "voxtera/paste.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace voxtera::paste::wayland {

// Name of the input simulator in "Failed to create {name}: {cause}".
inline constexpr const char* kVirtualKeyboardName = "Wayland virtual keyboard";

// Longest wait for one answer of the compositor (a round trip).
inline constexpr std::chrono::milliseconds kCompositorTimeout{2000};

// The keymap the virtual keyboard uploads, and what the keystroke needs of it.
struct PasteKeymap {
    std::string text;                // xkb text (format 1), as xkbcommon writes it
    std::uint32_t control_key = 0;   // evdev key code of Control
    std::uint32_t v_key = 0;         // evdev key code of a key that gives "v"
    std::uint32_t control_mask = 0;  // the Control modifier in this keymap's masks
    std::uint32_t layout = 0;        // the layout (group) in which that key gives "v"
};

// The keymap for `seat_keymap` (xkb text the seat gave; "" when it gave none): that keymap when
// it compiles and has a Control key, else xkbcommon's default for the environment's names.
expected<PasteKeymap, std::string> paste_keymap(const std::string& seat_keymap = "");

// Ctrl+V through `zwp_virtual_keyboard_v1`. `press(Key::Control)` sends the key and the
// modifier state "Control"; `release(Key::Control)` sends the key and an empty state; `flush`
// sends everything and waits until the compositor has handled it.
class VirtualKeyboardSender final : public KeySender {
public:
    // Connects to `display_name` ("" = $WAYLAND_DISPLAY), binds the manager and the first seat,
    // reads the seat's keymap and creates the keyboard. The error is the cause for "Failed to
    // create {name}: {cause}".
    static expected<std::unique_ptr<VirtualKeyboardSender>, std::string> open(
        const std::string& display_name = "", std::chrono::milliseconds timeout = kCompositorTimeout);

    // The keymap the seat gave (xkb text), "" when it gave none.
    const std::string& seat_keymap() const;
    // The keymap to upload when the seat gives none (the one it gave an earlier keyboard).
    void set_fallback_keymap(std::string text);
    ~VirtualKeyboardSender() override;
    VirtualKeyboardSender(const VirtualKeyboardSender&) = delete;
    VirtualKeyboardSender& operator=(const VirtualKeyboardSender&) = delete;

    // Uploads the keymap and waits for the compositor to take it.
    bool prepare() override;
    bool press(Key key) override;
    bool release(Key key) override;
    bool flush() override;

    // Why the last step failed (empty when none did).
    const std::string& last_error() const;

    struct Impl;

private:
    explicit VirtualKeyboardSender(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The paste's platform where the keystroke goes through a virtual keyboard (a fresh one per
// paste, on `display_name`); the clipboard, its hand-over and its keeping after exit are those
// of `clipboard`.
class VirtualKeyboardBackend final : public Backend {
public:
    explicit VirtualKeyboardBackend(std::shared_ptr<Backend> clipboard, std::string display_name = "",
                                    std::chrono::milliseconds timeout = kCompositorTimeout);
    expected<std::unique_ptr<Clipboard>, std::string> open_clipboard() override;
    expected<std::unique_ptr<KeySender>, std::string> open_key_sender() override;
    std::string key_sender_name() const override { return kVirtualKeyboardName; }
    expected<void, std::string> hand_over_clipboard(std::chrono::milliseconds limit) override;
    expected<void, std::string> keep_clipboard(const std::vector<std::string>& keeper_command) override;

private:
    std::shared_ptr<Backend> clipboard_;
    std::string display_name_;
    std::chrono::milliseconds timeout_;
    // The last keymap the seat gave: the seat gives none while no keyboard of it was used since
    // an earlier virtual keyboard of ours went away.
    std::mutex mutex_;
    std::string seat_keymap_;
};

}  // namespace voxtera::paste::wayland
