#pragma once
// A peer on the X server for the tests: a connection of its own, a window and an event thread.

// Xlib defines macros (None, Bool, Status, ...) that break headers read after them: include
// this file after GoogleTest and the project's own headers.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace voxtera::testutil {

// One display connection, a window and a thread that handles its events until destroyed. The
// window is a hidden one for clipboard work, or (`Focused`) a shown one that has the keyboard focus.
class XPeer {
public:
    enum class WindowKind { Hidden, Focused };

    explicit XPeer(WindowKind kind = WindowKind::Hidden) {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        XSetWindowAttributes attrs{};
        if (kind == WindowKind::Hidden) {
            attrs.event_mask = PropertyChangeMask;
            window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, CopyFromParent, InputOnly,
                                    CopyFromParent, CWEventMask, &attrs);
        } else {
            attrs.event_mask = KeyPressMask | StructureNotifyMask;
            // Painted: a compositor shows (and focuses) an Xwayland window only once it has content.
            attrs.background_pixel = WhitePixel(display_, DefaultScreen(display_));
            window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 300, 100, 0, CopyFromParent,
                                    InputOutput, CopyFromParent, CWEventMask | CWBackPixel, &attrs);
            XMapWindow(display_, window_);
            XEvent ev;
            do XWindowEvent(display_, window_, StructureNotifyMask, &ev);
            while (ev.type != MapNotify);
            XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
        }
        XSync(display_, False);
    }
    virtual ~XPeer() {
        stop();
        if (display_) XCloseDisplay(display_);
    }
    XPeer(const XPeer&) = delete;
    XPeer& operator=(const XPeer&) = delete;
    bool ok() const { return display_ != nullptr; }
    Window window() const { return window_; }

protected:
    // Ends the event thread (derived classes call it first in their destructors).
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    // Takes `selection` and starts handling events with `on_event`.
    void own_and_run(Atom selection, std::function<void(XEvent&)> on_event) {
        XSetSelectionOwner(display_, selection, window_, CurrentTime);
        run(std::move(on_event));
    }

    // Starts handling events with `on_event` on the peer's thread.
    void run(std::function<void(XEvent&)> on_event) {
        XSync(display_, False);
        on_event_ = std::move(on_event);
        thread_ = std::thread([this] {
            while (!stop_) {
                if (XPending(display_) == 0) {
                    pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
                    ::poll(&pfd, 1, 50);
                    continue;
                }
                XEvent ev;
                XNextEvent(display_, &ev);
                on_event_(ev);
            }
        });
    }

    void reply(const XSelectionRequestEvent& req, Atom property) {
        XSelectionEvent r{};
        r.type = SelectionNotify;
        r.requestor = req.requestor;
        r.selection = req.selection;
        r.target = req.target;
        r.property = property;
        r.time = req.time;
        XSendEvent(display_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&r));
        XFlush(display_);
    }

    void put_atoms(Window w, Atom property, Atom type, const std::vector<Atom>& atoms) {
        std::vector<long> items(atoms.begin(), atoms.end());
        XChangeProperty(display_, w, property, type, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
    }

    // A property's bytes (32-bit items as atoms), deleting it.
    std::pair<Atom, std::vector<unsigned long>> take_items(Window w, Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, w, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &n, &after, &data);
        std::vector<unsigned long> items;
        if (data && format == 32) {
            const long* l = reinterpret_cast<const long*>(data);
            items.assign(l, l + n);
        }
        if (data) XFree(data);
        return {type, items};
    }
    std::pair<Atom, std::string> take_bytes(Window w, Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, w, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &n, &after, &data);
        std::string bytes = data ? std::string(reinterpret_cast<char*>(data), n * (format / 8)) : std::string();
        if (data) XFree(data);
        return {type, bytes};
    }

    // Waits up to `limit` for the answer to a conversion of ours.
    bool wait_notify(Atom target, XEvent& out, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (XCheckTypedWindowEvent(display_, window_, SelectionNotify, &out) && out.xselection.target == target) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    std::atomic<bool> stop_{false};

private:
    std::function<void(XEvent&)> on_event_;
    std::thread thread_;
};

}  // namespace voxtera::testutil
