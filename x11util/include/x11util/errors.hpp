#pragma once
// The one owner of Xlib's process-wide error handlers, shared by every part of the program that
// talks to the X server on connections of its own (the framework's shortcut grabs on the main
// thread, the core's clipboard service and key sender on their threads).
//
// Xlib reports a failed request through one handler for the whole process, and its default ends
// the process. This unit installs one handler, once, that files each error under the connection
// it came from: a connection that is watched, or that has a trap open, gets its errors recorded
// for its owner to take; errors on any other connection go on to the handler installed before
// (the toolkit's). Nobody else swaps the handler, so an error one thread provokes is never seen
// by, nor lost to, another thread's code.
//
//     x11util::ErrorTrap trap(display);   // before the requests
//     XGrabKey(display, ...);
//     if (int code = trap.sync_and_take(); code == BadAccess) ...
//
// Every function may be called from any thread. A connection is used by one thread at a time
// (Xlib's rule); its errors are reported on that thread, while it waits for the server.

#include <X11/Xlib.h>
// Xlib's `Status` macro is left as it is: includers with a Status of their own undefine it once
// their X11 headers are in.

#include <atomic>

namespace voxtera::x11util {

// Records the errors of `display` (a connection of ours) until forget(): take_error gives them.
// When the connection is lost, `dead_flag` (when given) is set and the thread that saw the loss
// returns instead of ending the process.
void watch(Display* display, std::atomic<bool>* dead_flag = nullptr);
// Stops recording for `display` (call before closing it).
void forget(Display* display);
// The last error code recorded on a watched `display` since the previous call (0: none).
int take_error(Display* display);

// Records the errors of the requests made on `display` while it lives, from its construction on
// (errors of earlier requests still go where they went before). Traps on one connection nest.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits until the server has handled every request made so far, then gives the last error
    // code recorded since the trap (or the previous call) began (0: none).
    int sync_and_take();

private:
    Display* display_;
    unsigned long first_serial_;
};

}  // namespace voxtera::x11util
