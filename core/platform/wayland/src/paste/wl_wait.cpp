/*
 * Puts a time limit on waiting for a compositor, where the library's own round trip would block
 * for as long as it stays silent. roundtrip_within queues a sync request and drives the event loop
 * by hand (prepare, flush, poll, read, dispatch) until the answer sets a flag on its stack. The
 * deadline is fixed once at the start, and each poll gets only what is left of it. If the
 * connection breaks, connection_error turns the error recorded in the display into the reason
 * handed back.
 */
#include "paste/wl_wait.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

namespace voxtera::paste::wayland {

namespace {

using Clock = std::chrono::steady_clock;

// Cut down to whole milliseconds, so 2.7 ms gives 2. A passed deadline gives 0, which makes poll
// return at once; a negative number would make it wait without end.
int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on the connection until the deadline; false on timeout.
bool wait_fd(wl_display* display, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{wl_display_get_fd(display), events, 0};
        const int r = ::poll(&p, 1, ms_left(deadline));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return true;  // the next read or write reports what is wrong
    }
}

void on_done(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }
const wl_callback_listener kDoneListener{on_done};

}  // namespace

std::string connection_error(wl_display* display) {
    const int error = wl_display_get_error(display);
    if (error == 0) return {};
    // EPROTO means that the compositor rejected a request; the code and the object concerned are
    // then kept separately. Other values are ordinary errno numbers.
    if (error == EPROTO) {
        const wl_interface* interface = nullptr;
        uint32_t id = 0;
        const uint32_t code = wl_display_get_protocol_error(display, &interface, &id);
        return fmt::format("the compositor refused a request (protocol error {} on {})", code,
                           interface != nullptr ? interface->name : "an unknown object");
    }
    return fmt::format("the connection to the compositor was lost ({})", std::strerror(error));
}

bool roundtrip_within(wl_display* display, std::chrono::milliseconds limit, std::string& why) {
    const auto deadline = Clock::now() + limit;
    auto broken = [&] {
        why = connection_error(display);
        if (why.empty()) why = "the connection to the compositor was lost";
        return false;
    };
    auto timed_out = [&] {
        why = fmt::format("the compositor did not answer within {} ms", limit.count());
        return false;
    };
    if (wl_display_get_error(display) != 0) return broken();

    bool done = false;
    // Requests are handled in order, so the answer to this one shows that everything queued before
    // it has been handled too.
    wl_callback* callback = wl_display_sync(display);
    if (callback == nullptr) return broken();
    wl_callback_add_listener(callback, &kDoneListener, &done);
    // The callback is destroyed on every way out; its listener points at `done` on this stack.
    struct Drop {
        wl_callback* c;
        ~Drop() { wl_callback_destroy(c); }
    } drop{callback};

    while (!done) {
        // Preparing fails while events are still queued, and those have to be dispatched before
        // more are read. One of them may be the awaited answer, and returning then needs no cancel
        // because no read was prepared.
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) return broken();
            if (done) return true;
        }
        // Everything queued goes out first; a full socket is waited on within the same limit.
        while (wl_display_flush(display) < 0) {
            if (errno != EAGAIN) {
                // A prepared read must end in either a read or a cancel; left open, it would block
                // other threads that read from this display.
                wl_display_cancel_read(display);
                return broken();
            }
            if (!wait_fd(display, POLLOUT, deadline)) {
                wl_display_cancel_read(display);
                return timed_out();
            }
        }
        if (!wait_fd(display, POLLIN, deadline)) {
            wl_display_cancel_read(display);
            return timed_out();
        }
        if (wl_display_read_events(display) < 0) return broken();
        if (wl_display_dispatch_pending(display) < 0) return broken();
    }
    return true;
}

}  // namespace voxtera::paste::wayland
