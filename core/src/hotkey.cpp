/*
 * Turns written hotkey text, such as "ctrl+page-up", into a list of tokens, and tokens back into
 * text. parse_hotkey_binding splits the input at each plus sign, parse_segment resolves one piece,
 * and the first failure ends the parse with a message. A finished binding has a display form that
 * parses back to the same tokens, and for some bindings also a global-shortcut form. Parsing and
 * both forms read one table, whose row order must match the numeric values of the token kinds.
 */
#include "voxtera/hotkey.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <fmt/format.h>

#include "voxtera/text.hpp"

namespace voxtera::hotkey {

namespace {

// Parsing matches against names, while label and shortcut are written out. The sided modifiers
// leave shortcut empty, and global_shortcut_form turns them away before reading it.
struct KindInfo {
    HotkeyToken::Kind kind;
    std::string_view label;
    std::vector<std::string_view> names;  // normalised: no spaces, hyphens or underscores; lower case
    std::string_view shortcut;            // modifier or key text of the global-shortcut form; empty = none
};

// Kinds 0..26 (those carrying nothing), in kind order.
const std::array<KindInfo, 27>& named_kinds() {
    // Built once, on the first call. Callers index it by kind value, so a row moved or inserted
    // out of step with the enum would give other keys the wrong label.
    static const std::array<KindInfo, 27> table{{
        {HotkeyToken::Ctrl, "Ctrl", {"ctrl", "control"}, "control"},
        {HotkeyToken::LeftCtrl, "Left Ctrl", {"lctrl", "leftctrl", "leftcontrol"}, ""},
        {HotkeyToken::RightCtrl, "Right Ctrl", {"rctrl", "rightctrl", "rightcontrol"}, ""},
        {HotkeyToken::Alt, "Alt", {"alt", "option"}, "alt"},
        {HotkeyToken::LeftAlt, "Left Alt", {"lalt", "leftalt"}, ""},
        {HotkeyToken::RightAlt, "Right Alt", {"ralt", "rightalt", "altgr"}, ""},
        {HotkeyToken::Shift, "Shift", {"shift"}, "shift"},
        {HotkeyToken::LeftShift, "Left Shift", {"lshift", "leftshift"}, ""},
        {HotkeyToken::RightShift, "Right Shift", {"rshift", "rightshift"}, ""},
        {HotkeyToken::Win, "Win", {"win", "cmd", "meta", "super", "windows", "command"}, "super"},
        {HotkeyToken::LeftWin, "Left Win", {"leftwin", "leftcmd", "leftmeta", "leftsuper", "leftwindows"}, ""},
        {HotkeyToken::RightWin, "Right Win", {"rightwin", "rightcmd", "rightmeta", "rightsuper", "rightwindows"}, ""},
        {HotkeyToken::Space, "Space", {"space", "spacebar"}, "Space"},
        {HotkeyToken::Enter, "Enter", {"enter", "return"}, "Enter"},
        {HotkeyToken::Tab, "Tab", {"tab"}, "Tab"},
        {HotkeyToken::Esc, "Esc", {"esc", "escape"}, "Escape"},
        {HotkeyToken::Backspace, "Backspace", {"backspace"}, "Backspace"},
        {HotkeyToken::Delete, "Delete", {"del", "delete"}, "Delete"},
        {HotkeyToken::Insert, "Insert", {"ins", "insert"}, "Insert"},
        {HotkeyToken::Home, "Home", {"home"}, "Home"},
        {HotkeyToken::End, "End", {"end"}, "End"},
        {HotkeyToken::PageUp, "Page Up", {"pgup", "pageup"}, "PageUp"},
        {HotkeyToken::PageDown, "Page Down", {"pgdn", "pgdown", "pagedown"}, "PageDown"},
        {HotkeyToken::Up, "Up", {"up", "arrowup"}, "ArrowUp"},
        {HotkeyToken::Down, "Down", {"down", "arrowdown"}, "ArrowDown"},
        {HotkeyToken::Left, "Left", {"left", "arrowleft"}, "ArrowLeft"},
        {HotkeyToken::Right, "Right", {"right", "arrowright"}, "ArrowRight"},
    }};
    return table;
}

bool is_sideless_modifier(HotkeyToken::Kind k) {
    return k == HotkeyToken::Ctrl || k == HotkeyToken::Alt || k == HotkeyToken::Shift || k == HotkeyToken::Win;
}

// Full Unicode lower-casing (root locale).
std::string unicode_lower(std::string_view s) {
    std::string out;
    // The root locale keeps the result the same under every system language; Turkish rules would
    // turn "I" into a dotless i, and "INSERT" would then match no name.
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// "f" followed by decimal digits (leading zeros allowed) naming 1..24.
std::optional<int> function_key_number(std::string_view s) {
    if (s.size() < 2 || s[0] != 'f') return std::nullopt;
    std::string_view digits = s.substr(1);
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    // With leading zeros gone, three or more digits are above 24, and stopping here keeps n from
    // overflowing on long input. "f007" gives 7, while "f00" is cut to "0" and fails the range
    // check.
    if (digits.size() > 2) return std::nullopt;
    int n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    if (n < 1 || n > 24) return std::nullopt;
    return n;
}

expected<HotkeyToken, std::string> parse_segment(std::string_view segment) {
    static constexpr std::string_view empty_segment = "Hotkey contains an empty key segment.";
    const std::string_view trimmed = text::trim(segment);
    if (trimmed.empty()) return unexpected(std::string(empty_segment));

    std::string stripped;
    for (char c : trimmed) {
        if (c != ' ' && c != '-' && c != '_') stripped.push_back(c);
    }
    const std::string name = unicode_lower(stripped);
    if (name.empty()) return unexpected(std::string(empty_segment));

    auto unsupported = [&] { return unexpected(fmt::format("Unsupported key `{}`.", text::excerpt(trimmed))); };

    // Single characters are settled here, so a lone "f" is the letter and does not reach the
    // function-key check. A lone non-ASCII letter starts with a byte outside both ranges and is
    // refused.
    if (text::char_count(name) == 1) {
        const char c = name[0];
        if (c >= 'a' && c <= 'z') return HotkeyToken::letter(c);
        if (c >= '0' && c <= '9') return HotkeyToken::digit(c);
        return unsupported();
    }
    for (const auto& info : named_kinds()) {
        for (auto n : info.names) {
            if (n == name) return HotkeyToken(info.kind);
        }
    }
    if (auto n = function_key_number(name)) return HotkeyToken::function_key(*n);
    return unsupported();
}

}  // namespace

// Stored in upper case, since display_label prints the character as it stands.
HotkeyToken HotkeyToken::letter(char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return HotkeyToken(Letter, c);
}

// Holds the character code, so '5' is stored as 53, whereas function_key stores the number itself.
HotkeyToken HotkeyToken::digit(char c) { return HotkeyToken(Digit, c); }

HotkeyToken HotkeyToken::function_key(int number) { return HotkeyToken(FunctionKey, number); }

std::string HotkeyToken::display_label() const {
    switch (kind_) {
        case Letter:
        case Digit: return std::string(1, static_cast<char>(value_));
        case FunctionKey: return fmt::format("F{}", value_);
        default: return std::string(named_kinds()[kind_].label);
    }
}

std::string HotkeyBinding::display_string() const {
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) out += " + ";
        out += tokens[i].display_label();
    }
    return out;
}

// "Ctrl + Shift + K" becomes "control+shift+KeyK". There is no such form for an empty binding, a
// sided modifier, an ordinary key before the last place, or a modifier in the last place.
std::optional<std::string> HotkeyBinding::global_shortcut_form() const {
    if (tokens.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        const auto k = tokens[i].kind();
        if (!is_sideless_modifier(k)) return std::nullopt;
        out += named_kinds()[k].shortcut;
        out += '+';
    }
    const HotkeyToken& last = tokens.back();
    switch (last.kind()) {
        case HotkeyToken::Letter:
            out += "Key";
            out += last.character();
            break;
        case HotkeyToken::Digit: out += last.character(); break;
        case HotkeyToken::FunctionKey: out += fmt::format("F{}", last.function_number()); break;
        default:
            // Depends on the modifier kinds being numbered below Space.
            if (last.kind() < HotkeyToken::Space) return std::nullopt;  // a modifier, sided or not
            out += named_kinds()[last.kind()].shortcut;
    }
    return out;
}

// On success there is at least one token, because empty input yields one empty segment and fails.
// The order of keys is not checked here: "K + Ctrl" parses, and global_shortcut_form is what
// refuses it.
expected<HotkeyBinding, std::string> parse_hotkey_binding(std::string_view input) {
    // Pages and the settings file hand over valid UTF-8; anything else is read leniently so that
    // the error text can still quote what was written.
    const std::string text = text::is_valid_utf8(input) ? std::string(input) : text::decode_lossy(input);
    HotkeyBinding binding;
    std::size_t start = 0;
    for (;;) {
        const std::size_t plus = text.find('+', start);
        const std::string_view segment =
            std::string_view(text).substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        auto token = parse_segment(segment);
        if (!token) return unexpected(token.error());
        // Compares tokens, not spelling, so "Ctrl + Control" is a duplicate, while "Ctrl + Left
        // Ctrl" passes as two different kinds.
        for (const auto& seen : binding.tokens) {
            if (seen == *token) {
                return unexpected(fmt::format("`{}` appears more than once.", token->display_label()));
            }
        }
        binding.tokens.push_back(*token);
        if (plus == std::string::npos) break;
        // A trailing plus leaves start at the end of the text, so the next round sees an empty
        // segment and fails.
        start = plus + 1;
    }
    return binding;
}

// "control+page-up" comes back as "Ctrl + Page Up", and feeding that in again gives the same text.
expected<std::string, std::string> normalize_hotkey_input(std::string_view text) {
    auto binding = parse_hotkey_binding(text);
    if (!binding) return unexpected(binding.error());
    return binding->display_string();
}

}  // namespace voxtera::hotkey
