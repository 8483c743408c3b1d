// The X headers first: they need Xlib's Status macro, which our header takes away.
#include <X11/XKBlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <X11/extensions/XTest.h>

#include "paste/x11_display.hpp"
#include "paste/x11_modifiers.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <thread>

namespace voxtera::paste::x11 {

namespace {

using Keymap = std::array<char, 32>;

// The keymap has one bit per key code, lowest bit first: code 37 is bit 5 of byte 4.
bool is_down(const Keymap& keys, KeyCode code) { return (keys[code / 8] & (1 << (code % 8))) != 0; }

// Judged by the symbol in the first group without any modifier, so a lock that a key gives only
// together with Shift does not count.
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
    // The map is eight rows of max_keypermod slots, with 0 in the unused ones. With 4 slots per
    // row, the row of modifier 2 is entries 8 to 11.
    for (int mod = 0; mod < 8; ++mod) {
        if (mod == LockMapIndex) continue;
        for (int i = 0; i < map->max_keypermod; ++i) {
            const KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
            // One key may be bound to several modifiers; it is listed once, so that a caller
            // releasing the held keys posts a single release for it.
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
    // A length of 1 means one 4-byte unit, which is enough because only the first byte is looked
    // at.
    const bool got = XIGetProperty(d, device, xtest_property, 0, 1, False, AnyPropertyType, &type, &format, &items,
                                   &after, &data) == Success;
    const bool xtest = got && type != None && items > 0 && format == 8 && data != nullptr && data[0] != 0;
    if (data != nullptr) XFree(data);
    return xtest;
}

// The keys down on the enabled keyboard devices: the XTEST device's (`xtest`), or every other
// one's (the user's own keyboards); none without XInput 2, or without an XTEST device to read.
std::optional<Keymap> keys_down_on_keyboards(Display* d, bool xtest) {
    // The XInput version is announced on each connection before its devices are asked for, so this
    // function can be called on any display without earlier setup.
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
    int major = 2, minor = 0;
    if (XIQueryVersion(d, &major, &minor) != Success || major < 2) return std::nullopt;
    // True looks the atom up without creating it. None then means that no device can carry the
    // property: there is no XTEST keyboard to read, and every keyboard counts as the user's.
    const Atom xtest_property = XInternAtom(d, "XTEST Device", True);
    if (xtest && xtest_property == None) return std::nullopt;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
    if (devices == nullptr) return std::nullopt;
    Keymap down{};
    for (int i = 0; i < count; ++i) {
        const XIDeviceInfo& info = devices[i];
        // Only slave keyboards are read. A master keyboard merges the state of its slaves, so it
        // would mix the posted keys with those the user holds.
        if (info.use != XISlaveKeyboard || !info.enabled) continue;
        const bool is_xtest = xtest_property != None && is_xtest_device(d, info.deviceid, xtest_property);
        if (is_xtest != xtest) continue;
        XDevice* device = XOpenDevice(d, static_cast<XID>(info.deviceid));
        if (device == nullptr) continue;
        if (XDeviceState* state = XQueryDeviceState(d, device)) {
            auto* cls = state->data;
            for (int c = 0; c < state->num_classes; ++c) {
                if (cls->c_class == KeyClass) {
                    const auto* k = reinterpret_cast<const XKeyState*>(cls);
                    // The maps are merged with OR: a key counts as down while at least one of the
                    // chosen keyboards holds it.
                    for (int b = 0; b < 32; ++b) down[b] = static_cast<char>(down[b] | k->keys[b]);
                }
                // The class records differ in size, so the next one is found through the length
                // each one carries.
                cls = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(cls) + cls->length);
            }
            XFreeDeviceState(state);
        }
        XCloseDevice(d, device);
    }
    XIFreeDeviceInfo(devices);
    return down;
}

}  // namespace

std::vector<KeyCode> held_modifiers(Display* d) {
    // This is the merged state of the core keyboard, so a key held through XTEST counts here as
    // well as one held by hand.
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
        // A lost connection gives an empty list, which leaves the caller no key to post on it.
        if (dead) return {};
        auto held = held_modifiers(d);
        // The keys are read before the clock, so a limit of 0 still gives one true reading. After
        // that they are read again about every 5 ms.
        if (held.empty() || std::chrono::steady_clock::now() >= end) return held;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<KeyCode> held_on_user_keyboards(Display* d, const std::vector<KeyCode>& codes) {
    if (codes.empty()) return {};
    const std::optional<Keymap> down = keys_down_on_keyboards(d, false);
    // Callers take an empty answer as "let go": restore_modifiers then presses nothing again, and
    // release_on_xtest_when_let_go releases all its copies at once.
    if (!down) return {};
    const Keymap& held = *down;
    std::vector<KeyCode> still;
    for (KeyCode code : codes) {
        if (is_down(held, code)) still.push_back(code);
    }
    return still;
}

void release_on_xtest_when_let_go(const std::string& display_name, std::vector<KeyCode> codes,
                                  std::chrono::milliseconds limit, const std::function<bool()>& give_up) {
    std::atomic<bool> dead{false};
    auto opened = open_display(display_name, &dead);
    if (!opened) return;  // the server is gone, and the keys with it
    Display* d = opened.value();
    // Woken by every key release of any keyboard.
    int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
    if (XQueryExtension(d, "XInputExtension", &opcode, &event, &error) &&
        XIQueryVersion(d, &major, &minor) == Success && major >= 2) {
        // Raw events are delivered to the root window whichever window has the focus. They are
        // selected before the first look at the keys, so a release that comes right after that
        // look still wakes the wait.
        std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
        XISetMask(bits.data(), XI_RawKeyRelease);
        XIEventMask mask{XIAllDevices, static_cast<int>(bits.size()), bits.data()};
        XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    }
    const Atom marker = XInternAtom(d, synthetic_keys_property().c_str(), False);
    auto let_go = [&](const std::vector<KeyCode>& keys) {
        if (keys.empty() || dead) return;
        // Bracketed like the paste's own keys: this process's hotkey reader leaves them out.
        const long one = 1;
        XChangeProperty(d, DefaultRootWindow(d), marker, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&one), 1);
        // The marker's setting, the releases and its deletion go out on one connection, so the
        // server handles them in exactly this order.
        for (KeyCode c : keys) XTestFakeKeyEvent(d, c, False, CurrentTime);
        XDeleteProperty(d, DefaultRootWindow(d), marker);
        // The server has to have handled the releases before the loop ends and the connection is
        // closed.
        XSync(d, False);
    };
    const auto end = SteadyClock::now() + limit;
    constexpr std::chrono::milliseconds kLookForGivingUp{250};
    // Each round looks at the keyboards, lets go of the copies whose key went up, then sleeps
    // until the next release. If Ctrl and Shift are held and Shift goes up, only its copy is
    // released and the loop goes on with Ctrl alone.
    while (!codes.empty() && !dead) {
        const std::vector<KeyCode> held = held_on_user_keyboards(d, codes);
        std::vector<KeyCode> released;
        for (KeyCode c : codes) {
            if (std::find(held.begin(), held.end(), c) == held.end()) released.push_back(c);
        }
        let_go(released);
        // The list only shrinks: a key the user presses again after its release is not followed
        // any more.
        codes = held;
        if (codes.empty()) break;
        if (SteadyClock::now() >= end || give_up()) {
            // At the time limit or on request the remaining copies are released although the user
            // still holds the keys, so none outlives this watcher.
            let_go(codes);
            break;
        }
        // The wait is cut into pieces of at most 250 ms so that `give_up` is asked even when no
        // key moves; the last piece ends at `end`.
        XEvent ignored;
        (void)wait_event(d, dead, std::min(end, SteadyClock::now() + kLookForGivingUp), ignored, [](const XEvent& e) {
            // XInput 2 events arrive as GenericEvent. Their content does not matter, because the
            // next round reads the state of the keys afresh.
            return e.type == GenericEvent;
        });
        while (!dead && XPending(d) > 0) XNextEvent(d, &ignored);  // one look covers them all
    }
    close_display(d, dead);
}

// Compares two views of the keyboard: a key that is down on the XTEST device but up in the merged
// core state is stuck.
std::vector<KeyCode> stuck_on_xtest(Display* d) {
    const std::optional<Keymap> down = keys_down_on_keyboards(d, true);
    if (!down) return {};
    const Keymap& on_xtest = *down;
    Keymap seen{};
    XQueryKeymap(d, seen.data());
    std::vector<KeyCode> stuck;
    // X key codes run from 8 to 255. The counter is an int because an 8-bit KeyCode would wrap to
    // 0 and never reach 256.
    for (int code = 8; code < 256; ++code) {
        if (is_down(on_xtest, static_cast<KeyCode>(code)) && !is_down(seen, static_cast<KeyCode>(code))) {
            stuck.push_back(static_cast<KeyCode>(code));
        }
    }
    return stuck;
}

// The process id keeps running instances apart: process 4321 uses _VOXTERA_SYNTHETIC_KEYS_4321.
std::string synthetic_keys_property() { return "_VOXTERA_SYNTHETIC_KEYS_" + std::to_string(::getpid()); }

}  // namespace voxtera::paste::x11
