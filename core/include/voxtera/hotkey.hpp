#pragma once
// The dictation hotkey grammar: parsing a hotkey text such as "Right Alt" or "Ctrl + Shift + K"
// into an ordered list of keys, its canonical display text and its global-shortcut form.
// Platform-free: mapping tokens to key codes is the desktop shell's job.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxtera/expected.hpp"

namespace voxtera::hotkey {

// One key of a binding.
class HotkeyToken {
public:
    // The thirty kinds, in the fixed order by which key-code tables are indexed.
    enum Kind : std::uint8_t {
        Ctrl,
        LeftCtrl,
        RightCtrl,
        Alt,
        LeftAlt,
        RightAlt,
        Shift,
        LeftShift,
        RightShift,
        Win,
        LeftWin,
        RightWin,
        Space,
        Enter,
        Tab,
        Esc,
        Backspace,
        Delete,
        Insert,
        Home,
        End,
        PageUp,
        PageDown,
        Up,
        Down,
        Left,
        Right,
        Letter,       // carries an upper-case letter 'A'..'Z'
        Digit,        // carries a digit '0'..'9'
        FunctionKey,  // carries a number 1..24
    };
    static constexpr std::size_t kind_count = 30;

    // A token of one of the kinds that carry nothing (Ctrl .. Right).
    constexpr HotkeyToken(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
    // 'A'..'Z' (lower case is accepted and upper-cased).
    static HotkeyToken letter(char c);
    // '0'..'9'.
    static HotkeyToken digit(char c);
    // 1..24.
    static HotkeyToken function_key(int number);

    Kind kind() const { return kind_; }
    // The letter or digit of a Letter or Digit token, 0 otherwise.
    char character() const { return kind_ == Letter || kind_ == Digit ? static_cast<char>(value_) : '\0'; }
    // The number of a FunctionKey token, 0 otherwise.
    int function_number() const { return kind_ == FunctionKey ? value_ : 0; }

    // "Ctrl", "Left Alt", "Page Up", "K", "5", "F12", ...
    std::string display_label() const;

    bool operator==(const HotkeyToken&) const = default;

private:
    HotkeyToken(Kind kind, int value) : kind_(kind), value_(value) {}
    Kind kind_;
    int value_ = 0;
};

// One or more distinct tokens, in the order they were written (never sorted).
struct HotkeyBinding {
    std::vector<HotkeyToken> tokens;

    // The display labels joined by " + ".
    std::string display_string() const;

    // The accelerator text for a system-wide shortcut ("control+shift+KeyK"), or nothing when
    // the binding is not zero or more side-less modifiers followed by one ordinary key.
    std::optional<std::string> global_shortcut_form() const;

    bool operator==(const HotkeyBinding&) const = default;
};

// Parses a hotkey text. Errors: "Hotkey contains an empty key segment.",
// "Unsupported key `{}`.", "`{}` appears more than once.".
expected<HotkeyBinding, std::string> parse_hotkey_binding(std::string_view text);

// The display text of the text's binding, or the parser's error text unchanged.
expected<std::string, std::string> normalize_hotkey_input(std::string_view text);

}  // namespace voxtera::hotkey
