/*
 * Turns shortcut text such as "Ctrl+Shift+K" into an Accelerator, and canonical key names into X11
 * keysyms. Parsing splits the text at each plus sign, sets one flag per modifier and lets
 * canonical_key settle the spelling of the last part. The names canonical_key gives are ones that
 * keysyms_for_key knows, so a new key has to be added to both. The two share function_key_number,
 * which keeps them agreed on the range of function keys.
 */
#include <framework/accelerator.hpp>

#include <X11/keysym.h>

#include <cctype>
#include <map>
#include <optional>

namespace voxtera::framework {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative char values,
// which bytes outside ASCII can be.
std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// The number of a function key from the digits after "F": one or two digits without a
// leading zero, 1 to 24.
std::optional<int> function_key_number(std::string_view digits) {
    // Two digits at most keep n below 100, so the sum cannot overflow. The zero test refuses both
    // "0" and "05".
    if (digits.empty() || digits.size() > 2 || digits[0] == '0') return std::nullopt;
    int n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    // Two digits can still say 25 to 99, which are refused here.
    if (n < 1 || n > 24) return std::nullopt;
    return n;
}

// Canonical names of the keys a shortcut can end with.
std::optional<std::string> canonical_key(std::string_view name) {
    // The left side must be lower case, since the lookup uses the lowered name. Several spellings
    // may share one result, as "esc" and "escape" do.
    static const std::map<std::string, std::string> named = {
        {"space", "Space"},
        {"enter", "Enter"},
        {"return", "Enter"},
        {"tab", "Tab"},
        {"escape", "Escape"},
        {"esc", "Escape"},
        {"backspace", "Backspace"},
        {"delete", "Delete"},
        {"insert", "Insert"},
        {"home", "Home"},
        {"end", "End"},
        {"pageup", "PageUp"},
        {"pagedown", "PageDown"},
        {"arrowup", "ArrowUp"},
        {"arrowdown", "ArrowDown"},
        {"arrowleft", "ArrowLeft"},
        {"arrowright", "ArrowRight"},
        {"up", "ArrowUp"},
        {"down", "ArrowDown"},
        {"left", "ArrowLeft"},
        {"right", "ArrowRight"},
    };
    std::string l = lower(name);
    if (auto it = named.find(l); it != named.end()) return it->second;
    // "KeyK", "keyk" and "k" all end up as "KeyK".
    if (l.size() == 4 && l.starts_with("key") && l[3] >= 'a' && l[3] <= 'z') {
        return std::string("Key") + static_cast<char>(std::toupper(static_cast<unsigned char>(l[3])));
    }
    if (l.size() == 1 && l[0] >= 'a' && l[0] <= 'z') {
        return std::string("Key") + static_cast<char>(std::toupper(static_cast<unsigned char>(l[0])));
    }
    if (l.size() == 1 && l[0] >= '0' && l[0] <= '9') return std::string("Digit") + l;
    if (l.size() == 6 && l.starts_with("digit") && l[5] >= '0' && l[5] <= '9') return std::string("Digit") + l[5];
    // A lone "f" has already become "KeyF" above, so what arrives here is longer, such as "f5".
    if (l.starts_with('f')) {
        if (auto n = function_key_number(std::string_view(l).substr(1))) return "F" + std::to_string(*n);
    }
    return std::nullopt;
}

}  // namespace

// All parts before the last must be modifiers and the last must be a key. Spaces are not trimmed,
// so "Ctrl + K" fails on the modifier "Ctrl ".
expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
    Accelerator a;
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t plus = text.find('+', start);
        // Empty parts are kept. Empty text therefore gives one empty part, which makes
        // parts.back() valid, and "Ctrl+" fails later with an unknown key.
        parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        std::string m = lower(parts[i]);
        // Spellings of one modifier lead to the same flag, so "Ctrl+Control+K" is caught as a
        // repetition.
        bool* flag = nullptr;
        if (m == "control" || m == "ctrl")
            flag = &a.control;
        else if (m == "alt" || m == "option")
            flag = &a.alt;
        else if (m == "shift")
            flag = &a.shift;
        else if (m == "super" || m == "meta" || m == "cmd" || m == "command")
            flag = &a.super;
        if (!flag)
            return unexpected("unknown modifier \"" + std::string(parts[i]) + "\" in shortcut \"" + std::string(text) +
                              "\"");
        if (*flag)
            return unexpected("modifier \"" + std::string(parts[i]) + "\" repeated in shortcut \"" + std::string(text) +
                              "\"");
        *flag = true;
    }
    // No modifier is required, so "F5" alone passes, while "Ctrl" alone fails because
    // canonical_key knows no modifier names.
    auto key = canonical_key(parts.back());
    if (!key)
        return unexpected("unknown key \"" + std::string(parts.back()) + "\" in shortcut \"" + std::string(text) +
                          "\"");
    a.key = *key;
    return a;
}

// Names are matched with their exact case, as canonical_key writes them. The table also takes
// modifier names, with or without a side. An unknown name gives an empty list.
std::vector<unsigned long> keysyms_for_key(std::string_view key) {
    // std::less<> lets find take the string_view without building a string.
    static const std::map<std::string, std::vector<unsigned long>, std::less<>> table = {
        {"ControlLeft", {XK_Control_L}},
        {"ControlRight", {XK_Control_R}},
        {"Control", {XK_Control_L, XK_Control_R}},
        {"AltLeft", {XK_Alt_L}},
        {"AltRight", {XK_Alt_R, XK_ISO_Level3_Shift}},
        {"Alt", {XK_Alt_L, XK_Alt_R, XK_ISO_Level3_Shift}},
        {"ShiftLeft", {XK_Shift_L}},
        {"ShiftRight", {XK_Shift_R}},
        {"Shift", {XK_Shift_L, XK_Shift_R}},
        {"MetaLeft", {XK_Super_L, XK_Meta_L}},
        {"MetaRight", {XK_Super_R, XK_Meta_R}},
        {"Meta", {XK_Super_L, XK_Super_R, XK_Meta_L, XK_Meta_R}},
        {"Space", {XK_space}},
        {"Enter", {XK_Return}},
        {"Tab", {XK_Tab}},
        {"Escape", {XK_Escape}},
        {"Backspace", {XK_BackSpace}},
        {"Delete", {XK_Delete}},
        {"Insert", {XK_Insert}},
        {"Home", {XK_Home}},
        {"End", {XK_End}},
        {"PageUp", {XK_Page_Up}},
        {"PageDown", {XK_Page_Down}},
        {"ArrowUp", {XK_Up}},
        {"ArrowDown", {XK_Down}},
        {"ArrowLeft", {XK_Left}},
        {"ArrowRight", {XK_Right}},
    };
    if (auto it = table.find(key); it != table.end()) return it->second;
    if (key.size() == 4 && key.starts_with("Key") && key[3] >= 'A' && key[3] <= 'Z') {
        // Letters map to the lower-case keysyms: "KeyC" gives XK_a + 2, which is XK_c.
        return {static_cast<unsigned long>(XK_a + (key[3] - 'A'))};
    }
    if (key.size() == 6 && key.starts_with("Digit") && key[5] >= '0' && key[5] <= '9') {
        return {static_cast<unsigned long>(XK_0 + (key[5] - '0'))};
    }
    if (key.starts_with("F")) {
        // The function keysyms are consecutive, so "F12" is XK_F1 + 11.
        if (auto n = function_key_number(key.substr(1))) return {static_cast<unsigned long>(XK_F1 + (*n - 1))};
    }
    return {};
}

}  // namespace voxtera::framework
