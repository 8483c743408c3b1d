#pragma once
// The user's own keyboard in tests on a headless compositor: a second virtual keyboard, with a
// keymap of a PC keyboard's modifier keys, that holds keys down while the code under test works.
// It also gives the seat a keyboard at all (a headless compositor has none), as on a desktop.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace voxtera::testutil {

class UserKeyboard {
public:
    // What Right Alt is on the user's layout: Alt (US) or AltGr (Brazilian, German, ...).
    enum class RightAlt { Alt, AltGr };

    // Connects to `wayland_display` and makes the keyboard; ok() is false when it could not.
    explicit UserKeyboard(const std::string& wayland_display, RightAlt right_alt = RightAlt::Alt);
    // A keyboard with the complete keymap of `layout` (xkb names: "us", "ru", "us,ru", ...), as a
    // desktop's keyboard has.
    UserKeyboard(const std::string& wayland_display, const std::string& layout);
    ~UserKeyboard();
    UserKeyboard(const UserKeyboard&) = delete;
    UserKeyboard& operator=(const UserKeyboard&) = delete;

    bool ok() const;
    const std::string& error() const;

    // Presses (or releases) a key by its evdev code, with the modifier state it gives, and waits
    // until the compositor has handled it.
    bool press(std::uint32_t evdev_key);
    bool release(std::uint32_t evdev_key);
    // Releases every key still down.
    bool release_all();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// evdev key codes the tests use.
inline constexpr std::uint32_t kKeyLeftCtrl = 29;
inline constexpr std::uint32_t kKeyLeftShift = 42;
inline constexpr std::uint32_t kKeyV = 47;
inline constexpr std::uint32_t kKeyK = 37;
inline constexpr std::uint32_t kKeyRightAlt = 100;
inline constexpr std::uint32_t kKeyLeftMeta = 125;

}  // namespace voxtera::testutil
