#include "x11util/errors.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace voxtera::x11util {

namespace {

// What is recorded for one connection.
struct Slot {
    bool watched = false;
    std::atomic<bool>* dead_flag = nullptr;
    int traps = 0;                  // open traps
    unsigned long trap_serial = 0;  // the first request the outermost open trap covers
    int error = 0;                  // the last error code not yet taken (0: none)
};

// Never destroyed: threads with connections of their own may still run while the process exits.
struct Registry {
    std::mutex mutex;
    std::unordered_map<Display*, Slot> slots;
    XErrorHandler previous = nullptr;
    XIOErrorHandler previous_io = nullptr;
    bool installed = false;
};

Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

int on_error(Display* display, XErrorEvent* event) {
    XErrorHandler previous = nullptr;
    {
        Registry& reg = registry();
        std::lock_guard lock(reg.mutex);
        auto it = reg.slots.find(display);
        if (it != reg.slots.end()) {
            Slot& slot = it->second;
            if (slot.watched || (slot.traps > 0 && event->serial >= slot.trap_serial)) {
                slot.error = event->error_code;
                return 0;
            }
        }
        previous = reg.previous;
    }
    return previous ? previous(display, event) : 0;
}

// The default handler of a lost connection ends the process; for a watched connection the
// per-connection exit handler below takes over instead.
int on_io_error(Display* display) {
    XIOErrorHandler previous = nullptr;
    {
        Registry& reg = registry();
        std::lock_guard lock(reg.mutex);
        auto it = reg.slots.find(display);
        if (it != reg.slots.end() && it->second.watched) return 0;
        previous = reg.previous_io;
    }
    return previous ? previous(display) : 0;
}

void on_io_error_exit(Display*, void* dead_flag) {
    // The connection is gone: mark it and return instead of ending the process.
    if (dead_flag != nullptr) static_cast<std::atomic<bool>*>(dead_flag)->store(true);
}

// Installs our handlers; put in place again when something replaced them since (the toolkit
// installs its own when it opens its display), handing on to that one from then on. Called
// with the registry locked.
void install_locked(Registry& reg) {
    XErrorHandler current = XSetErrorHandler(on_error);
    if (current != on_error) reg.previous = current;
    XIOErrorHandler current_io = XSetIOErrorHandler(on_io_error);
    if (current_io != on_io_error) reg.previous_io = current_io;
    reg.installed = true;
}

}  // namespace

void watch(Display* display, std::atomic<bool>* dead_flag) {
    if (display == nullptr) return;
    XSetIOErrorExitHandler(display, on_io_error_exit, dead_flag);
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    install_locked(reg);
    Slot& slot = reg.slots[display];
    slot.watched = true;
    slot.dead_flag = dead_flag;
    slot.error = 0;
}

void forget(Display* display) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.slots.find(display);
    if (it == reg.slots.end()) return;
    it->second.watched = false;
    it->second.dead_flag = nullptr;
    if (it->second.traps == 0) reg.slots.erase(it);
}

int take_error(Display* display) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.slots.find(display);
    if (it == reg.slots.end()) return 0;
    return std::exchange(it->second.error, 0);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), first_serial_(NextRequest(display)) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    install_locked(reg);
    Slot& slot = reg.slots[display_];
    if (slot.traps++ == 0) {
        slot.trap_serial = first_serial_;
        if (!slot.watched) slot.error = 0;
    }
}

ErrorTrap::~ErrorTrap() {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.slots.find(display_);
    if (it == reg.slots.end()) return;
    if (--it->second.traps == 0 && !it->second.watched) reg.slots.erase(it);
}

int ErrorTrap::sync_and_take() {
    XSync(display_, False);
    return take_error(display_);
}

}  // namespace voxtera::x11util
