/*
 * Converts a parsed hotkey binding into portal trigger text: modifier names joined by plus signs,
 * then one keysym name, as in "CTRL+SHIFT+k". portal_trigger requires each token before the last
 * to be a modifier and the last to be an ordinary key, and returns nothing otherwise. The text
 * does not tell left from right, so a sided modifier is widened to its plain name and the trigger
 * is marked as not exact.
 */
#include "voxtera/hotkey.hpp"

namespace voxtera::hotkey {

namespace {

// The modifier a token stands for, and whether it names a side.
struct Modifier {
    const char* name;
    bool sided;
};

std::optional<Modifier> modifier_of(HotkeyToken::Kind kind) {
    switch (kind) {
        case HotkeyToken::Ctrl: return Modifier{"CTRL", false};
        case HotkeyToken::LeftCtrl:
        case HotkeyToken::RightCtrl: return Modifier{"CTRL", true};
        case HotkeyToken::Alt: return Modifier{"ALT", false};
        case HotkeyToken::LeftAlt:
        case HotkeyToken::RightAlt: return Modifier{"ALT", true};
        case HotkeyToken::Shift: return Modifier{"SHIFT", false};
        case HotkeyToken::LeftShift:
        case HotkeyToken::RightShift: return Modifier{"SHIFT", true};
        case HotkeyToken::Win: return Modifier{"LOGO", false};
        case HotkeyToken::LeftWin:
        case HotkeyToken::RightWin: return Modifier{"LOGO", true};
        default: return std::nullopt;
    }
}

// The keysym name of an ordinary key.
std::optional<std::string> keysym_of(const HotkeyToken& token) {
    // Spelling and case matter in keysym names: "Page_Up" and "BackSpace" differ from the labels
    // shown to the user. Modifiers fall to the default and give nothing.
    switch (token.kind()) {
        case HotkeyToken::Space: return "space";
        case HotkeyToken::Enter: return "Return";
        case HotkeyToken::Tab: return "Tab";
        case HotkeyToken::Esc: return "Escape";
        case HotkeyToken::Backspace: return "BackSpace";
        case HotkeyToken::Delete: return "Delete";
        case HotkeyToken::Insert: return "Insert";
        case HotkeyToken::Home: return "Home";
        case HotkeyToken::End: return "End";
        case HotkeyToken::PageUp: return "Page_Up";
        case HotkeyToken::PageDown: return "Page_Down";
        case HotkeyToken::Up: return "Up";
        case HotkeyToken::Down: return "Down";
        case HotkeyToken::Left: return "Left";
        case HotkeyToken::Right: return "Right";
        // "k" and "K" are different keysyms; the lower-case one names the key pressed without
        // Shift.
        case HotkeyToken::Letter: {
            const char c = token.character();
            if (c < 'A' || c > 'Z') return std::nullopt;
            return std::string(1, static_cast<char>(c - 'A' + 'a'));
        }
        case HotkeyToken::Digit: {
            const char c = token.character();
            if (c < '0' || c > '9') return std::nullopt;
            return std::string(1, c);
        }
        case HotkeyToken::FunctionKey: {
            const int n = token.function_number();
            if (n < 1 || n > 24) return std::nullopt;
            return "F" + std::to_string(n);
        }
        default: return std::nullopt;
    }
}

}  // namespace

std::optional<PortalTrigger> portal_trigger(const HotkeyBinding& binding) {
    if (binding.tokens.empty()) return std::nullopt;
    PortalTrigger trigger;
    for (std::size_t i = 0; i + 1 < binding.tokens.size(); ++i) {
        const auto modifier = modifier_of(binding.tokens[i].kind());
        if (!modifier) return std::nullopt;
        // "Left Ctrl + Right Ctrl + K" names one modifier twice.
        const std::string part = std::string(modifier->name) + "+";
        // No modifier name ends with another, so finding "CTRL+" in the text means that very
        // modifier was added before. "Ctrl + Left Ctrl + K" is refused here too, although parsing
        // lets it through.
        if (trigger.text.find(part) != std::string::npos) return std::nullopt;
        trigger.text += part;
        if (modifier->sided) trigger.exact = false;
    }
    // A binding of modifiers alone, such as "Ctrl + Shift", stops here.
    const auto key = keysym_of(binding.tokens.back());
    if (!key) return std::nullopt;
    trigger.text += *key;
    return trigger;
}

}  // namespace voxtera::hotkey
