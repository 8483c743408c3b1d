// The key-event reader: XInput2 raw key events of every keyboard on the root window.

#include <framework/accelerator.hpp>
#include <framework/gtk_platform.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "x11_keymap.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <set>

namespace voxtera::framework {

// The process id keeps the markers of two running processes apart.
std::string synthetic_keys_property() { return "_VOXTERA_SYNTHETIC_KEYS_" + std::to_string(::getpid()); }

namespace {

using Clock = std::chrono::steady_clock;

// Longest a bracket of our own posted keys may stay open: its end was lost (the poster's
// connection died half-way), and keys of the XTEST device count again.
constexpr std::chrono::seconds kBracketLimit{2};

// Xlib calls this after a lost connection in place of its default, which ends the process.
void mark_dead(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

// Keeps a table of held keys, filled once by open and then updated from raw events. Only
// wait_change takes events in, so is_down shows the state as of the last wait.
class RawKeyReader : public KeyState {
public:
    ~RawKeyReader() override {
        if (wake_ >= 0) ::close(wake_);
        // After a lost connection the display is not used again, not even to close it.
        if (display_ != nullptr && !dead_) XCloseDisplay(display_);
    }

    // Takes over `d`; nothing (and `d` closed) when the server has no XInput 2.1.
    static std::unique_ptr<RawKeyReader> open(Display* d) {
        // The reader owns the display from here, so every early return cleans up through the
        // destructor.
        auto reader = std::unique_ptr<RawKeyReader>(new RawKeyReader(d));
        // Installed before the first request, so that a connection lost during setup sets the flag
        // too. Xlib keeps the address of dead_, which the heap allocation holds fixed.
        XSetIOErrorExitHandler(d, mark_dead, &reader->dead_);
        int event = 0, error = 0;
        if (!XQueryExtension(d, "XInputExtension", &reader->opcode_, &event, &error)) return nullptr;
        int major = 2, minor = 1;
        // From 2.1 on, raw events arrive even while another client grabs the keyboard.
        if (XIQueryVersion(d, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) return nullptr;
        reader->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (reader->wake_ < 0) return nullptr;
        const ::Window root = DefaultRootWindow(d);
        std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
        XISetMask(bits.data(), XI_RawKeyPress);
        XISetMask(bits.data(), XI_RawKeyRelease);
        XISetMask(bits.data(), XI_HierarchyChanged);
        XIEventMask mask{XIAllDevices, static_cast<int>(bits.size()), bits.data()};
        if (XISelectEvents(d, root, &mask, 1) != Success) return nullptr;
        // The bracket of our own keys is a property of the root window.
        XWindowAttributes attrs{};
        XGetWindowAttributes(d, root, &attrs);
        // XSelectInput replaces this client's whole mask for the window, so the events already
        // selected are added back in.
        XSelectInput(d, root, attrs.your_event_mask | PropertyChangeMask);
        reader->marker_ = XInternAtom(d, synthetic_keys_property().c_str(), False);
        reader->xkb_event_ = x11_keymap::follow_changes(d);
        reader->find_xtest_devices();
        // The state once, now; from here on the events keep it.
        char keys[32];
        XQueryKeymap(d, keys);
        // One bit per keycode: code 38 is bit 6 of byte 4. Events were selected before this
        // snapshot, so a key changing in between is still reported.
        for (int code = 0; code < 256; ++code) reader->down_[code] = (keys[code / 8] & (1 << (code % 8))) != 0;
        // Waits for the server to handle everything sent, so a connection that broke shows in
        // dead_ now.
        XSync(d, False);
        if (reader->dead_) return nullptr;
        return reader;
    }

    bool is_down(std::string_view key) override {
        // A key name may stand for several keysyms, and one held is enough. Code 0 means that no
        // key of the current layout gives the keysym.
        for (unsigned long sym : keysyms_for_key(key)) {
            const KeyCode code = XKeysymToKeycode(display_, sym);
            if (code != 0 && down_[code]) return true;
        }
        return false;
    }

    // Returns true at the first event that changes a key and leaves later ones queued for the next
    // call. False means time ran out, interrupt was called or the connection died.
    bool wait_change(std::chrono::milliseconds limit) override {
        const auto end = Clock::now() + limit;
        for (;;) {
            if (dead_) return false;
            // Xlib may already have read events into its own queue, where poll on the socket would
            // not see them, so the queue is emptied before sleeping.
            while (XPending(display_) > 0) {
                XEvent ev;
                XNextEvent(display_, &ev);
                if (take(ev)) return true;
                if (dead_) return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return false;
            // The remaining time was rounded down, so one millisecond is added below: 4.7 ms left
            // becomes 4, then 5, and the wait does not wake early.
            pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
            ::poll(fds, 2, static_cast<int>(left.count()) + 1);
            if (fds[1].revents & POLLIN) {
                // Reading resets the counter, so several interrupts before this point end just one
                // wait.
                eventfd_t n = 0;
                ::eventfd_read(wake_, &n);
                return false;
            }
        }
    }

    bool event_driven() const override { return true; }
    bool alive() const override { return !dead_; }
    // Touches the eventfd and not the display, so another thread can wake a sleeping wait_change.
    // Called before the wait, it stays pending.
    void interrupt() override {
        if (wake_ >= 0) ::eventfd_write(wake_, 1);
    }

private:
    explicit RawKeyReader(Display* d) : display_(d) {}

    // The XTEST devices (the keys other programs post through XTEST come from them).
    void find_xtest_devices() {
        xtest_.clear();
        const Atom property = XInternAtom(display_, "XTEST Device", True);
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
        if (devices == nullptr) return;
        for (int i = 0; i < count; ++i) {
            // The name is only the fallback; the device property decides whenever it can be read.
            bool xtest = std::strstr(devices[i].name, "XTEST") != nullptr;
            if (property != None) {
                Atom type = None;
                int format = 0;
                unsigned long items = 0, after = 0;
                unsigned char* data = nullptr;
                if (XIGetProperty(display_, devices[i].deviceid, property, 0, 1, False, AnyPropertyType, &type, &format,
                                  &items, &after, &data) == Success &&
                    type != None && format == 8 && items > 0 && data != nullptr) {
                    xtest = data[0] != 0;
                }
                if (data != nullptr) XFree(data);
            }
            if (xtest) xtest_.insert(devices[i].deviceid);
        }
        XIFreeDeviceInfo(devices);
    }

    // Takes in one event; true when it changed the state of a key.
    bool take(XEvent& ev) {
        if (x11_keymap::take_change(ev, xkb_event_)) return false;
        if (ev.type == PropertyNotify) {
            if (ev.xproperty.atom == marker_) {
                // Setting the marker property opens the bracket and deleting it closes it.
                ours_ = ev.xproperty.state == PropertyNewValue;
                ours_since_ = Clock::now();
            }
            return false;
        }
        if (ev.type != GenericEvent || ev.xcookie.extension != opcode_) return false;
        // Data fetched here must be freed, which is why the branches below all run on to
        // XFreeEventData.
        if (!XGetEventData(display_, &ev.xcookie)) return false;
        bool changed = false;
        if (ev.xcookie.evtype == XI_HierarchyChanged) {
            // Device ids change as devices come and go, so the set is built anew.
            find_xtest_devices();
        } else if (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawKeyRelease) {
            const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
            if (ours_ && Clock::now() - ours_since_ > kBracketLimit) ours_ = false;
            // Both conditions are needed: during a bracket, keys from a real keyboard still count,
            // and outside one so do XTEST keys of other programs.
            const bool posted_by_us = ours_ && xtest_.count(raw->sourceid) > 0;
            const int code = raw->detail;
            const bool press = ev.xcookie.evtype == XI_RawKeyPress;
            // A repeated press of a key already down changes nothing and wakes no caller. The
            // range test guards the 256 entries of the table.
            if (!posted_by_us && code > 0 && code < 256 && down_[code] != press) {
                down_[code] = press;
                changed = true;
            }
        }
        XFreeEventData(display_, &ev.xcookie);
        return changed;
    }

    Display* display_;
    std::atomic<bool> dead_{false};
    int opcode_ = 0;
    int xkb_event_ = 0;
    int wake_ = -1;
    Atom marker_ = None;
    bool ours_ = false;
    Clock::time_point ours_since_{};
    std::set<int> xtest_;
    std::array<bool, 256> down_{};
};

}  // namespace

expected<std::unique_ptr<KeyState>, std::string> X11KeyEventSource::open() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return unexpected("cannot open the X display to read the keyboard");
    // The reader takes over the display even when it fails, so it is not closed here.
    if (auto reader = RawKeyReader::open(d)) return std::unique_ptr<KeyState>(std::move(reader));
    // No XInput 2.1 (the reader closed its connection): sample the keyboard instead.
    return X11KeyStateSource().open();
}

}  // namespace voxtera::framework
