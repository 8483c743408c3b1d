// The paste keystroke through a virtual keyboard of our own.

#include "voxtera/paste/virtual_keyboard.hpp"

#include "paste/wl_wait.hpp"
#include "voxtera/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace voxtera::paste::wayland {

namespace {

// The seat and manager versions this code knows (the seat's from which a keyboard is released).
constexpr uint32_t kSeatVersion = 5;
// Also caps the version asked for in on_global, so a manager announced at a higher version is
// still bound at 1.
constexpr uint32_t kManagerVersion = 1;
// A keymap larger than this is not the seat's (a usual one is some 60 KiB).
constexpr uint32_t kMaxKeymapBytes = 4u << 20;

// Filled in by the registry and seat listeners while open() runs its first two round trips. A
// pointer still null after the first one means that the compositor announced no such global;
// capabilities stays 0 until the seat's own event has been dispatched.
struct Globals {
    wl_seat* seat = nullptr;
    uint32_t seat_version = 0;
    uint32_t capabilities = 0;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
};

void on_capabilities(void* data, wl_seat*, uint32_t capabilities) {
    static_cast<Globals*>(data)->capabilities = capabilities;
}
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener{on_capabilities, on_seat_name};

// Keeps the first seat and the first manager announced; later ones fall through both tests because
// the pointer is already set. The version bound is the lower of the announced one and ours, as
// asking for more than was announced is a protocol error: a seat announced at 9 is bound at 5, one
// announced at 3 at 3.
void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto* g = static_cast<Globals*>(data);
    if (g->seat == nullptr && std::strcmp(interface, wl_seat_interface.name) == 0) {
        g->seat_version = std::min(version, kSeatVersion);
        g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, g->seat_version));
        // The bind request only goes out after this callback, so the capabilities cannot arrive in
        // the same round trip as the globals. That is why open() makes a second one before it
        // looks at them.
        wl_seat_add_listener(g->seat, &kSeatListener, g);
    } else if (g->manager == nullptr && std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        g->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(wl_registry_bind(
            registry, name, &zwp_virtual_keyboard_manager_v1_interface, std::min(version, kManagerVersion)));
    }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener{on_global, on_global_remove};

// The seat's keymap as a keyboard of ours receives it (xkb text; empty when none came).
void on_keymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
    auto* text = static_cast<std::string*>(data);
    // Another format, a size of 0 or one over the limit leaves the text as it was, which open()
    // and its callers see as an empty keymap. The descriptor comes with the event and is ours, so
    // it is closed below on each of these paths too.
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && size <= kMaxKeymapBytes) {
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            // The size counts the terminating NUL; strnlen stops before it, and at the end of the
            // mapping if there is none.
            const auto* bytes = static_cast<const char*>(map);
            *text = std::string(bytes, ::strnlen(bytes, size));
            ::munmap(map, size);
        }
    }
    ::close(fd);
}
void on_enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_modifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_repeat_info(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener kKeyboardListener{on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat_info};

// The keymap in an anonymous file the compositor maps; -1 with `why` set when it cannot be made.
int keymap_file(const std::string& text, std::string& why) {
    // Without MFD_ALLOW_SEALING the file would start out sealed against further seals, and the
    // F_ADD_SEALS below would fail.
    const int fd = ::memfd_create("voxtera-paste-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        why = fmt::format("cannot make the keymap file ({})", std::strerror(errno));
        return -1;
    }
    // The compositor reads it as a C string: the terminating NUL is part of it.
    const char* p = text.c_str();
    // A text of 3 characters gives 4 bytes here, the same count that prepare() announces along
    // with the descriptor. The two must stay equal.
    std::size_t left = text.size() + 1;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a failure as well, so that the loop cannot spin without
        // progress.
        if (n <= 0) {
            why = fmt::format("cannot write the keymap file ({})", std::strerror(errno));
            ::close(fd);
            return -1;
        }
        // A write may take only part: with 10 bytes left and 4 written, the next turn starts 4
        // bytes further on with 6 left.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    // The caller owns the descriptor and closes it once the keymap request has been made.
    return fd;
}

// Milliseconds of the monotonic clock cut to the 32 bits the protocol carries. The value wraps
// around about every 49.7 days, so only differences between nearby timestamps mean anything.
uint32_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// The connection and all that lives on it. open() fills in the display, the globals and the
// keyboard, prepare() the keymap, and only then does send_key() let a key through. The error keeps
// the latest reason and is not cleared by a later success, so it is worth reading only after a
// call has returned false.
struct VirtualKeyboardSender::Impl {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    Globals globals;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    std::chrono::milliseconds timeout{0};
    PasteKeymap keymap;
    std::string seat_keymap;      // what the seat gave
    std::string fallback_keymap;  // what it gave an earlier keyboard
    // Set only after a round trip has confirmed the keymap request; usable() holds back keys until
    // then, since a key sent before any keymap is a protocol error.
    bool keymap_sent = false;
    std::string error;

    // Also runs for a half-built object, because open() may give up at any step; hence the null
    // checks. The proxies belong to the display, so they must be destroyed before it is
    // disconnected.
    ~Impl() {
        if (keyboard != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard);
        if (globals.manager != nullptr) zwp_virtual_keyboard_manager_v1_destroy(globals.manager);
        if (globals.seat != nullptr) wl_seat_destroy(globals.seat);
        if (registry != nullptr) wl_registry_destroy(registry);
        if (display != nullptr) {
            // The keyboard goes away with the connection anyway; this only says so first.
            wl_display_flush(display);
            wl_display_disconnect(display);
        }
    }

    bool roundtrip() {
        std::string why;
        if (roundtrip_within(display, timeout, why)) return true;
        error = std::move(why);
        return false;
    }

    // False (and the reason kept) once the connection is broken.
    bool usable() {
        if (display == nullptr || keyboard == nullptr || !keymap_sent) {
            // An earlier and more telling reason, such as a keymap that was not taken, is kept
            // rather than overwritten.
            if (error.empty()) error = "the virtual keyboard is not ready";
            return false;
        }
        // This looks only at an error the library has already recorded and does no reading of its
        // own. A connection that broke since the last round trip shows up in flush().
        if (auto why = connection_error(display); !why.empty()) {
            error = std::move(why);
            return false;
        }
        return true;
    }

    // The codes come from the keymap built in prepare(), so they mean nothing before it has
    // succeeded. Any key other than Control is taken as V.
    uint32_t key_code(Key key) const { return key == Key::Control ? keymap.control_key : keymap.v_key; }

    // Only queues the requests: true means that they were accepted for sending, and flush() is
    // what delivers them and waits for the compositor.
    bool send_key(Key key, uint32_t state) {
        if (!usable()) return false;
        zwp_virtual_keyboard_v1_key(keyboard, now_ms(), key_code(key), state);
        // The focused window reads the modifiers we send: Control alone while it is down.
        // The layout is the one in which the V key gives "v".
        if (key == Key::Control) {
            // For Control down, V down, V up, Control up the mask goes to control_mask at the
            // first step and to 0 at the last. The V steps send no modifiers, so the mask set by
            // Control stays in force while V is pressed and released.
            const uint32_t mods = state == WL_KEYBOARD_KEY_STATE_PRESSED ? keymap.control_mask : 0;
            zwp_virtual_keyboard_v1_modifiers(keyboard, mods, 0, 0, keymap.layout);
        }
        return true;
    }
};

VirtualKeyboardSender::VirtualKeyboardSender(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, because the unique_ptr has to be able to delete it.
VirtualKeyboardSender::~VirtualKeyboardSender() = default;

// Connects and then makes up to four round trips: for the globals, the seat's capabilities, the
// seat's keymap (if it has a keyboard) and the new virtual keyboard. Each gets the full timeout,
// so with 500 ms the round trips may add up to nearly 2 s. Every early return drops the Impl,
// which undoes what was set up so far.
expected<std::unique_ptr<VirtualKeyboardSender>, std::string> VirtualKeyboardSender::open(
    const std::string& display_name, std::chrono::milliseconds timeout) {
    auto impl = std::make_unique<Impl>();
    impl->timeout = timeout;
    // A null name lets the library choose: WAYLAND_DISPLAY if set, otherwise wayland-0. The error
    // path below repeats that choice so that the message names the display that was tried.
    impl->display = wl_display_connect(display_name.empty() ? nullptr : display_name.c_str());
    if (impl->display == nullptr) {
        const char* env = std::getenv("WAYLAND_DISPLAY");
        const std::string shown = !display_name.empty() ? display_name : (env != nullptr ? env : "wayland-0");
        return unexpected(fmt::format("cannot connect to the Wayland display {} ({})", shown, std::strerror(errno)));
    }
    impl->registry = wl_display_get_registry(impl->display);
    wl_registry_add_listener(impl->registry, &kRegistryListener, &impl->globals);
    if (!impl->roundtrip()) return unexpected(impl->error);
    if (impl->globals.manager == nullptr) {
        return unexpected(std::string("the compositor offers no virtual keyboard (zwp_virtual_keyboard_manager_v1)"));
    }
    if (impl->globals.seat == nullptr) return unexpected(std::string("the compositor offers no seat"));
    // The seat's keymap, read before our keyboard joins the seat (and may become its keyboard).
    if (!impl->roundtrip()) return unexpected(impl->error);
    // Asking a seat that has never had a keyboard for one is a protocol error and would cost us
    // the connection. Such a seat leaves seat_keymap empty.
    if ((impl->globals.capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0) {
        wl_keyboard* seat_keyboard = wl_seat_get_keyboard(impl->globals.seat);
        wl_keyboard_add_listener(seat_keyboard, &kKeyboardListener, &impl->seat_keymap);
        // The outcome is kept instead of returned at once, so that the keyboard is given back on
        // both paths.
        const bool answered = impl->roundtrip();
        // The release request exists from version 3 of the seat on; on an older seat only our own
        // side of the object may be dropped.
        if (impl->globals.seat_version >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
            wl_keyboard_release(seat_keyboard);
        } else {
            wl_keyboard_destroy(seat_keyboard);
        }
        if (!answered) return unexpected(impl->error);
    }
    impl->keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(impl->globals.manager, impl->globals.seat);
    // A compositor may refuse the keyboard to a client it does not trust.
    if (impl->keyboard == nullptr || !impl->roundtrip()) {
        // A refusal arrives as a protocol error during the round trip and is then in the error
        // already; the general sentence is for a creation call that returned null.
        return unexpected(impl->error.empty() ? std::string("the compositor made no virtual keyboard") : impl->error);
    }
    return std::unique_ptr<VirtualKeyboardSender>(new VirtualKeyboardSender(std::move(impl)));
}

// May be called again: after a success it only checks that the connection still holds, and after a
// failure it starts over from the keymap.
bool VirtualKeyboardSender::prepare() {
    Impl& s = *impl_;
    if (s.keymap_sent) return s.usable();
    // The keymap this connection read itself comes first, then the one remembered from an earlier
    // connection. If both are empty, paste_keymap gets an empty text.
    auto keymap = paste_keymap(!s.seat_keymap.empty() ? s.seat_keymap : s.fallback_keymap);
    if (!keymap) {
        s.error = keymap.error();
        return false;
    }
    s.keymap = std::move(keymap.value());
    const int fd = keymap_file(s.keymap.text, s.error);
    if (fd < 0) return false;
    zwp_virtual_keyboard_v1_keymap(s.keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<uint32_t>(s.keymap.text.size() + 1));
    ::close(fd);  // the request keeps a copy of its own
    // Waiting here rather than at the first key makes a rejected keymap show up before any part of
    // the keystroke is sent.
    const bool taken = s.roundtrip();
    s.keymap_sent = taken;
    if (!taken) log::line("[paste] The virtual keyboard's keymap was not taken: {}", s.error);
    return taken;
}

bool VirtualKeyboardSender::press(Key key) { return impl_->send_key(key, WL_KEYBOARD_KEY_STATE_PRESSED); }

bool VirtualKeyboardSender::release(Key key) { return impl_->send_key(key, WL_KEYBOARD_KEY_STATE_RELEASED); }

// A full round trip, not just a write to the socket: true means that the compositor has handled
// the queued keys.
bool VirtualKeyboardSender::flush() {
    if (impl_->display == nullptr) return false;
    if (impl_->roundtrip()) return true;
    log::line("[paste] The paste keystroke did not reach the compositor: {}", impl_->error);
    return false;
}

const std::string& VirtualKeyboardSender::last_error() const { return impl_->error; }

// Empty when the seat had no keyboard or gave no usable keymap, which is how open_key_sender()
// decides between storing and lending one.
const std::string& VirtualKeyboardSender::seat_keymap() const { return impl_->seat_keymap; }

// Has to be called before prepare() succeeds, as the text is not looked at again afterwards.
void VirtualKeyboardSender::set_fallback_keymap(std::string text) { impl_->fallback_keymap = std::move(text); }

// --- backend ----------------------------------------------------------------------------------

VirtualKeyboardBackend::VirtualKeyboardBackend(std::shared_ptr<Backend> clipboard, std::string display_name,
                                               std::chrono::milliseconds timeout)
    : clipboard_(std::move(clipboard)), display_name_(std::move(display_name)), timeout_(timeout) {}

// Clipboard work goes straight to the wrapped backend; only the key sender is made here.
expected<std::unique_ptr<Clipboard>, std::string> VirtualKeyboardBackend::open_clipboard() {
    return clipboard_->open_clipboard();
}

// Makes a new connection on each call and carries the seat's keymap from one to the next. If the
// first call reads a keymap and the second finds a seat without a keyboard, the second sender is
// lent the first one's text. Before any keymap has been seen, the text lent is empty.
expected<std::unique_ptr<KeySender>, std::string> VirtualKeyboardBackend::open_key_sender() {
    auto opened = VirtualKeyboardSender::open(display_name_, timeout_);
    if (!opened) return unexpected(std::move(opened).error());
    VirtualKeyboardSender& sender = *opened.value();
    {
        // The lock guards the remembered keymap alone and is taken after the connection is open,
        // so a slow compositor does not hold up another thread here.
        std::lock_guard lock(mutex_);
        if (!sender.seat_keymap().empty()) {
            seat_keymap_ = sender.seat_keymap();
        } else {
            sender.set_fallback_keymap(seat_keymap_);
        }
    }
    return std::unique_ptr<KeySender>(std::move(opened).value());
}

expected<void, std::string> VirtualKeyboardBackend::hand_over_clipboard(std::chrono::milliseconds limit) {
    return clipboard_->hand_over_clipboard(limit);
}

expected<void, std::string> VirtualKeyboardBackend::keep_clipboard(const std::vector<std::string>& keeper_command) {
    return clipboard_->keep_clipboard(keeper_command);
}

}  // namespace voxtera::paste::wayland
