// Another Wayland client on the clipboard, for the tests on a real compositor ($WAYLAND_DISPLAY).
// It speaks wlr data control itself, with no code of the program under test:
//
//   wl_clipboard_peer own [--silent] [--slow-ms N] TYPE=FILE...   (the last "=" ends TYPE)
//       owns the clipboard with each TYPE holding FILE's bytes; prints "owned" once the
//       compositor has it and "cancelled" when another client takes it (then ends). --silent
//       never answers a request; --slow-ms sends 1 KiB every N ms. Ends when its input closes.
//       --data-device owns it as an ordinary application does: a window with the keyboard focus
//       sets the selection through wl_data_device (a virtual keyboard of its own gives the seat
//       a keyboard, so that the compositor can focus the window).
//   wl_clipboard_peer types          prints the clipboard's types, one a line
//   wl_clipboard_peer get TYPE       prints the clipboard's bytes in TYPE
//   wl_clipboard_peer stall TYPE     asks for TYPE and never reads it; prints "asked", ends when
//                                    its input closes
// Exit status 0, or 1 with a line on standard error.

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The state of one run, handed to the listeners as their data pointer. The callbacks fill it in
// while the connection is dispatched, and the code that waits looks at it between dispatches. It
// must outlive the connection's use, which holds because main keeps it on its stack.
struct Peer {
    wl_display* display = nullptr;
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_device_v1* device = nullptr;
    // The types announced for each offer, in the order they arrived. Entries are not erased when
    // the selection changes, so look up only the current selection.
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
    // Null when the clipboard is empty, but also before the first selection event; have_selection
    // tells the two apart.
    zwlr_data_control_offer_v1* selection = nullptr;
    bool have_selection = false;

    std::map<std::string, std::string> content;  // own: type -> bytes
    bool silent = false;
    int slow_ms = 0;
    bool cancelled = false;
    // Left open on purpose: closing one would give the reader an end of file, which counts as an
    // answer.
    std::vector<int> held;  // pipes a silent owner keeps open

    // --data-device
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wm_base = nullptr;
    wl_data_device_manager* data_device_manager = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboards = nullptr;
    bool configured = false;
    // The serial of the latest keyboard enter event. It is empty until the window has the focus,
    // and setting the selection through wl_data_device needs it.
    std::optional<uint32_t> focus_serial;
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "wl_clipboard_peer: %s\n", what.c_str());
    std::exit(1);
}

// Runs once for each global the compositor announces, and binds those this program can use. Where
// a version is compared, the lower of the announced one and the one wanted is bound, since asking
// for more than was announced is a protocol error: a manager at version 1 is bound at 1, one at 5
// is bound at 2 or 3. Only the first seat is taken.
void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto* p = static_cast<Peer*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !p->seat) {
        p->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
        p->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
        p->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
        p->wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    } else if (std::strcmp(interface, wl_data_device_manager_interface.name) == 0) {
        p->data_device_manager = static_cast<wl_data_device_manager*>(
            wl_registry_bind(registry, name, &wl_data_device_manager_interface, version < 3 ? version : 3));
    } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        p->keyboards = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
        p->manager = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, version < 2 ? version : 2));
    }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener{on_global, on_global_remove};

void on_offer_type(void* data, zwlr_data_control_offer_v1* offer, const char* mime) {
    static_cast<Peer*>(data)->offers[offer].emplace_back(mime);
}
const zwlr_data_control_offer_v1_listener offer_listener{on_offer_type};

// Comes before the offer's types and before the selection event naming it. The listener has to be
// added here, or the type events that follow would be lost. The bare lookup creates an entry even
// for an offer with no types.
void on_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    static_cast<Peer*>(data)->offers[offer];
    zwlr_data_control_offer_v1_add_listener(offer, &offer_listener, data);
}
// A null offer means that the clipboard is empty, and still counts as having been told.
void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* p = static_cast<Peer*>(data);
    p->selection = offer;
    p->have_selection = true;
}
void on_finished(void*, zwlr_data_control_device_v1*) { die("the data control device was finished"); }
void on_primary(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
const zwlr_data_control_device_v1_listener device_listener{on_data_offer, on_selection, on_finished, on_primary};

// Writes until all bytes are out or the reader is gone. With a delay, 2500 bytes go as 1024, 1024
// and 452, with a pause after each, the last included. A closed pipe shows up as a failed write
// and not as a signal because main ignores SIGPIPE. The caller keeps the descriptor and closes it.
void write_all(int fd, const std::string& bytes, int slow_ms) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        const std::size_t len = slow_ms > 0 ? std::min<std::size_t>(1024, bytes.size() - off) : bytes.size() - off;
        const ssize_t n = ::write(fd, bytes.data() + off, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the reader went away
        off += static_cast<std::size_t>(n);
        if (slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
    }
}

// The descriptor belongs to this function from here on, and each path settles it: a silent owner
// stores it, a known type passes it to a thread that closes it, and an unknown type closes it at
// once, so that the reader gets an empty answer.
void on_send(void* data, zwlr_data_control_source_v1*, const char* mime, int fd) {
    auto* p = static_cast<Peer*>(data);
    if (p->silent) {
        p->held.push_back(fd);
        return;
    }
    auto it = p->content.find(mime);
    if (it != p->content.end()) {
        // Slow owners answer from a thread of their own, as a busy application would.
        std::thread([fd, bytes = it->second, slow = p->slow_ms] {
            // The thread works on its own copy of the bytes and never touches Peer. A full pipe
            // therefore blocks only this thread, while the event loop goes on and can still see a
            // cancellation.
            write_all(fd, bytes, slow);
            ::close(fd);
        }).detach();
        return;
    }
    ::close(fd);
}
// Sets the flag that ends the loop in own. The flush matters because standard output to a pipe is
// buffered, and the test waits for the line.
void on_cancelled(void* data, zwlr_data_control_source_v1*) {
    static_cast<Peer*>(data)->cancelled = true;
    std::printf("cancelled\n");
    std::fflush(stdout);
}
const zwlr_data_control_source_v1_listener source_listener{on_send, on_cancelled};

void on_dd_target(void*, wl_data_source*, const char*) {}
// Ordinary sources share the answering code of the data control ones; the source argument is
// unused there, so null will do.
void on_dd_send(void* data, wl_data_source*, const char* mime, int fd) { on_send(data, nullptr, mime, fd); }
void on_dd_cancelled(void* data, wl_data_source*) { on_cancelled(data, nullptr); }
void on_dd_other(void*, wl_data_source*) {}
void on_dd_action(void*, wl_data_source*, uint32_t) {}
// The entries must stand in the protocol's event order: target, send, cancelled, drop performed,
// drag finished, action. The last two and the drop matter only to drag and drop, so they do
// nothing.
const wl_data_source_listener dd_source_listener{on_dd_target, on_dd_send,  on_dd_cancelled,
                                                 on_dd_other,  on_dd_other, on_dd_action};

// A client that leaves pings unanswered may be treated as hung by the compositor.
void on_ping(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener wm_base_listener{on_ping};
// The acknowledgement has to go out before the commit that attaches the first buffer; open_window
// waits for this flag before it does that.
void on_surface_configure(void* data, xdg_surface* surface, uint32_t serial) {
    xdg_surface_ack_configure(surface, serial);
    static_cast<Peer*>(data)->configured = true;
}
const xdg_surface_listener surface_listener{on_surface_configure};
void on_toplevel_configure(void*, xdg_toplevel*, int32_t, int32_t, wl_array*) {}
void on_toplevel_close(void*, xdg_toplevel*) {}
// The two null entries are for events of later xdg_toplevel versions. They cannot arrive while the
// window manager global is bound at version 1; raising that version means filling them in.
const xdg_toplevel_listener toplevel_listener{on_toplevel_configure, on_toplevel_close, nullptr, nullptr};

// The keymap is not needed, but its descriptor was handed over with the event and would leak if
// left open.
void on_kb_keymap(void*, wl_keyboard*, uint32_t, int fd, uint32_t) { ::close(fd); }
void on_kb_enter(void* data, wl_keyboard*, uint32_t serial, wl_surface*, wl_array*) {
    static_cast<Peer*>(data)->focus_serial = serial;
}
void on_kb_leave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void on_kb_key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_kb_modifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_kb_repeat(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener keyboard_listener{on_kb_keymap, on_kb_enter,     on_kb_leave,
                                             on_kb_key,    on_kb_modifiers, on_kb_repeat};

// Gives the seat a keyboard: a virtual one with the default layout, never typed on.
void add_keyboard(Peer& p) {
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{};
    xkb_keymap* keymap = ctx ? xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
    if (!keymap) die("no keymap");
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    // The size sent includes the closing zero byte, as the text keymap format expects a terminated
    // string.
    const std::size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("keymap", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, text, size) != static_cast<ssize_t>(size)) die("no keymap file");
    // The proxy is not destroyed, so the virtual keyboard lasts as long as the connection and the
    // seat keeps its keyboard.
    auto* keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(p.keyboards, p.seat);
    // Sending the request duplicates the descriptor, so this one can be closed right after.
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
    ::close(fd);
    std::free(text);
    xkb_keymap_unref(keymap);
    xkb_context_unref(ctx);
}

// A 64x64 window, mapped; it gets the keyboard focus as any new window does.
void open_window(Peer& p) {
    xdg_wm_base_add_listener(p.wm_base, &wm_base_listener, &p);
    wl_surface* surface = wl_compositor_create_surface(p.compositor);
    xdg_surface* xsurface = xdg_wm_base_get_xdg_surface(p.wm_base, surface);
    xdg_surface_add_listener(xsurface, &surface_listener, &p);
    xdg_toplevel* toplevel = xdg_surface_get_toplevel(xsurface);
    xdg_toplevel_add_listener(toplevel, &toplevel_listener, &p);
    xdg_toplevel_set_title(toplevel, "wl_clipboard_peer");
    // A first commit without a buffer asks the compositor for a configure event. Attaching a
    // buffer before that event has been acknowledged is a protocol error, hence the wait below.
    wl_surface_commit(surface);
    while (!p.configured) {
        if (wl_display_dispatch(p.display) < 0) die("the connection was lost");
    }
    // Four bytes a pixel: a row takes 64 * 4 = 256 bytes and the whole buffer 256 * 64 = 16384.
    const int w = 64, h = 64, stride = w * 4, size = stride * h;
    const int fd = memfd_create("buffer", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, size) != 0) die("no buffer");
    void* pixels = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) die("no buffer");
    std::memset(pixels, 0x80, size);
    wl_shm_pool* pool = wl_shm_create_pool(p.shm, fd, size);
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, w, h, stride, WL_SHM_FORMAT_XRGB8888);
    wl_surface_attach(surface, buffer, 0, 0);
    // This commit, now with a buffer, is the one that maps the window and so lets it take the
    // focus.
    wl_surface_commit(surface);
    ::close(fd);
}

// Works in a fixed order: the seat gets a keyboard, this client listens to it, the window opens,
// and the enter event brings the serial that the selection request carries. Each step depends on
// the one before it.
void own_through_data_device(Peer& p) {
    if (!p.compositor || !p.shm || !p.wm_base || !p.data_device_manager || !p.keyboards) {
        die("the compositor lacks what a window with the focus needs");
    }
    add_keyboard(p);
    // The compositor must have handled the virtual keyboard before the next request, because
    // asking a seat that never had a keyboard for one is a protocol error.
    wl_display_roundtrip(p.display);
    wl_keyboard* keyboard = wl_seat_get_keyboard(p.seat);
    wl_keyboard_add_listener(keyboard, &keyboard_listener, &p);
    open_window(p);
    while (!p.focus_serial) {
        if (wl_display_dispatch(p.display) < 0) die("the connection was lost");
    }
    wl_data_device* device = wl_data_device_manager_get_data_device(p.data_device_manager, p.seat);
    wl_data_source* source = wl_data_device_manager_create_data_source(p.data_device_manager);
    wl_data_source_add_listener(source, &dd_source_listener, &p);
    for (const auto& [type, bytes] : p.content) wl_data_source_offer(source, type.c_str());
    wl_data_device_set_selection(device, source, *p.focus_serial);
}

// Each round trip waits until the compositor has handled what was sent and its events have been
// dispatched. The first collects the globals, the second the current selection, and a third is
// made only if no selection event has come yet. Data control is required even for --data-device,
// since own checks its result through it.
void connect(Peer& p) {
    p.display = wl_display_connect(nullptr);
    if (!p.display) die("cannot connect to the compositor");
    wl_registry* registry = wl_display_get_registry(p.display);
    wl_registry_add_listener(registry, &registry_listener, &p);
    wl_display_roundtrip(p.display);
    if (!p.seat || !p.manager) die("no seat or no wlr data control");
    p.device = zwlr_data_control_manager_v1_get_data_device(p.manager, p.seat);
    zwlr_data_control_device_v1_add_listener(p.device, &device_listener, &p);
    wl_display_roundtrip(p.display);
    if (!p.have_selection) wl_display_roundtrip(p.display);
}

// Runs the connection until `done` or the end of standard input.
template <typename Done>
void run(Peer& p, Done done) {
    const int fd = wl_display_get_fd(p.display);
    while (!done()) {
        // Requests wait in a local buffer, and poll does not send them, so without the flush both
        // sides could wait for each other.
        wl_display_flush(p.display);
        // Built afresh in each round with empty results, so after an interrupted poll neither
        // branch below runs and the loop simply tries again.
        pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) die("poll failed");
        if (fds[0].revents & POLLIN) {
            if (wl_display_dispatch(p.display) < 0) die("the connection was lost");
        }
        // A closed pipe may report only a hang-up, without readable data, so both are checked.
        // Input that does arrive is thrown away; only its end, or a read error, stops the loop.
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[256];
            if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) return;
        }
    }
}

// Reads every file before connecting, so a bad argument ends the program without disturbing the
// clipboard. A type given twice keeps the later file, and the types are offered in sorted order
// because they live in a map.
int own(Peer& p, int argc, char** argv) {
    bool data_device = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--data-device") {
            data_device = true;
        } else if (a == "--silent") {
            p.silent = true;
        } else if (a == "--slow-ms" && i + 1 < argc) {
            p.slow_ms = std::atoi(argv[++i]);
        } else if (auto eq = a.rfind('='); eq != std::string::npos) {
            std::ifstream in(a.substr(eq + 1), std::ios::binary);
            if (!in) die("cannot read " + a.substr(eq + 1));
            p.content[a.substr(0, eq)] = std::string(std::istreambuf_iterator<char>(in), {});
        } else {
            die("bad argument " + a);
        }
    }
    connect(p);
    if (data_device) {
        own_through_data_device(p);
    } else {
        auto* source = zwlr_data_control_manager_v1_create_data_source(p.manager);
        zwlr_data_control_source_v1_add_listener(source, &source_listener, &p);
        // Every type has to be offered before the source becomes the selection; data control
        // treats a later offer as a protocol error.
        for (const auto& [type, bytes] : p.content) zwlr_data_control_source_v1_offer(source, type.c_str());
        zwlr_data_control_device_v1_set_selection(p.device, source);
    }
    wl_display_roundtrip(p.display);
    // Owned once the compositor has told every client, this one's data control device included.
    if (data_device) {
        // A compositor can ignore a selection request without reporting an error, so the offer
        // seen through data control must list as many types as were given.
        wl_display_roundtrip(p.display);
        if (!p.selection || p.offers[p.selection].size() != p.content.size()) die("the selection was not taken");
    }
    std::printf("owned\n");
    std::fflush(stdout);
    run(p, [&] { return p.cancelled; });
    return 0;
}

// Asks the owner to write into a pipe and reads the other end. An empty clipboard is an error
// here, while the types command just prints nothing.
int read_type(Peer& p, const std::string& type, bool stall) {
    connect(p);
    if (!p.selection) die("the clipboard is empty");
    int fds[2];
    if (::pipe(fds) != 0) die("no pipe");
    zwlr_data_control_offer_v1_receive(p.selection, type.c_str(), fds[1]);
    // The request must leave before the blocking read below, which does nothing for the
    // connection. This process then closes its own writing end, or the read would never reach end
    // of file.
    wl_display_flush(p.display);
    ::close(fds[1]);
    if (stall) {
        std::printf("asked\n");
        std::fflush(stdout);
        // The reading end stays open but unread, so an owner with more bytes than the pipe holds
        // gets stuck in its write.
        run(p, [] { return false; });
        return 0;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die("read failed");
        if (n == 0) break;
        // Written by length, so zero bytes in images and the like come through intact.
        std::fwrite(buf, 1, static_cast<std::size_t>(n), stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) die("usage: own|types|get|stall ...");
    Peer p;
    const std::string cmd = argv[1];
    if (cmd == "own") return own(p, argc, argv);
    if (cmd == "types") {
        connect(p);
        if (p.selection) {
            for (const auto& t : p.offers[p.selection]) std::printf("%s\n", t.c_str());
        }
        return 0;
    }
    if ((cmd == "get" || cmd == "stall") && argc == 3) return read_type(p, argv[2], cmd == "stall");
    die("usage: own|types|get|stall ...");
}
