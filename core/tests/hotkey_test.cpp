/*
 * Checks the hotkey grammar from text to tokens and back. Table rows go through
 * parse_hotkey_binding: accepted ones are compared by display text, global shortcut form and a
 * second parse, refused ones by their exact error text. normalize_hotkey_input runs on the same
 * inputs, so it has to agree with the parser on both outcomes. Two plain tests then look at the
 * tokens themselves, at kinds and stored values that the text tables can't show.
 */
#include "voxtera/hotkey.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace voxtera::hotkey;

namespace {

struct Accepted {
    const char* input;
    const char* display;
    // nullopt means the binding parses but has no global form. In the table these are sided
    // modifiers, modifiers alone, a key before a modifier and two keys.
    std::optional<std::string> shortcut;
};

class HotkeyAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(HotkeyAccepted, DisplayAndGlobalShortcut) {
    const auto& c = GetParam();
    auto binding = parse_hotkey_binding(c.input);
    ASSERT_TRUE(binding) << binding.error();
    EXPECT_EQ(binding->display_string(), c.display);
    EXPECT_EQ(binding->global_shortcut_form(), c.shortcut);
    // A display text parses back to the same binding and display text.
    auto again = parse_hotkey_binding(binding->display_string());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *binding);
    EXPECT_EQ(normalize_hotkey_input(c.input).value(), c.display);
}

// Case, outer blanks and the blank, `-` or `_` inside a name make no difference, and neither do
// leading zeros: "f0000000012" gives F12, while a bare "f" is the letter. "Left" alone is the
// arrow key, but in front of a modifier name it is a side. Token order is kept, so "k+ctrl" shows
// as "K + Ctrl". "ctrl+leftctrl" is no duplicate, because the sided and side-less modifiers are
// different tokens.
INSTANTIATE_TEST_SUITE_P(
    Grammar, HotkeyAccepted,
    testing::Values(Accepted{"ctrl+shift+k", "Ctrl + Shift + K", "control+shift+KeyK"},
                    Accepted{"Right Alt", "Right Alt", std::nullopt},
                    Accepted{" left-ctrl + SPACE ", "Left Ctrl + Space", std::nullopt},
                    Accepted{"LEFT_CTRL", "Left Ctrl", std::nullopt},
                    Accepted{"cmd+alt+5", "Win + Alt + 5", "super+alt+5"},
                    Accepted{"option+return", "Alt + Enter", "alt+Enter"}, Accepted{"esc", "Esc", "Escape"},
                    Accepted{"F24", "F24", "F24"}, Accepted{"f05", "F5", "F5"}, Accepted{"f", "F", "KeyF"},
                    Accepted{"Space", "Space", "Space"}, Accepted{"ctrl+leftctrl", "Ctrl + Left Ctrl", std::nullopt},
                    Accepted{"Shift+Ctrl", "Shift + Ctrl", std::nullopt}, Accepted{"k+ctrl", "K + Ctrl", std::nullopt},
                    Accepted{"ctrl+a+b", "Ctrl + A + B", std::nullopt}, Accepted{"Ctrl", "Ctrl", std::nullopt},
                    Accepted{"altgr", "Right Alt", std::nullopt}, Accepted{"rctrl", "Right Ctrl", std::nullopt},
                    Accepted{"Right Win+tab", "Right Win + Tab", std::nullopt},
                    Accepted{"super+pgdn", "Win + Page Down", "super+PageDown"},
                    Accepted{"Control+Page Up", "Ctrl + Page Up", "control+PageUp"},
                    Accepted{"shift+ins", "Shift + Insert", "shift+Insert"}, Accepted{"del", "Delete", "Delete"},
                    Accepted{"backspace", "Backspace", "Backspace"}, Accepted{"home", "Home", "Home"},
                    Accepted{"end", "End", "End"}, Accepted{"arrow-up", "Up", "ArrowUp"},
                    Accepted{"down", "Down", "ArrowDown"}, Accepted{"Left", "Left", "ArrowLeft"},
                    Accepted{"arrowright", "Right", "ArrowRight"}, Accepted{"windows+0", "Win + 0", "super+0"},
                    Accepted{"l shift+r shift", "Left Shift + Right Shift", std::nullopt},
                    Accepted{"f0000000012", "F12", "F12"}, Accepted{"Enter", "Enter", "Enter"}));

struct Refused {
    const char* input;
    // The whole message. An unsupported key is quoted as typed, only trimmed at the ends, whereas
    // a duplicate is named by its display label: "f1+F01" reports `F1`.
    const char* error;
};

class HotkeyRefused : public testing::TestWithParam<Refused> {};

TEST_P(HotkeyRefused, ErrorText) {
    const auto& c = GetParam();
    auto binding = parse_hotkey_binding(c.input);
    // Has to come before error(), which is meaningful only once the parse has failed.
    ASSERT_FALSE(binding);
    EXPECT_EQ(binding.error(), c.error);
    EXPECT_EQ(normalize_hotkey_input(c.input).error(), c.error);
}

// F0 and F25 sit just outside the function key range. A lone "-" counts as empty, and a tab inside
// a name is not accepted as a blank is. In "ctrl+xx+ctrl" the unknown key is reported, not the
// repeated modifier.
INSTANTIATE_TEST_SUITE_P(Grammar, HotkeyRefused,
                         testing::Values(Refused{"F25", "Unsupported key `F25`."},
                                         Refused{"F0", "Unsupported key `F0`."}, Refused{"fn", "Unsupported key `fn`."},
                                         Refused{"Num 1", "Unsupported key `Num 1`."},
                                         Refused{"capslock", "Unsupported key `capslock`."},
                                         Refused{"é", "Unsupported key `é`."}, Refused{"§", "Unsupported key `§`."},
                                         Refused{"ctrl + Left\tCtrl ", "Unsupported key `Left\tCtrl`."},
                                         Refused{"", "Hotkey contains an empty key segment."},
                                         Refused{"ctrl+", "Hotkey contains an empty key segment."},
                                         Refused{"+k", "Hotkey contains an empty key segment."},
                                         Refused{"ctrl++k", "Hotkey contains an empty key segment."},
                                         Refused{"ctrl+ +k", "Hotkey contains an empty key segment."},
                                         Refused{"ctrl+-", "Hotkey contains an empty key segment."},
                                         Refused{"ctrl+control", "`Ctrl` appears more than once."},
                                         Refused{"a+A", "`A` appears more than once."},
                                         Refused{"f1+F01", "`F1` appears more than once."},
                                         Refused{"ctrl+xx+ctrl", "Unsupported key `xx`."}));

TEST(HotkeyTokens, KindsCarryTheirValues) {
    auto binding = parse_hotkey_binding("ctrl+k+7+f9");
    ASSERT_TRUE(binding);
    // Guards the indexing below, which reaches tokens[3].
    ASSERT_EQ(binding->tokens.size(), 4u);
    EXPECT_EQ(binding->tokens[0].kind(), HotkeyToken::Ctrl);
    EXPECT_EQ(binding->tokens[1], HotkeyToken::letter('K'));
    EXPECT_EQ(binding->tokens[1].character(), 'K');
    EXPECT_EQ(binding->tokens[2], HotkeyToken::digit('7'));
    EXPECT_EQ(binding->tokens[3], HotkeyToken::function_key(9));
    EXPECT_EQ(binding->tokens[3].function_number(), 9);
    // Both tokens are letters, so they differ only if the stored character takes part in the
    // comparison.
    EXPECT_NE(HotkeyToken::letter('A'), HotkeyToken::letter('B'));
    // Pins the enum's numbering. The next test walks kinds by number, so a kind inserted before
    // FunctionKey fails here and is a cue to check that loop's bound.
    EXPECT_EQ(static_cast<int>(HotkeyToken::FunctionKey), 29);
}

TEST(HotkeyTokens, EveryLabelParsesBackToItsKind) {
    // Covers kinds 0 to 26, built from the kind alone. It ends before FunctionKey at 29, which
    // needs a number as well.
    for (std::size_t k = 0; k < 27; ++k) {
        const HotkeyToken token(static_cast<HotkeyToken::Kind>(k));
        auto binding = parse_hotkey_binding(token.display_label());
        ASSERT_TRUE(binding) << token.display_label();
        // A label with a blank in it, such as "Page Down", must still come back as one token.
        ASSERT_EQ(binding->tokens.size(), 1u);
        EXPECT_EQ(binding->tokens[0], token);
    }
}

}  // namespace
