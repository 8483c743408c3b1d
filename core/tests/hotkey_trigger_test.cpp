#include <gtest/gtest.h>

#include "voxtera/hotkey.hpp"

namespace voxtera::hotkey {
namespace {

struct TriggerCase {
    const char* hotkey;
    std::optional<PortalTrigger> trigger;
};

TEST(PortalTrigger, FromTheHotkeyGrammar) {
    const TriggerCase cases[] = {
        {"Ctrl + Shift + K", PortalTrigger{"CTRL+SHIFT+k", true}},
        {"Alt + Space", PortalTrigger{"ALT+space", true}},
        {"Win + F5", PortalTrigger{"LOGO+F5", true}},
        {"Ctrl + 5", PortalTrigger{"CTRL+5", true}},
        {"F9", PortalTrigger{"F9", true}},
        {"F24", PortalTrigger{"F24", true}},
        {"Ctrl + Enter", PortalTrigger{"CTRL+Return", true}},
        {"Shift + Backspace", PortalTrigger{"SHIFT+BackSpace", true}},
        {"Ctrl + Page Up", PortalTrigger{"CTRL+Page_Up", true}},
        {"Alt + Esc", PortalTrigger{"ALT+Escape", true}},
        {"Ctrl + Up", PortalTrigger{"CTRL+Up", true}},
        // The trigger has no sides: a sided modifier is bound as the side-less one.
        {"Right Ctrl + K", PortalTrigger{"CTRL+k", false}},
        {"Left Alt + Shift + D", PortalTrigger{"ALT+SHIFT+d", false}},
        // Nothing to bind as asked: a lone modifier, modifiers only, a key before a modifier,
        // one modifier named twice.
        {"Right Alt", std::nullopt},
        {"Ctrl", std::nullopt},
        {"Ctrl + Shift", std::nullopt},
        {"K + Ctrl", std::nullopt},
        {"Left Ctrl + Right Ctrl + K", std::nullopt},
        {"A + B", std::nullopt},
    };
    for (const auto& c : cases) {
        auto binding = parse_hotkey_binding(c.hotkey);
        if (!binding) {
            ADD_FAILURE() << c.hotkey << ": " << binding.error();
            continue;
        }
        EXPECT_EQ(portal_trigger(*binding), c.trigger) << c.hotkey;
    }
}

}  // namespace
}  // namespace voxtera::hotkey
