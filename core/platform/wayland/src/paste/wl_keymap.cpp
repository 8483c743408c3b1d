// The virtual keyboard's keymap: Left Control and V, compiled and written out by xkbcommon.

#include "voxtera/paste/virtual_keyboard.hpp"

#include <xkbcommon/xkbcommon.h>

#include <memory>

namespace voxtera::paste::wayland {

namespace {

// The key codes are those of the evdev keycodes of a PC keyboard (Control 37, V 55): an X client
// of Xwayland that adopts this keymap finds Control and "v" where they usually are.
constexpr const char* kSource = R"(xkb_keymap {
    xkb_keycodes "voxtera" {
        minimum = 8;
        maximum = 255;
        <LCTL> = 37;
        <AB04> = 55;
    };
    xkb_types "voxtera" {
        type "ONE_LEVEL" {
            modifiers = none;
            level_name[Level1] = "Any";
        };
        type "ALPHABETIC" {
            modifiers = Shift+Lock;
            map[Shift] = Level2;
            map[Lock] = Level2;
            level_name[Level1] = "Base";
            level_name[Level2] = "Caps";
        };
    };
    xkb_compatibility "voxtera" {
        interpret Control_L {
            action = SetMods(modifiers=Control);
        };
    };
    xkb_symbols "voxtera" {
        key <LCTL> { [ Control_L ] };
        key <AB04> { [ v, V ] };
        modifier_map Control { <LCTL> };
    };
};
)";

// evdev key codes are the xkb key codes less 8.
constexpr xkb_keycode_t kEvdevOffset = 8;

}  // namespace

expected<PasteKeymap, std::string> paste_keymap() {
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
        xkb_context_new(
            static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)),
        xkb_context_unref);
    if (!context) return unexpected(std::string("xkbcommon could not make a context"));
    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
        xkb_keymap_new_from_string(context.get(), kSource, XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS),
        xkb_keymap_unref);
    if (!keymap) return unexpected(std::string("xkbcommon could not compile the paste keymap"));

    PasteKeymap out;
    const xkb_keycode_t control = xkb_keymap_key_by_name(keymap.get(), "LCTL");
    const xkb_keycode_t v = xkb_keymap_key_by_name(keymap.get(), "AB04");
    const xkb_mod_index_t mod = xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_CTRL);
    if (control == XKB_KEYCODE_INVALID || v == XKB_KEYCODE_INVALID || mod == XKB_MOD_INVALID || mod >= 32) {
        return unexpected(std::string("the paste keymap lacks Control or V"));
    }
    out.control_key = control - kEvdevOffset;
    out.v_key = v - kEvdevOffset;
    out.control_mask = 1u << mod;

    std::unique_ptr<char, decltype(&free)> text(xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1),
                                                free);
    if (!text) return unexpected(std::string("xkbcommon could not write the paste keymap"));
    out.text = text.get();
    return out;
}

}  // namespace voxtera::paste::wayland
