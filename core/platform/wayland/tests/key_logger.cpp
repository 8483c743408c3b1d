// A native Wayland window for tests: an xdg-shell toplevel with a plain shm buffer, so that the
// compositor maps it and gives it the keyboard focus. It writes one line on standard output
// (line-buffered) for everything its keyboard receives:
//   ready                          the window is mapped (after its first configure)
//   focus / unfocus                keyboard focus entered / left the window
//   keymap                         a new keymap came (the compositor's active keyboard changed)
//   mods <names>                   the modifier state changed: depressed modifiers, "+"-joined
//   key <evdev> pressed <names>    a key went down, with the depressed modifiers at that moment
//   key <evdev> released <names>
// <names> are the keymap's modifier names (Shift, Control, Mod1, Mod4, Mod5, ...), "-" for none.
// It runs until the compositor goes away or standard input ends.

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "xdg-shell-client-protocol.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 200;

// The one state object, on the stack of main() and handed to the listeners as their data. The
// first round trip fills in the globals; the keyboard, the buffer and the keymap follow as events
// arrive in the main loop.
struct App {
    wl_display* display = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    wl_seat* seat = nullptr;
    xdg_wm_base* wm_base = nullptr;
    wl_keyboard* keyboard = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* xsurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    wl_buffer* buffer = nullptr;
    // Keeps "ready" to a single line, as later configure events run through the same handler.
    bool mapped = false;

    xkb_context* xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    // Null until a keymap has been compiled; mod_names() then falls back to numbered names.
    xkb_keymap* keymap = nullptr;
    // The mask last received, kept because key events carry no modifiers of their own.
    uint32_t depressed = 0;
};

// Walks the mask from the lowest bit up, so the order of names follows the keymap's indices and
// not the order of pressing. With Shift at index 0 and Control at index 2, a mask of 5 gives
// "Shift+Control"; without a keymap it gives "mod0+mod2", and a mask of 0 gives "-".
std::string mod_names(const App& app, uint32_t mask) {
    std::string out;
    for (uint32_t i = 0; i < 32; ++i) {
        if ((mask & (1u << i)) == 0) continue;
        // The name is also null for a bit beyond the keymap's modifiers, which is then shown by
        // its number.
        const char* name = app.keymap != nullptr ? xkb_keymap_mod_get_name(app.keymap, i) : nullptr;
        if (!out.empty()) out += '+';
        out += name != nullptr ? name : "mod" + std::to_string(i);
    }
    return out.empty() ? "-" : out;
}

// --- keyboard ---------------------------------------------------------------------------------

void on_keymap(void* data, wl_keyboard*, uint32_t format, int fd, uint32_t size) {
    auto* app = static_cast<App*>(data);
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
        void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (text != MAP_FAILED) {
            // The size sent includes the terminating NUL, which is not part of the text to
            // compile; strnlen leaves it out and stays within the mapping.
            xkb_keymap* keymap = xkb_keymap_new_from_buffer(app->xkb, static_cast<const char*>(text),
                                                            strnlen(static_cast<const char*>(text), size),
                                                            XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
            munmap(text, size);
            // If the new text does not compile, the previous keymap stays in use for the names.
            if (keymap != nullptr) {
                if (app->keymap != nullptr) xkb_keymap_unref(app->keymap);
                app->keymap = keymap;
            }
        }
    }
    close(fd);
    // Printed even when the format is unknown or the text could not be used, since the line
    // reports the event and not its success.
    std::printf("keymap\n");
}

void on_enter(void* data, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {
    (void)data;
    std::printf("focus\n");
}

void on_leave(void*, wl_keyboard*, uint32_t, wl_surface*) { std::printf("unfocus\n"); }

// Prints the evdev code just as it arrives, without the offset of 8 that xkb keycodes have: V is
// 47 here. The names come from the last modifiers event, so if that follows the key event,
// pressing Control alone gives "key 29 pressed -" and then "mods Control".
void on_key(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
    auto* app = static_cast<App*>(data);
    std::printf("key %u %s %s\n", key, state == WL_KEYBOARD_KEY_STATE_PRESSED ? "pressed" : "released",
                mod_names(*app, app->depressed).c_str());
}

void on_modifiers(void* data, wl_keyboard*, uint32_t, uint32_t depressed, uint32_t, uint32_t, uint32_t) {
    auto* app = static_cast<App*>(data);
    // Only the depressed modifiers count: an event that changes just the latched or locked ones or
    // the layout prints nothing.
    if (depressed == app->depressed) return;
    app->depressed = depressed;
    std::printf("mods %s\n", mod_names(*app, depressed).c_str());
}

void on_repeat_info(void*, wl_keyboard*, int32_t, int32_t) {}

const wl_keyboard_listener kKeyboardListener{on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat_info};

void on_capabilities(void* data, wl_seat* seat, uint32_t caps) {
    auto* app = static_cast<App*>(data);
    // The capabilities may be announced more than once; a second keyboard object would make every
    // line appear twice.
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && app->keyboard == nullptr) {
        app->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(app->keyboard, &kKeyboardListener, app);
    }
}
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener{on_capabilities, on_seat_name};

// --- window -----------------------------------------------------------------------------------

wl_buffer* white_buffer(wl_shm* shm) {
    // Four bytes per pixel make a row of 1280 bytes, and 200 rows a buffer of 256000 bytes.
    const int stride = kWidth * 4;
    const int size = stride * kHeight;
    const int fd = memfd_create("key-logger-buffer", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, size) != 0) return nullptr;
    void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    // Every colour byte at its highest gives white; the fourth byte of each pixel is ignored in
    // this format.
    std::memset(pixels, 0xff, size);
    munmap(pixels, size);
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, kWidth, kHeight, stride, WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the pool's memory alive on the compositor's side, so neither the pool nor
    // our descriptor is needed any longer.
    wl_shm_pool_destroy(pool);
    close(fd);
    return buffer;
}

// A client that leaves pings unanswered may be treated as hung by the compositor.
void on_ping(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmBaseListener{on_ping};

// Runs for the first configure and for each later one. The acknowledgement has to come before the
// commit it applies to, and no buffer may be attached before the first configure, which is why the
// window's content is made here and not in main().
void on_surface_configure(void* data, xdg_surface* surface, uint32_t serial) {
    auto* app = static_cast<App*>(data);
    xdg_surface_ack_configure(surface, serial);
    // Made once and attached again on later configures, as neither its size nor its content
    // changes.
    if (app->buffer == nullptr) app->buffer = white_buffer(app->shm);
    wl_surface_attach(app->surface, app->buffer, 0, 0);
    wl_surface_commit(app->surface);
    if (!app->mapped) {
        app->mapped = true;
        std::printf("ready\n");
    }
}
const xdg_surface_listener kSurfaceListener{on_surface_configure};

// The proposed size is ignored, so the window stays at 320 by 200. A request to close it is
// ignored as well: only the ends checked in the main loop stop the program.
void on_toplevel_configure(void*, xdg_toplevel*, int32_t, int32_t, wl_array*) {}
void on_toplevel_close(void*, xdg_toplevel*) {}
// This event and the next belong to later versions of the shell than the version 1 bound below;
// the entries complete the listener table.
void on_toplevel_bounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void on_toplevel_capabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kToplevelListener{on_toplevel_configure, on_toplevel_close, on_toplevel_bounds,
                                              on_toplevel_capabilities};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* app = static_cast<App*>(data);
    if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
        app->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
        app->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && app->seat == nullptr) {
        // Version 4 is the first in which the keyboard reports its repeat settings, hence the
        // empty on_repeat_info above.
        app->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 4));
        wl_seat_add_listener(app->seat, &kSeatListener, app);
    } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
        app->wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        xdg_wm_base_add_listener(app->wm_base, &kWmBaseListener, app);
    }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener{on_global, on_global_remove};

}  // namespace

int main(int argc, char** argv) {
    // Output to a pipe would otherwise be held back until a buffer is full, and a test waiting for
    // "ready" would not see it in time.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* title = argc > 1 ? argv[1] : "voxtera key logger";
    App app;
    // Null takes the display from the environment, so whoever starts the program picks the
    // compositor through it.
    app.display = wl_display_connect(nullptr);
    if (app.display == nullptr) {
        std::fprintf(stderr, "key_logger: cannot connect to the Wayland display\n");
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(app.display);
    wl_registry_add_listener(registry, &kRegistryListener, &app);
    // Enough for the globals themselves. The binds made during it are answered later, so the
    // seat's keyboard appears only once the main loop runs.
    wl_display_roundtrip(app.display);
    if (app.compositor == nullptr || app.shm == nullptr || app.wm_base == nullptr || app.seat == nullptr) {
        std::fprintf(stderr, "key_logger: the compositor lacks wl_compositor, wl_shm, xdg_wm_base or wl_seat\n");
        return 1;
    }
    // The order matters: the plain surface first, then its xdg_surface, then the toplevel role,
    // with each listener attached before any of its events can be dispatched.
    app.surface = wl_compositor_create_surface(app.compositor);
    app.xsurface = xdg_wm_base_get_xdg_surface(app.wm_base, app.surface);
    xdg_surface_add_listener(app.xsurface, &kSurfaceListener, &app);
    app.toplevel = xdg_surface_get_toplevel(app.xsurface);
    xdg_toplevel_add_listener(app.toplevel, &kToplevelListener, &app);
    xdg_toplevel_set_title(app.toplevel, title);
    // This commit carries no buffer; it asks the compositor for the first configure, and the
    // handler for that attaches the buffer and so maps the window.
    wl_surface_commit(app.surface);

    // Runs until the compositor goes away or whoever started us closes our standard input.
    for (;;) {
        while (wl_display_prepare_read(app.display) != 0) wl_display_dispatch_pending(app.display);
        // EAGAIN only means that the socket is full; what is left goes out on a later turn.
        if (wl_display_flush(app.display) < 0 && errno != EAGAIN) break;
        // Both descriptors are watched without a time limit, so the program sleeps until an event
        // comes or standard input changes.
        pollfd fds[2] = {{wl_display_get_fd(app.display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            wl_display_cancel_read(app.display);
            if (errno == EINTR) continue;
            break;
        }
        // Also true when the other end of a pipe was closed. Whatever is read is thrown away; only
        // the end of the input, a read of 0 bytes, or an error stops the loop.
        if (fds[1].revents != 0) {
            char buf[256];
            if (read(STDIN_FILENO, buf, sizeof buf) <= 0) {
                wl_display_cancel_read(app.display);
                break;
            }
        }
        // Each turn ends the prepared read in one of two ways: reading if the compositor sent
        // something, cancelling if, for instance, only standard input woke us.
        if ((fds[0].revents & POLLIN) != 0) {
            if (wl_display_read_events(app.display) < 0) break;
            if (wl_display_dispatch_pending(app.display) < 0) break;
        } else {
            wl_display_cancel_read(app.display);
            // Reached only when no data is waiting, so events sent before the compositor hung up
            // are still printed first.
            if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) break;
        }
    }
    wl_display_disconnect(app.display);
    return 0;
}
