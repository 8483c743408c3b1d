#pragma once
// A focused X window that receives pastes, for tests against a real X server.

// Xlib defines macros (None, Bool, Status, ...) that break headers read after them: include
// this file after GoogleTest and the project's own headers.
#include "x_peer.hpp"

#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace voxtera::testutil {

// A focused window that reads the clipboard's UTF8_STRING whenever Ctrl+V is pressed in it, as a
// text field would. Only Ctrl+V alone pastes: V with Control and another modifier held (Alt,
// Shift, Super, AltGr) is another shortcut, and is recorded as "<Ctrl+V with modifiers 0x..>"
// instead of a paste. Caps Lock and Num Lock do not count. Every other key press that gives text
// is kept as typed text (a "v" pressed without Control among it).
class PasteTarget : public XPeer {
public:
    PasteTarget() : XPeer(WindowKind::Focused) {
        if (ok()) run([this](XEvent& ev) { handle(ev); });
    }
    ~PasteTarget() override { stop(); }

    // The text of the next paste, or nothing after `limit`.
    std::optional<std::string> next_paste(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, limit, [&] { return !pastes_.empty(); })) return std::nullopt;
        auto t = pastes_.front();
        pastes_.erase(pastes_.begin());
        return t;
    }

    // What was typed into the window so far.
    std::string typed() {
        std::lock_guard lock(mutex_);
        return typed_;
    }

private:
    void handle(XEvent& ev) {
        if (ev.type != KeyPress) return;
        if (XLookupKeysym(&ev.xkey, 0) != XK_v || !(ev.xkey.state & ControlMask)) {
            char text[16];
            const int n = XLookupString(&ev.xkey, text, sizeof text, nullptr, nullptr);
            std::lock_guard lock(mutex_);
            if (n > 0 && !(ev.xkey.state & ControlMask)) typed_.append(text, static_cast<std::size_t>(n));
            return;
        }
        const unsigned held = ev.xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod3Mask | Mod4Mask | Mod5Mask);
        if (held != ControlMask) {
            char shown[64];
            std::snprintf(shown, sizeof shown, "<Ctrl+V with modifiers 0x%x>", held);
            std::lock_guard lock(mutex_);
            pastes_.push_back(shown);
            cv_.notify_all();
            return;
        }
        const Atom utf8 = atom("UTF8_STRING");
        const Atom prop = atom("VOXTERA_TEST_PASTE");
        XConvertSelection(display_, atom("CLIPBOARD"), utf8, prop, window_, ev.xkey.time);
        XFlush(display_);
        std::string text = "<no answer>";
        XEvent reply;
        if (wait_notify(utf8, reply, std::chrono::seconds(2)) && reply.xselection.property != None) {
            text = take_bytes(window_, prop).second;
        }
        std::lock_guard lock(mutex_);
        pastes_.push_back(text);
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> pastes_;
    std::string typed_;
};

}  // namespace voxtera::testutil
