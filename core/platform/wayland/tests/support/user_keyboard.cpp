/*
 * Plugs a virtual keyboard into a Wayland compositor and types on it, keeping the modifier state
 * in step with the keys. Both constructors hand plug_in a way to build a keymap; it connects,
 * finds the seat and the keyboard manager, uploads the keymap and sets ok last. After that, press
 * and release go through Impl::send, which also records the keys held down, so that release_all
 * and the destructor can let them go before the connection closes.
 */
#include "user_keyboard.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstring>

namespace voxtera::testutil {

namespace {

// Keycodes here are evdev codes plus 8, as XKB numbers them: left Control is 29 in evdev and 37 in
// the keymap. Right Alt alone depends on the argument: AltGr gives ISO_Level3_Shift on Mod5,
// otherwise the key is Alt_R on Mod1. A key that is to be pressed needs an entry in both the
// keycodes and the symbols.
std::string keymap_source(UserKeyboard::RightAlt right_alt) {
    const bool altgr = right_alt == UserKeyboard::RightAlt::AltGr;
    return std::string(R"(xkb_keymap {
    xkb_keycodes "user" {
        minimum = 8; maximum = 255;
        <LCTL> = 37; <LFSH> = 50; <AB04> = 55; <AC08> = 45; <RALT> = 108; <LWIN> = 133;
    };
    xkb_types "user" {
        type "ONE_LEVEL" { modifiers = none; level_name[Level1] = "Any"; };
        type "ALPHABETIC" {
            modifiers = Shift+Lock; map[Shift] = Level2; map[Lock] = Level2;
            level_name[Level1] = "Base"; level_name[Level2] = "Caps";
        };
    };
    xkb_compatibility "user" {
        interpret Control_L { action = SetMods(modifiers=Control); };
        interpret Shift_L { action = SetMods(modifiers=Shift); };
        interpret Alt_R { action = SetMods(modifiers=Mod1); };
        interpret ISO_Level3_Shift { action = SetMods(modifiers=Mod5); };
        interpret Super_L { action = SetMods(modifiers=Mod4); };
    };
    xkb_symbols "user" {
        key <LCTL> { [ Control_L ] };
        key <LFSH> { [ Shift_L ] };
        key <AB04> { [ v, V ] };
        key <AC08> { [ k, K ] };
        key <LWIN> { [ Super_L ] };
        modifier_map Control { <LCTL> };
        modifier_map Shift { <LFSH> };
        modifier_map Mod4 { <LWIN> };
)") +
           (altgr ? "        key <RALT> { [ ISO_Level3_Shift ] };\n        modifier_map Mod5 { <RALT> };\n"
                  : "        key <RALT> { [ Alt_R ] };\n        modifier_map Mod1 { <RALT> };\n") +
           "    };\n};\n";
}

// Declared ahead because the listener needs its address, while its body needs the complete Impl.
void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t);
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener{on_global, on_global_remove};

}  // namespace

struct UserKeyboard::Impl {
    wl_display* display = nullptr;
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;
    // Evdev codes of the keys held, in press order; a key pressed twice is in it twice until its
    // release.
    std::vector<std::uint32_t> down;
    std::string error;
    bool ok = false;

    ~Impl() {
        if (keyboard != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard);
        if (display != nullptr) {
            // The round trip lets the compositor handle the keyboard's destruction before the
            // connection goes.
            wl_display_roundtrip(display);
            wl_display_disconnect(display);
        }
        if (state != nullptr) xkb_state_unref(state);
        if (keymap != nullptr) xkb_keymap_unref(keymap);
        if (context != nullptr) xkb_context_unref(context);
    }

    // Sends the key, then the modifiers that result from it, because the compositor does not work
    // them out from a virtual keyboard's keys. Pressing 29 updates keycode 37 in the local state,
    // which then reports Control as depressed. Returns false without sending anything if the
    // set-up failed.
    bool send(std::uint32_t key, bool press) {
        if (!ok) return false;
        using namespace std::chrono;
        // Milliseconds cut to 32 bits, so the value wraps after about 49 days; the protocol leaves
        // the time base open.
        const auto time =
            static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
        zwp_virtual_keyboard_v1_key(keyboard, time, key,
                                    press ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        xkb_state_update_key(state, key + 8, press ? XKB_KEY_DOWN : XKB_KEY_UP);
        zwp_virtual_keyboard_v1_modifiers(keyboard, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                                          xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                                          xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
                                          xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
        if (press) {
            down.push_back(key);
        } else {
            // Removes every entry of the key, so one release also clears a repeated press.
            down.erase(std::remove(down.begin(), down.end(), key), down.end());
        }
        // Returns once the compositor has processed the requests above; a negative result means
        // that the connection failed.
        return wl_display_roundtrip(display) >= 0;
    }
};

namespace {

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* s = static_cast<UserKeyboard::Impl*>(data);
    // The first seat announced is kept, and later ones are ignored.
    if (s->seat == nullptr && std::strcmp(interface, wl_seat_interface.name) == 0) {
        s->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        s->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
}

}  // namespace

namespace {

// Connects, compiles the keymap with `make` and plugs the keyboard in.
void plug_in(UserKeyboard::Impl& s, const std::string& wayland_display,
             const std::function<xkb_keymap*(xkb_context*)>& make);

}  // namespace

UserKeyboard::UserKeyboard(const std::string& wayland_display, RightAlt right_alt) : impl_(std::make_unique<Impl>()) {
    plug_in(*impl_, wayland_display, [&](xkb_context* context) {
        const std::string source = keymap_source(right_alt);
        return xkb_keymap_new_from_string(context, source.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                          XKB_KEYMAP_COMPILE_NO_FLAGS);
    });
}

UserKeyboard::UserKeyboard(const std::string& wayland_display, const std::string& layout)
    : impl_(std::make_unique<Impl>()) {
    plug_in(*impl_, wayland_display, [&](xkb_context* context) {
        const xkb_rule_names names{"evdev", "pc105", layout.c_str(), "", ""};
        return xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    });
}

namespace {

// Each failure sets error and returns with ok still false; whatever was made by then stays in s
// for ~Impl to free. The make function runs only after the compositor has proved to have the
// needed globals.
void plug_in(UserKeyboard::Impl& s, const std::string& wayland_display,
             const std::function<xkb_keymap*(xkb_context*)>& make) {
    s.display = wl_display_connect(wayland_display.c_str());
    if (s.display == nullptr) {
        s.error = "cannot connect to " + wayland_display;
        return;
    }
    wl_registry* registry = wl_display_get_registry(s.display);
    wl_registry_add_listener(registry, &kRegistryListener, &s);
    // The globals are announced during this round trip, so on_global has filled in seat and
    // manager when it returns.
    wl_display_roundtrip(s.display);
    if (s.seat == nullptr || s.manager == nullptr) {
        s.error = "the compositor has no seat or no virtual keyboard manager";
        return;
    }
    // Ignores the XKB_DEFAULT_* variables, so the environment of the test run cannot change the
    // keymap.
    s.context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    s.keymap = make(s.context);
    if (s.keymap == nullptr) {
        s.error = "the user keymap does not compile";
        return;
    }
    s.state = xkb_state_new(s.keymap);
    char* text = xkb_keymap_get_as_string(s.keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    // The size given to the compositor counts the terminating null byte as well.
    const std::size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("user-keymap", MFD_CLOEXEC);
    const bool written = fd >= 0 && write(fd, text, size) == static_cast<ssize_t>(size);
    free(text);
    if (!written) {
        s.error = "cannot write the user keymap";
        if (fd >= 0) close(fd);
        return;
    }
    s.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(s.manager, s.seat);
    zwp_virtual_keyboard_v1_keymap(s.keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
    // libwayland duplicated the descriptor when it queued the request, so this copy can go.
    close(fd);
    // Creation and keymap are only requests until here; a protocol error in answer to them shows
    // up as a negative result.
    if (wl_display_roundtrip(s.display) < 0) {
        s.error = "the compositor refused the user keyboard";
        return;
    }
    s.ok = true;
}

}  // namespace

// impl_ is destroyed after this body, so the connection is still there to send the releases.
UserKeyboard::~UserKeyboard() { release_all(); }

bool UserKeyboard::ok() const { return impl_->ok; }
const std::string& UserKeyboard::error() const { return impl_->error; }
bool UserKeyboard::press(std::uint32_t key) { return impl_->send(key, true); }
bool UserKeyboard::release(std::uint32_t key) { return impl_->send(key, false); }

// Lets keys go in reverse order of pressing. The call to send stands before "&& all" so that one
// failure does not skip the remaining keys. The loop ends even on a dead connection, because send
// drops the key from down whatever its round trip returns, and down stays empty when the keyboard
// was never ready.
bool UserKeyboard::release_all() {
    bool all = true;
    while (!impl_->down.empty()) all = impl_->send(impl_->down.back(), false) && all;
    return all;
}

}  // namespace voxtera::testutil
