/*
 * Asks a compositor which globals it offers and records the versions of a chosen few as
 * capabilities. probe_compositor gets the list from list_globals and passes it to note_globals, or
 * stores the error and zeroes the versions. list_globals works out the socket path, connects by
 * itself without blocking, hands the socket to the Wayland library and runs the event loop until a
 * sync is answered. A single deadline spans the connecting and the listing, and the connection is
 * closed again before the result is used.
 */
#include "voxtera/wayland/probe.hpp"

#include <wayland-client.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace voxtera::wayland {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit at all.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until the deadline: true when they came.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        // An interrupted poll starts again with the time that remains, so signals do not stretch
        // the wait. Any other failure counts as the events not having come.
        if (errno != EINTR) return false;
    }
}

// A connected socket to `path`, never blocking past the deadline (a listener that does not
// accept and whose queue is full would block a plain connect).
voxtera::expected<int, std::string> connect_socket(const std::string& path, Clock::time_point deadline) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return voxtera::unexpected(fmt::format("cannot make a socket: {}", std::strerror(errno)));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy includes the NUL and fits because socket_path() refuses longer paths. On Linux the
    // field has 108 bytes, so 107 characters are the most that get here.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    const int error = errno;
    if (error == EAGAIN || error == EINPROGRESS) {
        if (wait_for(fd, POLLOUT, deadline)) {
            int so_error = 0;
            socklen_t len = sizeof(so_error);
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0) return fd;
            ::close(fd);
            return voxtera::unexpected(fmt::format("cannot connect to {}: {}", path, std::strerror(so_error)));
        }
        ::close(fd);
        return voxtera::unexpected(fmt::format("cannot connect to {}: no answer", path));
    }
    ::close(fd);
    return voxtera::unexpected(fmt::format("cannot connect to {}: {}", path, std::strerror(error)));
}

// What both listeners write to. It lives on the stack of list_globals(), so the registry and the
// callback have to be destroyed before that function returns.
struct Listing {
    std::vector<Global> globals;
    bool done = false;
};

const wl_registry_listener kRegistryListener = {
    [](void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t version) {
        // Each announcement is kept, so an interface offered twice appears twice; note_globals()
        // merges them.
        static_cast<Listing*>(data)->globals.push_back({interface, version});
    },
    [](void*, wl_registry*, std::uint32_t) {},
};

const wl_callback_listener kDoneListener = {
    [](void* data, wl_callback*, std::uint32_t) { static_cast<Listing*>(data)->done = true; },
};

// Lets a unique_ptr disconnect the display on every return.
struct DisplayCloser {
    void operator()(wl_display* d) const { wl_display_disconnect(d); }
};

std::string connection_error(wl_display* display, std::string_view what) {
    const int error = wl_display_get_error(display);
    return fmt::format("the connection to the compositor broke while {}: {}", what,
                       error ? std::strerror(error) : "closed");
}

}  // namespace

// An absolute display name is used as it is and needs no runtime directory; "wayland-1" with
// "/run/user/1000" gives "/run/user/1000/wayland-1", and an empty name stands for "wayland-0".
// WAYLAND_DISPLAY is not consulted here, so a caller that wants it must pass its value.
voxtera::expected<std::string, std::string> socket_path(const std::string& display, const std::string& runtime_dir) {
    std::string path;
    if (!display.empty() && display.front() == '/') {
        path = display;
    } else {
        if (runtime_dir.empty()) {
            return voxtera::unexpected(
                std::string("XDG_RUNTIME_DIR is not set, so the Wayland socket cannot be found"));
        }
        path = runtime_dir + "/" + (display.empty() ? std::string("wayland-0") : display);
    }
    // Equal length is refused too, since the terminating NUL needs a byte of its own.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        return voxtera::unexpected(fmt::format("the Wayland socket path is too long: {}", path));
    }
    return path;
}

voxtera::expected<std::vector<Global>, std::string> list_globals(const std::string& display,
                                                                 std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // An unset variable is passed on as an empty string, which is an error only for a display name
    // that is not absolute.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    auto path = socket_path(display, runtime ? runtime : "");
    if (!path) return voxtera::unexpected(path.error());
    auto fd = connect_socket(*path, deadline);
    if (!fd) return voxtera::unexpected(fd.error());
    // Takes the socket, also when it fails.
    std::unique_ptr<wl_display, DisplayCloser> owned(wl_display_connect_to_fd(*fd));
    if (!owned) return voxtera::unexpected(fmt::format("cannot speak Wayland on {}", *path));
    wl_display* d = owned.get();

    Listing listing;
    wl_registry* registry = wl_display_get_registry(d);
    wl_registry_add_listener(registry, &kRegistryListener, &listing);
    // The compositor answers the sync after it has listed every global.
    wl_callback* done = wl_display_sync(d);
    wl_callback_add_listener(done, &kDoneListener, &listing);
    // Both objects must go before the display is disconnected, which happens when `owned` leaves
    // scope. Every return from here on therefore has to call this first.
    auto release = [&] {
        wl_callback_destroy(done);
        wl_registry_destroy(registry);
    };

    const int wl_fd = wl_display_get_fd(d);
    const std::string timeout =
        fmt::format("the compositor did not answer within {} ms", static_cast<long long>(limit.count()));
    while (!listing.done) {
        // Preparing a read fails as long as undispatched events are queued. Dispatching them may
        // bring the awaited answer, which is why the flag is checked inside this loop and again
        // after it.
        while (wl_display_prepare_read(d) != 0) {
            if (wl_display_dispatch_pending(d) < 0) {
                release();
                return voxtera::unexpected(connection_error(d, "listing its globals"));
            }
            if (listing.done) break;
        }
        if (listing.done) {
            break;  // prepare_read failed after the done event: no read to cancel
        }
        // Send what is queued; a full socket waits for room within the limit.
        int flushed = 0;
        while ((flushed = wl_display_flush(d)) < 0 && errno == EAGAIN) {
            if (!wait_for(wl_fd, POLLOUT, deadline)) {
                // Ends the read prepared above, which has to happen on each exit that does not go
                // on to read.
                wl_display_cancel_read(d);
                release();
                return voxtera::unexpected(timeout);
            }
        }
        if (flushed < 0) {
            wl_display_cancel_read(d);
            release();
            return voxtera::unexpected(connection_error(d, "asking for its globals"));
        }
        if (!wait_for(wl_fd, POLLIN, deadline)) {
            wl_display_cancel_read(d);
            release();
            return voxtera::unexpected(timeout);
        }
        // Reading uses up the prepared read even when it fails, so no cancel belongs here.
        if (wl_display_read_events(d) < 0 || wl_display_dispatch_pending(d) < 0) {
            release();
            return voxtera::unexpected(connection_error(d, "listing its globals"));
        }
    }
    release();
    // The list is a member of a local, not a local itself, so without the move it would be copied.
    return std::move(listing.globals);
}

// Reduces the list to one version per interface, the highest announced: wl_seat at 5 and at 8
// counts as 8. An interface that is missing from the list gets 0, which therefore means not
// offered.
void note_globals(const std::vector<Global>& globals, desktop_session::Capabilities& caps) {
    // The transparent comparison lets the lookup below take a string_view without building a
    // string.
    std::map<std::string, std::uint32_t, std::less<>> highest;
    for (const Global& g : globals) {
        auto& v = highest[g.interface];
        if (g.version > v) v = g.version;
    }
    auto version = [&](std::string_view interface) -> std::uint32_t {
        auto it = highest.find(interface);
        return it == highest.end() ? 0 : it->second;
    };
    caps.wayland_reached = true;
    caps.wayland_error.clear();
    caps.seat = version("wl_seat");
    caps.virtual_keyboard = version("zwp_virtual_keyboard_manager_v1");
    caps.ext_data_control = version("ext_data_control_manager_v1");
    caps.wlr_data_control = version("zwlr_data_control_manager_v1");
    caps.gtk_shell = version("gtk_shell1");
}

// Writes every Wayland field in both outcomes, so nothing from an earlier probe survives in the
// capabilities. After a failure the five versions are 0 and the error says why.
void probe_compositor(const std::string& display, std::chrono::milliseconds limit,
                      desktop_session::Capabilities& caps) {
    auto globals = list_globals(display, limit);
    if (!globals) {
        caps.wayland_reached = false;
        caps.wayland_error = globals.error();
        caps.seat = caps.virtual_keyboard = caps.ext_data_control = caps.wlr_data_control = caps.gtk_shell = 0;
        return;
    }
    note_globals(*globals, caps);
}

}  // namespace voxtera::wayland
