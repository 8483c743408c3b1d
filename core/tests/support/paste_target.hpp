#pragma once
// A focused X window that receives pastes, for tests against a real X server.

// Xlib defines macros (None, Bool, Status, ...) that break headers read after them: include
// this file after GoogleTest and the project's own headers.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace voxtera::testutil {

// A focused window that reads the clipboard's UTF8_STRING whenever Ctrl+V is pressed in it, as a
// text field would.
class PasteTarget {
public:
    PasteTarget() {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        XSetWindowAttributes attrs{};
        attrs.event_mask = KeyPressMask | StructureNotifyMask;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 300, 100, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWEventMask, &attrs);
        XMapWindow(display_, window_);
        XEvent ev;
        do XWindowEvent(display_, window_, StructureNotifyMask, &ev);
        while (ev.type != MapNotify);
        XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
        XSync(display_, False);
        thread_ = std::thread([this] { loop(); });
    }
    ~PasteTarget() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

    // The text of the next paste, or nothing after `limit`.
    std::optional<std::string> next_paste(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, limit, [&] { return !pastes_.empty(); })) return std::nullopt;
        auto t = pastes_.front();
        pastes_.erase(pastes_.begin());
        return t;
    }

private:
    void loop() {
        const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        const Atom prop = XInternAtom(display_, "VOXTERA_TEST_PASTE", False);
        while (!stop_) {
            if (XPending(display_) == 0) {
                pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
                ::poll(&pfd, 1, 50);
                continue;
            }
            XEvent ev;
            XNextEvent(display_, &ev);
            if (ev.type != KeyPress) continue;
            if (XLookupKeysym(&ev.xkey, 0) != XK_v || !(ev.xkey.state & ControlMask)) continue;
            XConvertSelection(display_, clipboard, utf8, prop, window_, ev.xkey.time);
            XFlush(display_);
            std::string text = "<no answer>";
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            XEvent reply;
            while (std::chrono::steady_clock::now() < end) {
                if (XCheckTypedWindowEvent(display_, window_, SelectionNotify, &reply)) {
                    if (reply.xselection.property != None) {
                        Atom type;
                        int format;
                        unsigned long n, after;
                        unsigned char* data = nullptr;
                        XGetWindowProperty(display_, window_, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                                           &n, &after, &data);
                        text = data ? std::string(reinterpret_cast<char*>(data), n) : std::string();
                        if (data) XFree(data);
                    }
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::lock_guard lock(mutex_);
            pastes_.push_back(text);
            cv_.notify_all();
        }
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> pastes_;
};

}  // namespace voxtera::testutil
