// The X headers first: they need Xlib's Status macro, which our header takes away.
#include <X11/XKBlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include "paste/x11_modifiers.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <thread>

namespace voxtera::paste::x11 {

namespace {

using Keymap = std::array<char, 32>;

bool is_down(const Keymap& keys, KeyCode code) { return (keys[code / 8] & (1 << (code % 8))) != 0; }

bool is_lock_key(Display* d, KeyCode code) {
    switch (XkbKeycodeToKeysym(d, code, 0, 0)) {
        case XK_Caps_Lock:
        case XK_Shift_Lock:
        case XK_Num_Lock:
        case XK_Scroll_Lock:
        case XK_ISO_Lock:
        case XK_ISO_Level3_Lock:
        case XK_ISO_Level5_Lock:
        case XK_ISO_Group_Lock: return true;
        default: return false;
    }
}

// The key codes bound to a modifier, lock keys and the Lock modifier itself left out.
std::vector<KeyCode> modifier_keys(Display* d) {
    std::vector<KeyCode> codes;
    XModifierKeymap* map = XGetModifierMapping(d);
    if (map == nullptr) return codes;
    for (int mod = 0; mod < 8; ++mod) {
        if (mod == LockMapIndex) continue;
        for (int i = 0; i < map->max_keypermod; ++i) {
            const KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
            if (code != 0 && !is_lock_key(d, code) && std::find(codes.begin(), codes.end(), code) == codes.end()) {
                codes.push_back(code);
            }
        }
    }
    XFreeModifiermap(map);
    return codes;
}

bool is_xtest_device(Display* d, int device, Atom xtest_property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool got = XIGetProperty(d, device, xtest_property, 0, 1, False, AnyPropertyType, &type, &format, &items,
                                   &after, &data) == Success;
    const bool xtest = got && type != None && items > 0 && format == 8 && data != nullptr && data[0] != 0;
    if (data != nullptr) XFree(data);
    return xtest;
}

}  // namespace

std::vector<KeyCode> held_modifiers(Display* d) {
    Keymap keys{};
    XQueryKeymap(d, keys.data());
    std::vector<KeyCode> held;
    for (KeyCode code : modifier_keys(d)) {
        if (is_down(keys, code)) held.push_back(code);
    }
    return held;
}

std::vector<KeyCode> wait_for_modifiers_up(Display* d, const std::atomic<bool>& dead, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (dead) return {};
        auto held = held_modifiers(d);
        if (held.empty() || std::chrono::steady_clock::now() >= end) return held;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<KeyCode> held_on_user_keyboards(Display* d, const std::vector<KeyCode>& codes) {
    int opcode = 0, event = 0, error = 0;
    if (codes.empty() || !XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return {};
    int major = 2, minor = 0;
    if (XIQueryVersion(d, &major, &minor) != Success || major < 2) return {};
    const Atom xtest_property = XInternAtom(d, "XTEST Device", True);
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
    if (devices == nullptr) return {};
    Keymap held{};
    for (int i = 0; i < count; ++i) {
        const XIDeviceInfo& info = devices[i];
        if (info.use != XISlaveKeyboard || !info.enabled) continue;
        if (xtest_property != None && is_xtest_device(d, info.deviceid, xtest_property)) continue;
        XDevice* device = XOpenDevice(d, static_cast<XID>(info.deviceid));
        if (device == nullptr) continue;
        if (XDeviceState* state = XQueryDeviceState(d, device)) {
            auto* cls = state->data;
            for (int c = 0; c < state->num_classes; ++c) {
                if (cls->c_class == KeyClass) {
                    const auto* k = reinterpret_cast<const XKeyState*>(cls);
                    for (int b = 0; b < 32; ++b) held[b] = static_cast<char>(held[b] | k->keys[b]);
                }
                cls = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(cls) + cls->length);
            }
            XFreeDeviceState(state);
        }
        XCloseDevice(d, device);
    }
    XIFreeDeviceInfo(devices);
    std::vector<KeyCode> still;
    for (KeyCode code : codes) {
        if (is_down(held, code)) still.push_back(code);
    }
    return still;
}

std::string synthetic_keys_property() { return "_VOXTERA_SYNTHETIC_KEYS_" + std::to_string(::getpid()); }

}  // namespace voxtera::paste::x11
