/*
 * Delivers global shortcuts from key grabs on the X root window, answers whether a given key is
 * held, and tells whether the X server offers XTEST. The shortcut part has its own connection,
 * watched by a GLib source: a readable socket runs the pump, which matches key events against the
 * table of grabs and calls the handler with a press and later a release. Keyboard mapping changes
 * come over the same connection and move grabs to new key codes. Key state reading polls over a
 * connection of its own, and the XTEST probe uses a short-lived one.
 */
#include <framework/accelerator.hpp>
#include <framework/gtk_platform.hpp>
#include <framework/log.hpp>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <glib-unix.h>
#include <glib.h>

#include <x11util/errors.hpp>

#include "x11_keymap.hpp"

namespace voxtera::framework {

namespace {

// A grab matches the modifier state exactly, so a shortcut is grabbed once for each combination of
// CapsLock and Mod2 (usually NumLock). Control+Shift is 4|1 = 5 and is grabbed as 5, 7, 21 and 23;
// with 5 alone, an active lock would silence the shortcut.
constexpr unsigned int lock_variants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

}  // namespace

struct X11Shortcuts::Impl {
    Display* display = nullptr;
    int xkb_event = 0;
    guint watch = 0;
    struct Grab {
        KeySym keysym;  // the key, looked up again when the keyboard mapping changes
        KeyCode keycode;
        // Kept without lock bits: lock_variants adds them at each grab and ungrab.
        unsigned int mods;
    };
    std::map<std::string, Grab> grabs;
    // Keys whose press was delivered, with the shortcut the press matched: the release goes to
    // that shortcut whatever the modifiers are by then.
    std::map<KeyCode, std::string> down;
    std::function<void(const std::string&, KeyEdge)> handler;

    void pump();
    void follow_mapping();
    void deliver(const std::string& accel, KeyEdge edge) {
        if (handler) handler(accel, edge);
    }
};

void X11Shortcuts::Impl::pump() {
    // Xlib may read several events from the socket at once, after which the socket no longer shows
    // as readable: the queue is emptied here, or the rest would wait for the next event.
    while (XPending(display) > 0) {
        XEvent ev;
        XNextEvent(display, &ev);
        if (x11_keymap::take_change(ev, xkb_event)) {
            follow_mapping();
            continue;
        }
        if (ev.type != KeyPress && ev.type != KeyRelease) continue;
        KeyCode kc = static_cast<KeyCode>(ev.xkey.keycode);
        // Lock and mouse button bits are dropped: a state of 21 (Control, Shift, Mod2) compares as
        // 5, the form kept in Grab.
        unsigned int state = ev.xkey.state & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask);
        if (ev.type == KeyPress) {
            if (down.count(kc)) continue;  // auto-repeat
            for (const auto& [accel, g] : grabs) {
                if (g.keycode == kc && g.mods == state) {
                    down.emplace(kc, accel);
                    deliver(accel, KeyEdge::Pressed);
                    break;
                }
            }
        } else {
            // Without detectable auto-repeat a repeat is a release followed at once by a
            // press with the same time stamp: both are dropped.
            if (XEventsQueued(display, QueuedAfterReading) > 0) {
                // XPeekEvent blocks on an empty queue, hence the check before it. A release and a
                // press of key code 38, both at time 5000, leave `down` as it was, so the shortcut
                // still counts as held.
                XEvent next;
                XPeekEvent(display, &next);
                if (next.type == KeyPress && next.xkey.keycode == ev.xkey.keycode && next.xkey.time == ev.xkey.time) {
                    XNextEvent(display, &next);
                    continue;
                }
            }
            auto pressed = down.find(kc);
            if (pressed == down.end()) continue;
            // Moved out first, since the erase destroys the map's string while the handler still
            // needs the name.
            std::string accel = std::move(pressed->second);
            down.erase(pressed);
            deliver(accel, KeyEdge::Released);
        }
    }
}

// A shortcut's key now on another key code (another layout): the grab moves with it. A key that
// is on no key code for now (a keymap that lacks it for a moment) keeps its grab.
void X11Shortcuts::Impl::follow_mapping() {
    ::Window root = DefaultRootWindow(display);
    for (auto& [accel, g] : grabs) {
        // Reads the connection's cache, which take_change has refreshed before pump calls here.
        const KeyCode now = XKeysymToKeycode(display, g.keysym);
        if (now == 0 || now == g.keycode) continue;
        x11util::ErrorTrap trap(display);
        for (unsigned int extra : lock_variants) {
            XUngrabKey(display, g.keycode, g.mods | extra, root);
            XGrabKey(display, now, g.mods | extra, root, False, GrabModeAsync, GrabModeAsync);
        }
        if (const int error = trap.sync_and_take(); error != 0) {
            log::line("[framework] the shortcut {} could not follow its key to key code {} (X error {})", accel, now,
                      error);
        }
        // Recorded even after a failed grab, so that the next change and unregister_shortcut work
        // from the new code.
        g.keycode = now;
    }
}

X11Shortcuts::X11Shortcuts() : impl_(std::make_unique<Impl>()) {
    impl_->display = XOpenDisplay(nullptr);
    // Without a display the object stays usable: registering gives an error, and the table of
    // grabs stays empty.
    if (!impl_->display) return;
    Bool supported = False;
    // Asks for a held key to repeat as presses without releases; pump drops those because the key
    // is already in `down`.
    XkbSetDetectableAutoRepeat(impl_->display, True, &supported);
    impl_->xkb_event = x11_keymap::follow_changes(impl_->display);
    impl_->watch = g_unix_fd_add(
        ConnectionNumber(impl_->display), G_IO_IN,
        [](gint, GIOCondition, gpointer p) -> gboolean {
            static_cast<Impl*>(p)->pump();
            return G_SOURCE_CONTINUE;
        },
        impl_.get());
}

X11Shortcuts::~X11Shortcuts() {
    // The source goes before the display: its callback uses both the connection and Impl.
    if (impl_->watch) g_source_remove(impl_->watch);
    if (impl_->display) XCloseDisplay(impl_->display);
}

expected<void, std::string> X11Shortcuts::register_shortcut(const std::string& accelerator) {
    if (!impl_->display) return unexpected(std::string("no X display for global shortcuts"));
    if (impl_->grabs.count(accelerator)) return unexpected("the shortcut " + accelerator + " is already registered");
    auto a = parse_accelerator(accelerator);
    if (!a) return unexpected(a.error());
    auto syms = keysyms_for_key(a->key);
    KeyCode kc = syms.empty() ? 0 : XKeysymToKeycode(impl_->display, syms.front());
    if (kc == 0) return unexpected("the key of " + accelerator + " is not on this keyboard");
    unsigned int mods = (a->control ? ControlMask : 0) | (a->shift ? ShiftMask : 0) | (a->alt ? Mod1Mask : 0) |
                        (a->super ? Mod4Mask : 0);
    ::Window root = DefaultRootWindow(impl_->display);
    // Flushes out errors of earlier requests, so that they are not taken for a failure of these
    // grabs.
    XSync(impl_->display, False);
    // Xlib reports protocol errors through one process-wide handler, shared with the core's
    // connections on other threads: the trap files only this connection's errors here.
    int error = 0;
    {
        x11util::ErrorTrap trap(impl_->display);
        for (unsigned int extra : lock_variants) {
            XGrabKey(impl_->display, kc, mods | extra, root, False, GrabModeAsync, GrabModeAsync);
        }
        // Grab errors arrive asynchronously: the server must have handled the four requests before
        // success is known.
        error = trap.sync_and_take();
        // One variant may be refused while others were granted, so all four are released: a
        // shortcut is held whole or not at all.
        if (error != 0) {
            for (unsigned int extra : lock_variants) XUngrabKey(impl_->display, kc, mods | extra, root);
            (void)trap.sync_and_take();
        }
    }
    if (error == BadAccess) return unexpected("the shortcut " + accelerator + " is already taken by another program");
    if (error != 0)
        return unexpected("cannot register the shortcut " + accelerator + " (X error " + std::to_string(error) + ")");
    impl_->grabs[accelerator] = {syms.front(), kc, mods};
    return {};
}

expected<void, std::string> X11Shortcuts::unregister_shortcut(const std::string& accelerator) {
    auto it = impl_->grabs.find(accelerator);
    // Also ends the call when there is no display, as nothing can have been registered then.
    if (it == impl_->grabs.end()) return unexpected("the shortcut " + accelerator + " is not registered");
    ::Window root = DefaultRootWindow(impl_->display);
    for (unsigned int extra : lock_variants)
        XUngrabKey(impl_->display, it->second.keycode, it->second.mods | extra, root);
    XSync(impl_->display, False);
    // Forgets a press still held, or the key's release would be delivered for a shortcut no longer
    // registered.
    if (auto pressed = impl_->down.find(it->second.keycode);
        pressed != impl_->down.end() && pressed->second == accelerator) {
        impl_->down.erase(pressed);
    }
    impl_->grabs.erase(it);
    return {};
}

bool X11Shortcuts::is_registered(const std::string& accelerator) const { return impl_->grabs.count(accelerator) > 0; }

void X11Shortcuts::set_handler(std::function<void(const std::string&, KeyEdge)> handler) {
    impl_->handler = std::move(handler);
}

namespace {
class X11KeyState : public KeyState {
public:
    // Takes ownership of the connection, which the destructor closes.
    explicit X11KeyState(Display* d) : d_(d), xkb_event_(x11_keymap::follow_changes(d)) {}
    ~X11KeyState() override { XCloseDisplay(d_); }
    bool is_down(std::string_view key) override {
        // Nothing else reads this connection's events, so mapping changes are taken in before the
        // lookup; otherwise a key could be sought at its place in the old layout.
        x11_keymap::take_pending_changes(d_, xkb_event_);
        char keys[32];
        XQueryKeymap(d_, keys);
        for (unsigned long sym : keysyms_for_key(key)) {
            KeyCode kc = XKeysymToKeycode(d_, sym);
            // The 32 bytes hold one bit for each of 256 key codes: code 38 is byte 4, bit 6. Code
            // 0 means the symbol is on no key.
            if (kc != 0 && (keys[kc / 8] & (1 << (kc % 8)))) return true;
        }
        return false;
    }

private:
    Display* d_;
    int xkb_event_;
};
}  // namespace

expected<std::unique_ptr<KeyState>, std::string> X11KeyStateSource::open() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return unexpected("cannot open the X display to read the keyboard");
    return std::unique_ptr<KeyState>(std::make_unique<X11KeyState>(d));
}

bool XTestProbe::is_trusted() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    int ev = 0, err = 0, major = 0, minor = 0;
    bool ok = XTestQueryExtension(d, &ev, &err, &major, &minor) == True;
    XCloseDisplay(d);
    return ok;
}

}  // namespace voxtera::framework
