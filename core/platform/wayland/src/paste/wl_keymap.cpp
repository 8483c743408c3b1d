// The virtual keyboard's keymap: a complete one (the seat's, else xkbcommon's default for the
// session's names), with Control and "v" looked up in it.

#include "voxtera/paste/virtual_keyboard.hpp"

#include <fmt/format.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <optional>

namespace voxtera::paste::wayland {

namespace {

using Context = std::unique_ptr<xkb_context, decltype(&xkb_context_unref)>;
using Keymap = std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)>;

// evdev key codes are the xkb key codes less 8.
constexpr xkb_keycode_t kEvdevOffset = 8;
// X clients of Xwayland adopt the keymap: a key of ours must be a key code X has (8 to 255), and
// its name one X can carry (four characters at most).
constexpr xkb_keycode_t kHighestXKeycode = 255;
constexpr const char* kAddedKeyName = "VXVK";

Keymap compile(xkb_context* context, const std::string& text) {
    return Keymap(
        xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS),
        xkb_keymap_unref);
}

std::string as_text(xkb_keymap* keymap) {
    std::unique_ptr<char, decltype(&free)> text(xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1), free);
    return text ? std::string(text.get()) : std::string();
}

// Whether `key` gives `sym` at the first level of `layout`.
bool gives(xkb_keymap* keymap, xkb_keycode_t key, xkb_layout_index_t layout, xkb_keysym_t sym) {
    const xkb_keysym_t* syms = nullptr;
    const int n = xkb_keymap_key_get_syms_by_level(keymap, key, layout, 0, &syms);
    for (int i = 0; i < n; ++i) {
        if (syms[i] == sym) return true;
    }
    return false;
}

struct Found {
    xkb_keycode_t key;
    xkb_layout_index_t layout;
};

// The first key (in key code order) with `sym` in the first layout that has one.
std::optional<Found> find_key(xkb_keymap* keymap, xkb_keysym_t sym) {
    const xkb_keycode_t min = xkb_keymap_min_keycode(keymap);
    const xkb_keycode_t max = std::min(xkb_keymap_max_keycode(keymap), kHighestXKeycode);
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap);
    for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
        for (xkb_keycode_t key = std::max(min, kEvdevOffset + 1); key <= max; ++key) {
            if (layout < xkb_keymap_num_layouts_for_key(keymap, key) && gives(keymap, key, layout, sym)) {
                return Found{key, layout};
            }
        }
    }
    return std::nullopt;
}

// The end of the section that starts with `section` in xkbcommon's text (its closing "};" at the
// start of a line); npos when there is none.
std::size_t section_end(const std::string& text, const char* section) {
    const std::size_t start = text.find(section);
    if (start == std::string::npos) return std::string::npos;
    const std::size_t end = text.find("\n};", start);
    return end == std::string::npos ? end : end + 1;
}

// A layout without a Latin "v" (Russian, Greek, ...): the key at the V position reads as another
// letter, which applications do not take for the paste shortcut. The keymap gets a key of its own
// for "v", on the highest X key code that no key uses (or that a key without symbols holds).
std::optional<std::string> with_v_key(xkb_keymap* keymap, std::string text) {
    const xkb_keycode_t min = std::max(xkb_keymap_min_keycode(keymap), kEvdevOffset + 1);
    const xkb_keycode_t max = std::min(xkb_keymap_max_keycode(keymap), kHighestXKeycode);
    std::optional<xkb_keycode_t> unnamed, unused;
    for (xkb_keycode_t key = max; key >= min && !unnamed; --key) {
        const char* name = xkb_keymap_key_get_name(keymap, key);
        if (name == nullptr) {
            unnamed = key;
        } else if (!unused && xkb_keymap_num_layouts_for_key(keymap, key) == 0) {
            unused = key;
        }
    }
    std::string name;
    if (unnamed) {
        name = kAddedKeyName;
        const std::size_t at = section_end(text, "xkb_keycodes");
        if (at == std::string::npos) return std::nullopt;
        text.insert(at, fmt::format("\t<{}> = {};\n", name, *unnamed));
    } else if (unused) {
        name = xkb_keymap_key_get_name(keymap, *unused);
    } else {
        return std::nullopt;
    }
    const std::size_t at = section_end(text, "xkb_symbols");
    if (at == std::string::npos) return std::nullopt;
    text.insert(at, fmt::format("\tkey <{}> {{ [ v, V ] }};\n", name));
    return text;
}

// What the keystroke needs of a complete keymap, the keymap's text included; nothing when it has
// no Control key or no way to a "v".
std::optional<PasteKeymap> paste_keys(xkb_context* context, Keymap keymap) {
    std::string text = as_text(keymap.get());
    if (text.empty()) return std::nullopt;
    std::optional<Found> v = find_key(keymap.get(), XKB_KEY_v);
    if (!v) {
        auto extended = with_v_key(keymap.get(), std::move(text));
        if (!extended) return std::nullopt;
        keymap = compile(context, *extended);
        if (!keymap) return std::nullopt;
        text = as_text(keymap.get());
        v = find_key(keymap.get(), XKB_KEY_v);
        if (!v || text.empty()) return std::nullopt;
    }
    std::optional<Found> control = find_key(keymap.get(), XKB_KEY_Control_L);
    if (!control) control = find_key(keymap.get(), XKB_KEY_Control_R);
    const xkb_mod_index_t mod = xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_CTRL);
    if (!control || mod == XKB_MOD_INVALID || mod >= 32) return std::nullopt;

    PasteKeymap out;
    out.text = std::move(text);
    out.control_key = control->key - kEvdevOffset;
    out.v_key = v->key - kEvdevOffset;
    out.control_mask = 1u << mod;
    out.layout = v->layout;
    return out;
}

}  // namespace

expected<PasteKeymap, std::string> paste_keymap(const std::string& seat_keymap) {
    // The names of the default keymap come from the environment (XKB_DEFAULT_LAYOUT, ...), as the
    // compositor's own do when its configuration names none.
    Context context(xkb_context_new(XKB_CONTEXT_NO_FLAGS), xkb_context_unref);
    if (!context) return unexpected(std::string("xkbcommon could not make a context"));
    xkb_context_set_log_level(context.get(), XKB_LOG_LEVEL_CRITICAL);
    if (!seat_keymap.empty()) {
        if (Keymap seat = compile(context.get(), seat_keymap)) {
            if (auto keys = paste_keys(context.get(), std::move(seat))) return std::move(*keys);
        }
    }
    Keymap fallback(xkb_keymap_new_from_names(context.get(), nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS), xkb_keymap_unref);
    if (!fallback) return unexpected(std::string("xkbcommon could not compile the default keymap"));
    if (auto keys = paste_keys(context.get(), std::move(fallback))) return std::move(*keys);
    return unexpected(std::string("the keymap has no Control key or no room for V"));
}

}  // namespace voxtera::paste::wayland
