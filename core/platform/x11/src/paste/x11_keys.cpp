// The paste keystroke through XTest, and the backend that hands out clipboards and key senders.

#include "voxtera/paste/x11.hpp"

// XTest's header needs Xlib's Status macro, which the header after it takes away.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "paste/x11_display.hpp"
#include "paste/x11_modifiers.hpp"

#include "voxtera/threads.hpp"

#include <algorithm>

namespace voxtera::paste::x11 {

namespace {

// How long the copy of a key the user holds on past a paste is kept down on the XTEST device at
// most; after it the copy is let go even though the user still holds the key.
constexpr std::chrono::seconds kLetGoWatch{60};

// The first symbol of `code` in the core keyboard mapping.
KeySym first_symbol(Display* d, KeyCode code) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d, code, 1, &per);
    if (syms == nullptr) return NoSymbol;
    const KeySym first = per > 0 ? syms[0] : NoSymbol;
    XFree(syms);
    return first;
}

// A key code that no key uses (no symbol at all), from the top; 0 when there is none.
KeyCode spare_keycode(Display* d) {
    int min = 0, max = 0;
    XDisplayKeycodes(d, &min, &max);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    if (syms == nullptr) return 0;
    KeyCode found = 0;
    for (int code = max; code >= min && found == 0; --code) {
        const KeySym* row = syms + static_cast<std::ptrdiff_t>(code - min) * per;
        if (std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; })) found = static_cast<KeyCode>(code);
    }
    XFree(syms);
    return found;
}

}  // namespace

struct XTestKeySender::Impl {
    Display* display = nullptr;
    std::atomic<bool> dead{false};
    KeyCode control = 0;
    KeyCode v = 0;
    KeyCode borrowed = 0;  // a spare key code we mapped to "v" ourselves
    std::chrono::milliseconds modifier_wait{0};
    std::string display_name;
    std::vector<KeyCode> down;    // keys this sender pressed and has not released yet
    std::vector<KeyCode> lifted;  // modifier keys the user held, released for the keystroke
    Atom marker = None;
    bool marking = false;

    ~Impl() {
        // A keystroke that failed half-way: nothing of ours stays down, and the keyboard goes
        // back as the user holds it.
        release_all();
        restore_modifiers();
        end_marking();
        if (!dead) XSync(display, False);
        // Gives the borrowed key code back, unless someone remapped it meanwhile.
        if (borrowed != 0 && !dead && first_symbol(display, borrowed) == XK_v) {
            KeySym nothing = NoSymbol;
            XChangeKeyboardMapping(display, borrowed, 1, &nothing, 1);
            XSync(display, False);
        }
        close_display(display, dead);
    }

    KeyCode code(Key key) const { return key == Key::Control ? control : v; }

    // Our keys are posted between the setting and the deletion of a root window property, which
    // this process's hotkey reader sees in the same order as the keys themselves.
    void begin_marking() {
        if (marking || dead) return;
        const Window root = DefaultRootWindow(display);
        marker = XInternAtom(display, synthetic_keys_property().c_str(), False);
        const long one = 1;
        XChangeProperty(display, root, marker, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&one), 1);
        marking = true;
    }
    void end_marking() {
        if (!marking) return;
        marking = false;
        if (!dead) XDeleteProperty(display, DefaultRootWindow(display), marker);
    }

    // The modifiers the user still holds (a hotkey just tapped) would turn Ctrl+V into another
    // shortcut: they are waited for a moment, and those still down are released for the keystroke.
    // Keys left down on the XTEST device that no keyboard holds any more (stuck there by an
    // earlier run) are let go first: the X server would drop our next press of such a key.
    void lift_modifiers() {
        if (dead) return;
        const std::vector<KeyCode> stuck = stuck_on_xtest(display);
        lifted = wait_for_modifiers_up(display, dead, modifier_wait);
        begin_marking();
        for (KeyCode c : stuck) XTestFakeKeyEvent(display, c, False, CurrentTime);
        for (KeyCode c : lifted) XTestFakeKeyEvent(display, c, False, CurrentTime);
    }

    // Presses again, through XTEST, the lifted keys the user still holds on a keyboard of their
    // own, so that the chord they hold goes on as they hold it (a key they hold on repeats with
    // its modifiers, a grab stays whole). The XTEST device then holds a copy of each, which it
    // must let go once the user lets go of the key: otherwise the X server would drop the next
    // XTEST press of that key, and a later paste would arrive as a bare "v". A watcher on the
    // shared executor lets go of each copy as the user lets go of the key.
    void restore_modifiers() {
        if (lifted.empty() || dead) return;
        XSync(display, False);
        const std::vector<KeyCode> held = held_on_user_keyboards(display, lifted);
        lifted.clear();
        if (held.empty()) return;
        for (KeyCode c : held) XTestFakeKeyEvent(display, c, True, CurrentTime);
        XSync(display, False);
        const bool watching = shared_executor().submit([name = display_name, held] {
            release_on_xtest_when_let_go(name, held, kLetGoWatch, [] { return shared_executor().stopped(); });
        });
        if (!watching) {
            // Nobody could watch: let go now rather than leave the copies down.
            for (KeyCode c : held) XTestFakeKeyEvent(display, c, False, CurrentTime);
        }
    }

    bool post(KeyCode c, bool press) {
        if (c == 0 || dead || XTestFakeKeyEvent(display, c, press ? True : False, CurrentTime) == 0) return false;
        auto it = std::find(down.begin(), down.end(), c);
        if (press && it == down.end()) down.push_back(c);
        if (!press && it != down.end()) down.erase(it);
        return true;
    }

    void release_all() {
        if (dead) return;
        for (auto it = down.rbegin(); it != down.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
        down.clear();
    }

    // Maps "v" (and "V") to a spare key code: the keystroke then reads Ctrl+V whatever the layout.
    KeyCode borrow_for_v() {
        const KeyCode code = spare_keycode(display);
        if (code == 0) return 0;
        KeySym syms[2] = {XK_v, XK_V};
        XChangeKeyboardMapping(display, code, 2, syms, 1);
        XSync(display, False);
        if (dead || take_error(display) != 0) return 0;
        borrowed = code;
        return code;
    }
};

XTestKeySender::XTestKeySender(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XTestKeySender::~XTestKeySender() = default;

expected<std::unique_ptr<XTestKeySender>, std::string> XTestKeySender::open(const std::string& display_name,
                                                                            std::chrono::milliseconds modifier_wait) {
    auto impl = std::make_unique<Impl>();
    impl->modifier_wait = modifier_wait;
    impl->display_name = display_name;
    auto d = open_display(display_name, &impl->dead);
    if (!d) return unexpected(d.error());
    impl->display = d.value();
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(impl->display, &event_base, &error_base, &major, &minor)) {
        return unexpected("the X server has no XTEST extension");
    }
    return std::unique_ptr<XTestKeySender>(new XTestKeySender(std::move(impl)));
}

bool XTestKeySender::prepare() {
    impl_->control = XKeysymToKeycode(impl_->display, XK_Control_L);
    if (impl_->control == 0) impl_->control = XKeysymToKeycode(impl_->display, XK_Control_R);
    impl_->v = XKeysymToKeycode(impl_->display, XK_v);
    // A layout without a Latin "v" (Russian, Greek, ...): the key at the V position would read as
    // another letter, which applications do not take for the paste shortcut.
    if (impl_->v == 0 && impl_->control != 0 && !impl_->dead) impl_->v = impl_->borrow_for_v();
    return !impl_->dead && impl_->control != 0 && impl_->v != 0;
}

bool XTestKeySender::press(Key key) {
    const KeyCode c = impl_->code(key);
    if (key == Key::Control && c != 0) impl_->lift_modifiers();
    return impl_->post(c, true);
}

bool XTestKeySender::release(Key key) {
    const bool released = impl_->post(impl_->code(key), false);
    if (key == Key::Control) impl_->restore_modifiers();
    return released;
}

bool XTestKeySender::flush() {
    impl_->end_marking();
    if (impl_->dead) return false;
    XSync(impl_->display, False);
    return !impl_->dead && take_error(impl_->display) == 0;
}

// --- backend ----------------------------------------------------------------------------------

X11Backend::X11Backend(std::string display_name, Limits limits)
    : display_name_(std::move(display_name)), limits_(limits) {}

expected<std::unique_ptr<Clipboard>, std::string> X11Backend::open_clipboard() {
    std::lock_guard lock(mutex_);
    if (!service_ || !service_->alive()) {
        auto started = ClipboardService::start(display_name_, limits_);
        if (!started) return unexpected(started.error());
        service_ = std::move(started.value());
    }
    return std::unique_ptr<Clipboard>(std::make_unique<X11Clipboard>(service_));
}

expected<void, std::string> X11Backend::hand_over_clipboard(std::chrono::milliseconds limit) {
    std::shared_ptr<ClipboardService> service;
    {
        std::lock_guard lock(mutex_);
        service = service_;
    }
    // No service: we never took the clipboard, so there is nothing of ours to keep.
    if (!service || !service->alive()) return {};
    return service->hand_over(limit);
}

expected<std::unique_ptr<KeySender>, std::string> X11Backend::open_key_sender() {
    auto opened = XTestKeySender::open(display_name_, limits_.modifier_wait);
    if (!opened) return unexpected(opened.error());
    return std::unique_ptr<KeySender>(std::move(opened.value()));
}

}  // namespace voxtera::paste::x11
