#pragma once
// Xlib plumbing shared by the clipboard service and the XTest key sender: our own display
// connections (X errors recorded instead of ending the process, a lost connection survived),
// the atoms we use, window properties and bounded waits for events.

#include "voxtera/expected.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
// Xlib's macro Status would break any later header that uses the word.
#undef Status

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace voxtera::paste::x11 {

using SteadyClock = std::chrono::steady_clock;

// Opens a connection of ours, with its errors recorded and a lost connection survived (`dead_flag`
// is set when it is lost).
expected<Display*, std::string> open_display(const std::string& name, std::atomic<bool>* dead_flag);
// Closes a connection of ours. A lost one is only forgotten: Xlib keeps it locked by the thread
// that saw the loss, so any further call on it could wait forever.
void close_display(Display* d, bool lost);
// The last error recorded on `d` since the previous call (0 = none).
int take_error(Display* d);

struct Atoms {
    Atom clipboard, targets, timestamp, multiple, incr, atom, atom_pair, integer, utf8, stamp;
    Atom delete_, insert_selection, insert_property, save_targets, clipboard_manager, save_list;

    explicit Atoms(Display* d);
};

inline std::size_t unit_size(int format) { return format == 32 ? 4 : format == 16 ? 2 : 1; }

// Writes `bytes` (items of `format` bits, 32-bit items as 4 bytes) into a window property.
void change_property(Display* d, Window w, Atom property, Atom type, int format, int mode, const char* bytes,
                     std::size_t size);

struct Property {
    bool exists = false;
    Atom type = None;
    int format = 8;
    std::string data;
};

// Reads a whole property, deleting it when asked. More than `max_bytes` is refused with
// "clipboard data larger than {} bytes" (`*too_large` set).
expected<Property, std::string> read_property(Display* d, Window w, Atom property, bool remove, std::size_t max_bytes,
                                              bool* too_large = nullptr);

// 32-bit items kept as 4 bytes each, to atoms and back.
std::vector<Atom> atoms_of(const std::string& data);
std::string bytes_of(const std::vector<Atom>& atoms);

std::string atom_name(Display* d, Atom a);

// Waits for an event matching `match` on `d` until `deadline`; false on time-out or a lost
// connection. Only the calling thread may use `d` meanwhile.
template <typename Match>
bool wait_event(Display* d, const std::atomic<bool>& dead, SteadyClock::time_point deadline, XEvent& out, Match match) {
    struct Ctx {
        Match* match;
    } ctx{&match};
    auto predicate = [](Display*, XEvent* e, XPointer arg) -> Bool {
        return (*reinterpret_cast<Ctx*>(arg)->match)(*e) ? True : False;
    };
    for (;;) {
        if (dead) return false;
        // Reads whatever the server has sent before looking, so that poll() below only waits for
        // what is still to come.
        if (XCheckIfEvent(d, &out, predicate, reinterpret_cast<XPointer>(&ctx))) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{ConnectionNumber(d), POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    }
}

}  // namespace voxtera::paste::x11
