// Another Wayland client on the clipboard, for the tests on a real compositor ($WAYLAND_DISPLAY).
// It speaks wlr data control itself, with no code of the program under test:
//
//   wl_clipboard_peer own [--silent] [--slow-ms N] TYPE=FILE...   (the last "=" ends TYPE)
//       owns the clipboard with each TYPE holding FILE's bytes; prints "owned" once the
//       compositor has it and "cancelled" when another client takes it (then ends). --silent
//       never answers a request; --slow-ms sends 1 KiB every N ms. Ends when its input closes.
//   wl_clipboard_peer types          prints the clipboard's types, one a line
//   wl_clipboard_peer get TYPE       prints the clipboard's bytes in TYPE
//   wl_clipboard_peer stall TYPE     asks for TYPE and never reads it; prints "asked", ends when
//                                    its input closes
// Exit status 0, or 1 with a line on standard error.

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Peer {
    wl_display* display = nullptr;
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_device_v1* device = nullptr;
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
    zwlr_data_control_offer_v1* selection = nullptr;
    bool have_selection = false;

    std::map<std::string, std::string> content;  // own: type -> bytes
    bool silent = false;
    int slow_ms = 0;
    bool cancelled = false;
    std::vector<int> held;  // pipes a silent owner keeps open
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "wl_clipboard_peer: %s\n", what.c_str());
    std::exit(1);
}

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto* p = static_cast<Peer*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !p->seat) {
        p->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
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

void on_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    static_cast<Peer*>(data)->offers[offer];
    zwlr_data_control_offer_v1_add_listener(offer, &offer_listener, data);
}
void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* p = static_cast<Peer*>(data);
    p->selection = offer;
    p->have_selection = true;
}
void on_finished(void*, zwlr_data_control_device_v1*) { die("the data control device was finished"); }
void on_primary(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
const zwlr_data_control_device_v1_listener device_listener{on_data_offer, on_selection, on_finished, on_primary};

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
            write_all(fd, bytes, slow);
            ::close(fd);
        }).detach();
        return;
    }
    ::close(fd);
}
void on_cancelled(void* data, zwlr_data_control_source_v1*) {
    static_cast<Peer*>(data)->cancelled = true;
    std::printf("cancelled\n");
    std::fflush(stdout);
}
const zwlr_data_control_source_v1_listener source_listener{on_send, on_cancelled};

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
        wl_display_flush(p.display);
        pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) die("poll failed");
        if (fds[0].revents & POLLIN) {
            if (wl_display_dispatch(p.display) < 0) die("the connection was lost");
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[256];
            if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) return;
        }
    }
}

int own(Peer& p, int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--silent") {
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
    auto* source = zwlr_data_control_manager_v1_create_data_source(p.manager);
    zwlr_data_control_source_v1_add_listener(source, &source_listener, &p);
    for (const auto& [type, bytes] : p.content) zwlr_data_control_source_v1_offer(source, type.c_str());
    zwlr_data_control_device_v1_set_selection(p.device, source);
    wl_display_roundtrip(p.display);
    std::printf("owned\n");
    std::fflush(stdout);
    run(p, [&] { return p.cancelled; });
    return 0;
}

int read_type(Peer& p, const std::string& type, bool stall) {
    connect(p);
    if (!p.selection) die("the clipboard is empty");
    int fds[2];
    if (::pipe(fds) != 0) die("no pipe");
    zwlr_data_control_offer_v1_receive(p.selection, type.c_str(), fds[1]);
    wl_display_flush(p.display);
    ::close(fds[1]);
    if (stall) {
        std::printf("asked\n");
        std::fflush(stdout);
        run(p, [] { return false; });
        return 0;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die("read failed");
        if (n == 0) break;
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
