// A native Wayland application that takes a paste, for the end-to-end tests on a real compositor
// ($WAYLAND_DISPLAY): an xdg-shell window with a plain shm buffer, so that the compositor maps
// it and gives it the keyboard focus, and a wl_data_device, through which it is told the
// clipboard while it has the focus. On Ctrl+V it reads the clipboard's text as applications do
// and writes one line on standard output (line-buffered):
//   ready                  the window is mapped
//   focus / unfocus        the keyboard focus entered / left the window
//   key <evdev> pressed|released   a key
//   pasted <text>          Ctrl+V pasted <text> (a newline written \n, a backslash \\)
//   pasted-nothing <why>   Ctrl+V found no text on the clipboard
//   owned                  it owns the clipboard (after "own")
//   cancelled              another client took the clipboard from it
// Commands, one a line on standard input:
//   own <text>             copies <text> as the application's own clipboard (wl_data_device)
//   paste                  the user presses Ctrl+V on the keyboard below
// A headless compositor has no keyboard: a virtual keyboard of its own (a US layout), standing in
// for the user's, gives the seat one, so that the window gets the focus and the paste's keys.
// Where the compositor offers no virtual keyboard (mutter), the seat's keyboard is whatever the
// test gives the compositor itself, and "paste" answers "paste-failed no virtual keyboard".
// It runs until the compositor goes away or standard input ends.

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 200;
// Covers one whole paste, not each read.
constexpr int kReadLimitMs = 5000;
// In order of preference: paste takes the first of these that the owner offers, while own offers
// them all.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING"};

// The client's whole state, handed to the listeners as their data pointer, so it must stay at one
// address while events are dispatched. Callbacks run on the main thread inside the dispatch and
// roundtrip calls, which is why nothing here is locked.
struct App {
    wl_display* display = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    wl_seat* seat = nullptr;
    xdg_wm_base* wm_base = nullptr;
    wl_data_device_manager* data_devices = nullptr;
    zwp_virtual_keyboard_manager_v1* virtual_keyboards = nullptr;
    zwp_virtual_keyboard_v1* user_keyboard = nullptr;
    wl_data_device* data_device = nullptr;
    wl_keyboard* keyboard = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* xsurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    wl_buffer* buffer = nullptr;
    // Set at the first configure, so that "ready" is printed once although configure events can
    // repeat.
    bool mapped = false;

    xkb_context* xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    // The keymap and its state come from the compositor and are replaced together. Until one has
    // compiled, both are null and keys are reported but not interpreted.
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;

    std::map<wl_data_offer*, std::vector<std::string>> offers;  // offers and their types
    // Also a key of offers; null while the clipboard is empty.
    wl_data_offer* selection = nullptr;

    // Serial of the latest keyboard enter, empty before the first. The compositor wants the serial
    // of an input event with a request to set the clipboard.
    std::optional<uint32_t> focus_serial;
    wl_data_source* source = nullptr;
    std::string owned_text;
    xkb_keymap* user_keymap = nullptr;
    // Timestamp of the virtual key events, raised by one for each: it gives their order, not real
    // time.
    uint32_t time = 0;
};

// Keeps a paste on one output line and reversible. The backslash is doubled so that a real newline
// (\n) differs from a typed backslash followed by n (\\n).
std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

// Reads the selection's text as an application does on a paste.
void paste(App& app) {
    if (app.selection == nullptr) {
        std::printf("pasted-nothing no selection\n");
        return;
    }
    const auto& types = app.offers[app.selection];
    const char* type = nullptr;
    // The outer loop walks our own list, so our preference decides and not the order of the offer:
    // an owner that lists UTF8_STRING before text/plain is asked for text/plain.
    for (const char* wanted : kTextTypes) {
        for (const auto& t : types) {
            if (t == wanted && type == nullptr) type = wanted;
        }
    }
    if (type == nullptr) {
        std::printf("pasted-nothing no text type\n");
        return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::printf("pasted-nothing pipe failed\n");
        return;
    }
    // libwayland duplicates the descriptor when it queues the request, so our write end can be
    // closed at once. It has to be: while it stayed open, the read below would not reach end of
    // file. The flush then sends the request, without which the owner would not start writing.
    wl_data_offer_receive(app.selection, type, fds[1]);
    close(fds[1]);
    wl_display_flush(app.display);
    std::string text;
    // One deadline for the whole transfer. Each round polls for what remains, so after 1200 ms
    // only 3800 ms are left and an owner that trickles bytes cannot extend the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadLimitMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd in{fds[0], POLLIN, 0};
        // A timeout or a failed poll drops the text read so far and reports no paste.
        if (left <= 0 || poll(&in, 1, static_cast<int>(left)) <= 0) {
            close(fds[0]);
            std::printf("pasted-nothing the owner did not answer\n");
            return;
        }
        char buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes means that the owner closed its end, which is how a transfer finishes. An
        // empty text therefore still prints a "pasted" line, with nothing after the space.
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    std::printf("pasted %s\n", escaped(text).c_str());
}

// --- clipboard ------------------------------------------------------------------------------

void on_offer_type(void* data, wl_data_offer* offer, const char* type) {
    // Types arrive one event each, after the offer is introduced and before it becomes the
    // selection, so the list is complete when paste reads it.
    static_cast<App*>(data)->offers[offer].push_back(type);
}
void on_offer_actions(void*, wl_data_offer*, uint32_t) {}
void on_offer_action(void*, wl_data_offer*, uint32_t) {}
const wl_data_offer_listener kOfferListener{on_offer_type, on_offer_actions, on_offer_action};

void on_data_offer(void* data, wl_data_device*, wl_data_offer* offer) {
    auto* app = static_cast<App*>(data);
    app->offers[offer];
    // The listener has to be set here, because the offer's type events follow directly after this
    // one.
    wl_data_offer_add_listener(offer, &kOfferListener, app);
}
// Drag and drop is not used, but the handlers must exist: libwayland aborts when an event arrives
// for a null entry in a listener table.
void on_enter_dnd(void*, wl_data_device*, uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t, wl_data_offer*) {}
void on_leave_dnd(void*, wl_data_device*) {}
void on_motion_dnd(void*, wl_data_device*, uint32_t, wl_fixed_t, wl_fixed_t) {}
void on_drop(void*, wl_data_device*) {}
void on_selection(void* data, wl_data_device*, wl_data_offer* offer) {
    auto* app = static_cast<App*>(data);
    // The client has to destroy an offer that has been replaced. Its map entry goes too, since a
    // later offer could be allocated at the same address and would inherit the old types. A null
    // offer means that the clipboard was emptied.
    if (app->selection != nullptr && app->selection != offer) {
        app->offers.erase(app->selection);
        wl_data_offer_destroy(app->selection);
    }
    app->selection = offer;
}
const wl_data_device_listener kDataDeviceListener{on_data_offer, on_enter_dnd, on_leave_dnd,
                                                  on_motion_dnd, on_drop,      on_selection};

// The application's own copy: a data source served from memory.
void on_source_target(void*, wl_data_source*, const char*) {}
// Runs for each client that asks for our text. The descriptor is ours to close, and closing it
// tells the reader that the text is complete.
void on_source_send(void* data, wl_data_source*, const char*, int fd) {
    const std::string& text = static_cast<App*>(data)->owned_text;
    std::size_t at = 0;
    // A pipe may accept part of a write, so the loop goes on from at: if 65536 of 70000 bytes are
    // taken, the next round sends the remaining 4464. An error other than an interruption stops
    // the sending.
    while (at < text.size()) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    close(fd);
}
void on_source_cancelled(void* data, wl_data_source* source) {
    auto* app = static_cast<App*>(data);
    // A second "own" stores its new source before its roundtrip delivers the cancel of the old
    // one, so the comparison keeps the new source in place.
    if (app->source == source) app->source = nullptr;
    wl_data_source_destroy(source);
    std::printf("cancelled\n");
}
void on_source_dnd_drop(void*, wl_data_source*) {}
void on_source_dnd_finished(void*, wl_data_source*) {}
void on_source_action(void*, wl_data_source*, uint32_t) {}
const wl_data_source_listener kSourceListener{on_source_target,   on_source_send,         on_source_cancelled,
                                              on_source_dnd_drop, on_source_dnd_finished, on_source_action};

void own(App& app, const std::string& text) {
    if (!app.focus_serial) {
        std::printf("own-failed no keyboard focus\n");
        return;
    }
    app.owned_text = text;
    wl_data_source* source = wl_data_device_manager_create_data_source(app.data_devices);
    wl_data_source_add_listener(source, &kSourceListener, &app);
    // The types are announced before the source becomes the selection, so that other clients are
    // told the full list.
    for (const char* type : kTextTypes) wl_data_source_offer(source, type);
    wl_data_device_set_selection(app.data_device, source, *app.focus_serial);
    app.source = source;
    // Waits until the compositor has handled the request. It also dispatches other events, so
    // lines such as "cancelled" for a former source can appear before "owned".
    wl_display_roundtrip(app.display);
    std::printf("owned\n");
}

// The user presses Ctrl+V on their keyboard.
void press_paste(App& app) {
    if (app.user_keyboard == nullptr) {
        std::printf("paste-failed no virtual keyboard\n");
        return;
    }
    // Linux evdev codes, as Wayland sends them; xkb codes are 8 higher.
    constexpr uint32_t kCtrl = 29, kV = 47;
    // The modifier's position depends on the keymap, so it is looked up: index 2 would give the
    // mask 4.
    const uint32_t ctrl_mask = 1u << xkb_keymap_mod_get_index(app.user_keymap, XKB_MOD_NAME_CTRL);
    auto key = [&](uint32_t k, bool down) {
        zwp_virtual_keyboard_v1_key(app.user_keyboard, ++app.time, k,
                                    down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    };
    key(kCtrl, true);
    // The virtual keyboard protocol sends modifiers apart from keys. This must precede V, because
    // the receiver checks for Ctrl when the V press arrives.
    zwp_virtual_keyboard_v1_modifiers(app.user_keyboard, ctrl_mask, 0, 0, 0);
    key(kV, true);
    key(kV, false);
    key(kCtrl, false);
    // Clears the mask, or Ctrl would still count as held for later keys.
    zwp_virtual_keyboard_v1_modifiers(app.user_keyboard, 0, 0, 0, 0);
    wl_display_flush(app.display);
}

void run_command(App& app, const std::string& line) {
    // The space belongs to the command: "own " copies an empty text, while a bare "own" is
    // unknown. The rest of the line is copied as it stands, so a typed \n stays two characters.
    if (line.rfind("own ", 0) == 0) {
        own(app, line.substr(4));
    } else if (line == "paste") {
        press_paste(app);
    } else {
        std::printf("unknown-command %s\n", line.c_str());
    }
}

// --- keyboard -------------------------------------------------------------------------------

void on_keymap(void* data, wl_keyboard*, uint32_t format, int fd, uint32_t size) {
    auto* app = static_cast<App*>(data);
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
        void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (text != MAP_FAILED) {
            // The size sent includes the terminating null. strnlen leaves that out of the text and
            // stays within the mapping if there is none.
            xkb_keymap* keymap = xkb_keymap_new_from_buffer(app->xkb, static_cast<const char*>(text),
                                                            strnlen(static_cast<const char*>(text), size),
                                                            XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
            munmap(text, size);
            // The old pair is released after the new keymap has compiled, so one that fails to
            // compile leaves the former in use.
            if (keymap != nullptr) {
                if (app->state != nullptr) xkb_state_unref(app->state);
                if (app->keymap != nullptr) xkb_keymap_unref(app->keymap);
                app->keymap = keymap;
                app->state = xkb_state_new(keymap);
            }
        }
    }
    close(fd);
}

void on_enter(void* data, wl_keyboard*, uint32_t serial, wl_surface*, wl_array*) {
    static_cast<App*>(data)->focus_serial = serial;
    std::printf("focus\n");
}
void on_leave(void*, wl_keyboard*, uint32_t, wl_surface*) { std::printf("unfocus\n"); }

void on_key(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
    auto* app = static_cast<App*>(data);
    std::printf("key %u %s\n", key, state == WL_KEYBOARD_KEY_STATE_PRESSED ? "pressed" : "released");
    // A release is reported but does not paste. Repeating a held key is left to the client and not
    // done here, so holding V pastes once.
    if (state != WL_KEYBOARD_KEY_STATE_PRESSED || app->state == nullptr) return;
    // Turns the evdev code into an xkb one: V arrives as 47 and is looked up as 55.
    const xkb_keysym_t sym = xkb_state_key_get_one_sym(app->state, key + 8);
    // The call returns -1 when the keymap has no such modifier, hence the comparison with zero.
    const bool ctrl = xkb_state_mod_name_is_active(app->state, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0;
    // Shift or Caps Lock turns the symbol into a capital V, which counts as well.
    if (ctrl && (sym == XKB_KEY_v || sym == XKB_KEY_V)) paste(*app);
}

void on_modifiers(void* data, wl_keyboard*, uint32_t, uint32_t depressed, uint32_t latched, uint32_t locked,
                  uint32_t group) {
    auto* app = static_cast<App*>(data);
    // The state follows these events alone; on_key does not update it. The single group from the
    // wire is passed as the locked layout, with the depressed and latched layouts left at 0.
    if (app->state != nullptr) xkb_state_update_mask(app->state, depressed, latched, locked, 0, 0, group);
}

void on_repeat_info(void*, wl_keyboard*, int32_t, int32_t) {}

const wl_keyboard_listener kKeyboardListener{on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat_info};

void on_capabilities(void* data, wl_seat* seat, uint32_t caps) {
    auto* app = static_cast<App*>(data);
    // Capabilities are announced again when they change, for instance when the virtual keyboard
    // gives the seat its first keyboard. The null check keeps one wl_keyboard, so that each key is
    // reported once.
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && app->keyboard == nullptr) {
        app->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(app->keyboard, &kKeyboardListener, app);
    }
}
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener{on_capabilities, on_seat_name};

// --- window ---------------------------------------------------------------------------------

wl_buffer* white_buffer(wl_shm* shm) {
    // Four bytes a pixel: 320 * 4 = 1280 bytes a row, and 1280 * 200 = 256000 bytes in all.
    const int stride = kWidth * 4;
    const int size = stride * kHeight;
    const int fd = memfd_create("paste-target-buffer", MFD_CLOEXEC);
    // A new memfd is empty and must be grown before use: writing to a mapping beyond the end of
    // its file raises SIGBUS.
    if (fd < 0 || ftruncate(fd, size) != 0) return nullptr;
    void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    // All bits set is white; the format ignores the fourth byte of each pixel.
    std::memset(pixels, 0xff, size);
    munmap(pixels, size);
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, kWidth, kHeight, stride, WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the pool's memory alive, and libwayland has duplicated the descriptor, so
    // the pool and our descriptor can both go now.
    wl_shm_pool_destroy(pool);
    close(fd);
    return buffer;
}

// A client that leaves pings unanswered may be treated as hung.
void on_ping(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmBaseListener{on_ping};

void on_surface_configure(void* data, xdg_surface* surface, uint32_t serial) {
    auto* app = static_cast<App*>(data);
    // xdg-shell forbids attaching a buffer before the first configure has been acknowledged, so
    // the window gets its content here and not in main. The commit below applies both.
    xdg_surface_ack_configure(surface, serial);
    // Made once and attached again at later configures, since neither the size nor the pixels
    // change.
    if (app->buffer == nullptr) app->buffer = white_buffer(app->shm);
    wl_surface_attach(app->surface, app->buffer, 0, 0);
    wl_surface_commit(app->surface);
    if (!app->mapped) {
        app->mapped = true;
        std::printf("ready\n");
    }
}
const xdg_surface_listener kSurfaceListener{on_surface_configure};

// Size suggestions and close requests are ignored: the window stays at 320 by 200 and a close does
// not end the program.
void on_toplevel_configure(void*, xdg_toplevel*, int32_t, int32_t, wl_array*) {}
void on_toplevel_close(void*, xdg_toplevel*) {}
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
        // The bound version limits which events can arrive: version 4 brings repeat_info, the last
        // entry of the keyboard's table. The first seat announced is the one used.
        app->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 4));
        wl_seat_add_listener(app->seat, &kSeatListener, app);
    } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
        // At version 1 the compositor sends neither bounds nor capabilities for a toplevel; those
        // two handlers just complete the table.
        app->wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        xdg_wm_base_add_listener(app->wm_base, &kWmBaseListener, app);
    } else if (std::strcmp(interface, wl_data_device_manager_interface.name) == 0) {
        // Version 3 adds the drag-and-drop action events that the offer and source tables have
        // handlers for.
        app->data_devices = static_cast<wl_data_device_manager*>(
            wl_registry_bind(registry, name, &wl_data_device_manager_interface, 3));
    } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        app->virtual_keyboards = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener{on_global, on_global_remove};

// The user's keyboard: a virtual keyboard with the default layout's keymap.
bool make_user_keyboard(App& app) {
    // Empty names make xkbcommon fall back to its defaults, which the XKB_DEFAULT_ environment
    // variables can change.
    const xkb_rule_names names{};
    xkb_keymap* keymap = xkb_keymap_new_from_names(app.xkb, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (keymap == nullptr) return false;
    // Kept for press_paste, which needs it to find the Ctrl bit.
    app.user_keymap = keymap;
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (text == nullptr) return false;
    // The terminating null is counted, as the receiver of a keymap expects.
    const std::size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("paste-target-keymap", MFD_CLOEXEC);
    const bool written = fd >= 0 && write(fd, text, size) == static_cast<ssize_t>(size);
    std::free(text);
    if (!written) {
        if (fd >= 0) close(fd);
        return false;
    }
    app.user_keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(app.virtual_keyboards, app.seat);
    // The keymap has to be sent before the first key, which the protocol otherwise answers with an
    // error.
    zwp_virtual_keyboard_v1_keymap(app.user_keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<uint32_t>(size));
    close(fd);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Standard output is fully buffered when it is a pipe, and a test waiting for a line would
    // then not see it in time. This must come before the first output.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* title = argc > 1 ? argv[1] : "voxtera paste target";
    App app;
    app.display = wl_display_connect(nullptr);
    if (app.display == nullptr) {
        std::fprintf(stderr, "wl_paste_target: cannot connect to the Wayland display\n");
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(app.display);
    wl_registry_add_listener(registry, &kRegistryListener, &app);
    // Returns once the registry's initial announcements have been handled, so a pointer that is
    // still null means a global the compositor does not offer.
    wl_display_roundtrip(app.display);
    if (app.compositor == nullptr || app.shm == nullptr || app.wm_base == nullptr || app.seat == nullptr ||
        app.data_devices == nullptr) {
        std::fprintf(stderr,
                     "wl_paste_target: the compositor lacks wl_compositor, wl_shm, xdg_wm_base, wl_seat or "
                     "wl_data_device_manager\n");
        return 1;
    }
    // Done before the window exists, so that the seat can have a keyboard by the time the window
    // is mapped and may receive the focus. A missing manager is accepted, a keymap that cannot be
    // made is not.
    if (app.virtual_keyboards != nullptr && !make_user_keyboard(app)) {
        std::fprintf(stderr, "wl_paste_target: cannot make the keyboard's keymap\n");
        return 1;
    }
    app.data_device = wl_data_device_manager_get_data_device(app.data_devices, app.seat);
    wl_data_device_add_listener(app.data_device, &kDataDeviceListener, &app);
    app.surface = wl_compositor_create_surface(app.compositor);
    app.xsurface = xdg_wm_base_get_xdg_surface(app.wm_base, app.surface);
    xdg_surface_add_listener(app.xsurface, &kSurfaceListener, &app);
    app.toplevel = xdg_surface_get_toplevel(app.xsurface);
    xdg_toplevel_add_listener(app.toplevel, &kToplevelListener, &app);
    xdg_toplevel_set_title(app.toplevel, title);
    // This first commit carries no buffer: it prompts the configure event, whose handler attaches
    // one and maps the window.
    wl_surface_commit(app.surface);

    // Runs until the compositor goes away or whoever started us closes our standard input.
    std::string input;
    // Each round empties the event queue, announces a read, flushes the requests and sleeps. Once
    // poll returns, the announced read is either carried out or cancelled; left pending, it would
    // upset the next round.
    for (;;) {
        while (wl_display_prepare_read(app.display) != 0) wl_display_dispatch_pending(app.display);
        // EAGAIN means that the socket is full for the moment, not that the connection is lost.
        if (wl_display_flush(app.display) < 0 && errno != EAGAIN) break;
        pollfd fds[2] = {{wl_display_get_fd(app.display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            wl_display_cancel_read(app.display);
            if (errno == EINTR) continue;
            break;
        }
        bool ended = false;
        // Any flag counts, since a closed pipe may report a hang-up without POLLIN; the read then
        // returns 0 and ends the program.
        if (fds[1].revents != 0) {
            char buf[256];
            const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) {
                ended = true;
            } else {
                // A read can stop in the middle of a line, and the rest waits here: "own he"
                // followed by "llo\npas" runs "own hello" and keeps "pas".
                input.append(buf, static_cast<std::size_t>(n));
            }
        }
        // Tested before the hang-up flags, so that events sent just before the compositor left are
        // still handled.
        if ((fds[0].revents & POLLIN) != 0) {
            if (wl_display_read_events(app.display) < 0) break;
            if (wl_display_dispatch_pending(app.display) < 0) break;
        } else {
            wl_display_cancel_read(app.display);
            if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) break;
        }
        // Complete lines from earlier reads have already run; an unfinished last line is dropped.
        if (ended) break;
        // Commands run outside the read above (they may wait for the compositor themselves).
        for (auto newline = input.find('\n'); newline != std::string::npos; newline = input.find('\n')) {
            const std::string line = input.substr(0, newline);
            input.erase(0, newline + 1);
            run_command(app, line);
        }
    }
    wl_display_disconnect(app.display);
    return 0;
}
