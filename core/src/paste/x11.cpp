/*
 * Serves and reads the X11 clipboard and fakes key events through XTest. ClipboardService has two
 * connections: a serving thread uses `owner` to take the selection and answer other programs,
 * while callers read through `reader` under reader_mutex. A write is queued as a Command, the
 * thread is woken through a pipe, and the caller waits on a future; `owned` and `content` under
 * `mutex` link both sides. Connections come from open_display, which records X errors per display
 * and turns a lost connection into a flag. X11Backend starts the service on first use and replaces
 * it once it is no longer alive.
 */
#include "voxtera/paste/x11.hpp"

#include "voxtera/log.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib's macro would shadow our own Status type below.
#undef Status

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace voxtera::paste::x11 {

namespace {

using SteadyClock = std::chrono::steady_clock;

// --- X errors -----------------------------------------------------------------------------
// Xlib's error handler is process-wide and its default ends the process. Ours records errors
// on our own connections and passes the others to whatever handler was installed before.

// Never destroyed: the serving threads may still run while the process exits.
struct ErrorRegistry {
    std::mutex mutex;
    std::unordered_map<Display*, int> errors;  // our connections -> last error code (0 = none)
};
ErrorRegistry& registry() {
    static auto* r = new ErrorRegistry;
    return *r;
}
XErrorHandler g_previous_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;
std::once_flag g_install_once;

bool is_ours(Display* display) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    return reg.errors.count(display) > 0;
}

// Xlib forbids requests to the server from inside an error handler, so for our displays this only
// stores the code. A later error overwrites an earlier one until take_error collects it. The lock
// is released before the previous handler runs.
int on_x_error(Display* display, XErrorEvent* event) {
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        auto it = reg.errors.find(display);
        if (it != reg.errors.end()) {
            it->second = event->error_code;
            return 0;
        }
    }
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

// The default handler of a lost connection ends the process; for our own connections the
// per-connection exit handler below takes over instead.
int on_io_error(Display* display) {
    if (is_ours(display)) return 0;
    return g_previous_io_handler ? g_previous_io_handler(display) : 0;
}

// Runs on whichever thread was using the display, hence the atomic flag. Because it returns, the
// interrupted Xlib call returns too, and callers have to look at the flag before relying on
// results.
void on_io_error_exit(Display*, void* dead_flag) {
    // The connection is gone: mark it and return instead of ending the process.
    static_cast<std::atomic<bool>*>(dead_flag)->store(true);
}

// Opens a connection of ours, with its errors recorded and a lost connection survived.
Outcome<Display*> open_display(const std::string& name, std::atomic<bool>* dead_flag) {
    // Installed once for the process: a second round would save on_x_error as its own predecessor,
    // and an error on a foreign display would then recurse without end.
    std::call_once(g_install_once, [] {
        g_previous_handler = XSetErrorHandler(on_x_error);
        g_previous_io_handler = XSetIOErrorHandler(on_io_error);
    });
    Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (d == nullptr) {
        const char* shown = XDisplayName(name.empty() ? nullptr : name.c_str());
        if (shown == nullptr || *shown == '\0') return fail("cannot open X display (DISPLAY is not set)");
        return fail(fmt::format("cannot open X display \"{}\"", shown));
    }
    // Xlib keeps the address of the flag, so it must live as long as the connection. Both Impl
    // types hold the flag next to the Display for that reason.
    XSetIOErrorExitHandler(d, on_io_error_exit, dead_flag);
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.errors[d] = 0;
    return d;
}

// Closes a connection of ours. A lost one is only forgotten: Xlib keeps it locked by the thread
// that saw the loss, so any further call on it could wait forever.
void close_display(Display* d, bool lost) {
    if (d == nullptr) return;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        reg.errors.erase(d);
    }
    if (!lost) XCloseDisplay(d);
}

// The last error recorded on `d` since the previous call (0 = none).
int take_error(Display* d) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.errors.find(d);
    if (it == reg.errors.end()) return 0;
    return std::exchange(it->second, 0);
}

// --- helpers ------------------------------------------------------------------------------

struct Atoms {
    // Atoms are numbers given out by the server and are the same for all its clients, so the set
    // looked up through `owner` is also used with `reader`.
    Atom clipboard, targets, timestamp, multiple, incr, atom, integer, utf8, property, stamp;
    Atom delete_, insert_selection, insert_property, save_targets;

    explicit Atoms(Display* d)
        : clipboard(XInternAtom(d, "CLIPBOARD", False)),
          targets(XInternAtom(d, "TARGETS", False)),
          timestamp(XInternAtom(d, "TIMESTAMP", False)),
          multiple(XInternAtom(d, "MULTIPLE", False)),
          incr(XInternAtom(d, "INCR", False)),
          atom(XA_ATOM),
          integer(XA_INTEGER),
          utf8(XInternAtom(d, "UTF8_STRING", False)),
          property(XInternAtom(d, "VOXTERA_CLIPBOARD", False)),
          stamp(XInternAtom(d, "VOXTERA_TIMESTAMP", False)),
          delete_(XInternAtom(d, "DELETE", False)),
          insert_selection(XInternAtom(d, "INSERT_SELECTION", False)),
          insert_property(XInternAtom(d, "INSERT_PROPERTY", False)),
          save_targets(XInternAtom(d, "SAVE_TARGETS", False)) {}
};

// Bytes per item as stored in ClipboardTarget::data. A 32-bit item takes 4 bytes there, although
// Xlib passes it as a long, which has 8 bytes on 64-bit Linux.
std::size_t unit_size(int format) { return format == 32 ? 4 : format == 16 ? 2 : 1; }

// Writes `bytes` (items of `format` bits, 32-bit items as 4 bytes) into a window property.
void change_property(Display* d, Window w, Atom property, Atom type, int format, int mode,
                     const char* bytes, std::size_t size) {
    // Xlib expects format 32 as an array of long whatever the size of long is, so each 4-byte item
    // is widened: 12 bytes become three longs. memcpy avoids reading a misaligned integer out of
    // the byte string.
    if (format == 32) {
        std::vector<long> items(size / 4);
        for (std::size_t i = 0; i < items.size(); ++i) {
            std::uint32_t v;
            std::memcpy(&v, bytes + 4 * i, 4);
            items[i] = static_cast<long>(v);
        }
        XChangeProperty(d, w, property, type, 32, mode,
                        reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
    } else {
        // The last argument counts items, not bytes: 10 bytes of format 16 are passed as 5.
        XChangeProperty(d, w, property, type, format, mode, reinterpret_cast<const unsigned char*>(bytes),
                        static_cast<int>(size / unit_size(format)));
    }
}

struct Property {
    bool exists = false;
    Atom type = None;
    int format = 8;
    std::string data;
};

// Reads a whole property (refusing more than `max_bytes`), deleting it when asked.
Outcome<Property> read_property(Display* d, Window w, Atom property, bool remove, std::size_t max_bytes) {
    Property p;
    Atom type = None;
    int format = 0;
    unsigned long nitems = 0, after = 0;
    unsigned char* raw = nullptr;
    // A length of 0 fetches only the type, and `after` then gives the full size in bytes. The
    // limit can so be checked before any content is loaded.
    if (XGetWindowProperty(d, w, property, 0, 0, False, AnyPropertyType, &type, &format, &nitems, &after,
                           &raw) != Success) {
        return fail("cannot read the clipboard data");
    }
    if (raw) XFree(raw);
    // A missing property is not an error here: `exists` stays false and the caller decides what
    // that means.
    if (type == None) return p;
    if (after > max_bytes) {
        if (remove) XDeleteProperty(d, w, property);
        return fail(fmt::format("clipboard data larger than {} bytes", max_bytes));
    }
    raw = nullptr;
    // The length counts 4-byte units, rounded up, so 10 bytes ask for 3. The server deletes the
    // property only if the read reaches its end, which is why all of it is requested at once.
    if (XGetWindowProperty(d, w, property, 0, static_cast<long>((after + 3) / 4), remove ? True : False,
                           AnyPropertyType, &type, &format, &nitems, &after, &raw) != Success) {
        return fail("cannot read the clipboard data");
    }
    p.exists = type != None;
    p.type = type;
    p.format = format == 0 ? 8 : format;
    if (raw) {
        // The reverse of change_property: each long is narrowed to 4 bytes, so that stored data
        // has the same shape whichever way it travels.
        if (format == 32) {
            p.data.resize(nitems * 4);
            const long* items = reinterpret_cast<const long*>(raw);
            for (unsigned long i = 0; i < nitems; ++i) {
                const auto v = static_cast<std::uint32_t>(items[i]);
                std::memcpy(p.data.data() + 4 * i, &v, 4);
            }
        } else {
            p.data.assign(reinterpret_cast<const char*>(raw), nitems * unit_size(format));
        }
        XFree(raw);
    }
    return p;
}

std::vector<Atom> atoms_of(const std::string& data) {
    std::vector<Atom> out(data.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t v;
        std::memcpy(&v, data.data() + 4 * i, 4);
        out[i] = v;
    }
    return out;
}

// None and atoms the server does not know both give an empty string. The name is allocated by Xlib
// and has to be released with XFree, hence the copy.
std::string atom_name(Display* d, Atom a) {
    if (a == None) return {};
    char* name = XGetAtomName(d, a);
    if (name == nullptr) return {};
    std::string s(name);
    XFree(name);
    return s;
}

// Waits for an event matching `match` on `d` until `deadline`; false on time-out or a lost
// connection.
template <typename Match>
bool wait_event(Display* d, const std::atomic<bool>& dead, SteadyClock::time_point deadline, XEvent& out,
                Match match) {
    // Xlib takes a plain function pointer, so the caller's `match` travels through the XPointer
    // argument.
    struct Ctx {
        Match* match;
    } ctx{&match};
    auto predicate = [](Display*, XEvent* e, XPointer arg) -> Bool {
        return (*reinterpret_cast<Ctx*>(arg)->match)(*e) ? True : False;
    };
    for (;;) {
        if (dead) return false;
        // Takes out the first matching event and leaves the others queued in their order. That
        // lets the serving thread wait for a timestamp without losing requests that arrive
        // meanwhile.
        if (XCheckIfEvent(d, &out, predicate, reinterpret_cast<XPointer>(&ctx))) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return false;
        // Sleeps at most 100 ms at a time so that the loop gets back to the `dead` flag and the
        // event queue: with 250 ms left it polls for 100 first.
        pollfd pfd{ConnectionNumber(d), POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
}

// The three vectors run in parallel: index i is the same target in each. Once published it is only
// reached as shared_ptr<const Content>, so readers, answers and running transfers can use it
// without holding `mutex`.
struct Content {
    std::vector<ClipboardTarget> targets;
    std::vector<Atom> names;
    std::vector<Atom> types;
};

// One incremental (INCR) transfer, identified by requestor window and property. It has its own
// reference to the content, so it can finish with the old data after a newer write has replaced
// the clipboard.
struct Transfer {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    int format = 8;
    std::shared_ptr<const Content> content;
    std::size_t index = 0;
    std::size_t offset = 0;
    bool finished = false;  // the final zero-length chunk was written
    SteadyClock::time_point last_activity;
};

// Shared between write() and the serving thread, because write() may give up waiting while the
// command is still in the queue.
struct Command {
    std::vector<ClipboardTarget> targets;
    std::promise<Status> done;
};

}  // namespace

// --- the clipboard service ------------------------------------------------------------------

struct ClipboardService::Impl {
    Limits limits;
    // Most bytes put into one property; larger data goes out incrementally. It is kept a multiple
    // of 4 so that a full chunk does not cut a 32-bit item in two.
    std::size_t incr_chunk = 0;

    Display* owner = nullptr;  // used by the serving thread only (after start)
    Window owner_win = None;
    std::atomic<bool> owner_dead{false};

    Display* reader = nullptr;  // used under reader_mutex
    Window reader_win = None;
    std::atomic<bool> reader_dead{false};
    std::mutex reader_mutex;
    std::map<Atom, std::string> atom_names;  // reader's cache

    std::unique_ptr<Atoms> atoms;
    // A pipe that interrupts the poll in serve(): wake[0] is polled there and wake[1] is written
    // by wake_up().
    int wake[2] = {-1, -1};
    std::thread thread;

    std::mutex mutex;  // guards everything below
    std::deque<std::shared_ptr<Command>> commands;
    bool stop = false;
    bool owned = false;
    Time owned_time = CurrentTime;
    std::shared_ptr<const Content> content;

    std::vector<Transfer> transfers;  // serving thread only

    // The serving thread must have ended by now, since it uses `owner`; the ClipboardService
    // destructor joins it first. Displays that were not opened are null and pipe ends that were
    // not created are -1, so a half-built object can be destroyed too.
    ~Impl() {
        close_display(owner, owner_dead);
        close_display(reader, reader_dead);
        for (int fd : wake) {
            if (fd >= 0) ::close(fd);
        }
    }

    // The write end does not block. If the pipe is full the byte is lost, which does no harm: the
    // bytes already waiting wake the thread as well.
    void wake_up() {
        const char b = 1;
        [[maybe_unused]] auto n = ::write(wake[1], &b, 1);
    }

    // ---- serving thread ----

    void serve() {
        // Each round handles X events, then queued commands, then stalled transfers, and sleeps
        // only when no event is left. The loop ends when `stop` is set or the connection is lost.
        const int xfd = ConnectionNumber(owner);
        for (;;) {
            while (!owner_dead && XPending(owner) > 0) {
                XEvent ev;
                XNextEvent(owner, &ev);
                dispatch(ev);
            }
            std::deque<std::shared_ptr<Command>> todo;
            {
                std::lock_guard lock(mutex);
                if (stop) break;
                todo.swap(commands);
            }
            // Commands run without `mutex` because take_clipboard locks it itself, and a
            // std::mutex cannot be locked twice by one thread.
            for (auto& cmd : todo) {
                cmd->done.set_value(owner_dead ? Status(fail("the connection to the X server was lost"))
                                               : take_clipboard(std::move(cmd->targets)));
            }
            if (owner_dead) break;
            expire_transfers();
            // While a command waited for its timestamp, other events may have been read into
            // Xlib's own queue. poll sees only the socket, so they would stay unanswered during
            // the sleep.
            if (XPending(owner) > 0) continue;
            // The 200 ms limit on the poll below brings the loop round even when nothing happens,
            // so that stalled transfers are still noticed.
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            ::poll(fds, 2, 200);
            if (fds[1].revents & POLLIN) {
                // What the bytes say does not matter, and one read is enough: anything left over
                // only causes another round.
                char buf[64];
                [[maybe_unused]] auto n = ::read(wake[0], buf, sizeof buf);
            }
            // The socket reports an error or a hang-up. Sending a request makes Xlib run into the
            // loss itself, which leads to on_io_error_exit and sets owner_dead.
            if (fds[0].revents & (POLLERR | POLLHUP)) {
                XNoOp(owner);
                XFlush(owner);
            }
        }
        // Callers still waiting in write() get an error at once instead of running into their
        // time-out. They are answered after the lock is released.
        std::deque<std::shared_ptr<Command>> left;
        {
            std::lock_guard lock(mutex);
            owned = false;
            content.reset();
            left.swap(commands);
        }
        for (auto& cmd : left) cmd->done.set_value(fail("the clipboard service has stopped"));
    }

    // A server timestamp, from a zero-length append to our own window.
    std::optional<Time> server_time() {
        // Taking a selection calls for a real server time, not CurrentTime. Appending zero bytes
        // leaves the property's data as it is but still causes a PropertyNotify event, which
        // carries the time.
        XChangeProperty(owner, owner_win, atoms->stamp, atoms->integer, 8, PropModeAppend, nullptr, 0);
        XFlush(owner);
        XEvent ev;
        const Window win = owner_win;
        const Atom stamp = atoms->stamp;
        if (!wait_event(owner, owner_dead, SteadyClock::now() + limits.conversion_timeout, ev, [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == stamp;
            })) {
            return std::nullopt;
        }
        return ev.xproperty.time;
    }

    // Runs on the serving thread. An empty list gives the clipboard up; otherwise the content is
    // prepared, the selection claimed, and the content published only after the server confirms
    // the claim.
    Status take_clipboard(std::vector<ClipboardTarget> targets) {
        auto time = server_time();
        if (!time) return fail("the X server did not answer in time");
        if (targets.empty()) {
            // Checked first so that an empty write does not clear a clipboard that belongs to
            // another program.
            if (XGetSelectionOwner(owner, atoms->clipboard) == owner_win) {
                XSetSelectionOwner(owner, atoms->clipboard, None, *time);
            }
            std::lock_guard lock(mutex);
            owned = false;
            content.reset();
            return {};
        }
        auto c = std::make_shared<Content>();
        for (auto& t : targets) {
            const Atom name = XInternAtom(owner, t.name.c_str(), False);
            // The first entry wins when two targets have the same name.
            if (std::find(c->names.begin(), c->names.end(), name) != c->names.end()) continue;
            // TARGETS and TIMESTAMP are produced by answer() from the current state, so stored
            // copies of them must not be listed; MULTIPLE is left out as well.
            if (name == atoms->targets || name == atoms->timestamp || name == atoms->multiple) continue;
            c->names.push_back(name);
            // A target without a type is announced with its own name as the type.
            c->types.push_back(XInternAtom(owner, (t.type.empty() ? t.name : t.type).c_str(), False));
            c->targets.push_back(std::move(t));
        }
        XSetSelectionOwner(owner, atoms->clipboard, owner_win, *time);
        // XSetSelectionOwner reports nothing back. The server ignores a claim with an outdated
        // time, so asking for the owner is how the outcome is learned.
        if (XGetSelectionOwner(owner, atoms->clipboard) != owner_win || owner_dead) {
            return fail("could not take ownership of the clipboard");
        }
        std::lock_guard lock(mutex);
        // The three fields change under one lock, so that answer() does not combine new content
        // with an old time.
        owned = true;
        owned_time = *time;
        content = std::move(c);
        return {};
    }

    void dispatch(XEvent& ev) {
        switch (ev.type) {
            case SelectionRequest: answer(ev.xselectionrequest); break;
            case SelectionClear:
                // The event may be outdated: if another program took the clipboard and we have
                // taken it back since, the server names our window again and the new content has
                // to stay.
                if (ev.xselectionclear.selection == atoms->clipboard &&
                    XGetSelectionOwner(owner, atoms->clipboard) != owner_win) {
                    std::lock_guard lock(mutex);
                    owned = false;
                    content.reset();
                }
                break;
            case PropertyNotify:
                // A requestor deletes the property when it has read a chunk, which is its way of
                // asking for the next one. Properties outside a transfer are ignored by
                // continue_transfer.
                if (ev.xproperty.state == PropertyDelete) continue_transfer(ev.xproperty.window, ev.xproperty.atom);
                break;
            default: break;
        }
    }

    // Ends with a SelectionNotify in each case, so the requestor is not left waiting. The property
    // in the reply stays None, which means refusal, unless data or the start of a transfer was
    // written.
    void answer(const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = owner;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.property = None;
        reply.time = req.time;
        // Old clients may leave the property out; the X convention is to use the target's atom as
        // the property name then.
        const Atom property = req.property == None ? req.target : req.property;

        std::shared_ptr<const Content> c;
        Time since = CurrentTime;
        {
            std::lock_guard lock(mutex);
            if (owned) {
                c = content;
                since = owned_time;
            }
        }
        // A request dated before we took the clipboard was meant for the previous owner: with
        // ownership since 5000, one dated 4900 is refused. CurrentTime carries no date and is
        // accepted.
        const bool ours = c && req.selection == atoms->clipboard && req.owner == owner_win &&
                          (req.time == CurrentTime || req.time >= since);
        if (ours) {
            if (req.target == atoms->targets) {
                std::string list;
                // Atoms are packed as 4-byte items, the form change_property expects for format
                // 32.
                auto add = [&](Atom a) {
                    const auto v = static_cast<std::uint32_t>(a);
                    list.append(reinterpret_cast<const char*>(&v), 4);
                };
                add(atoms->targets);
                add(atoms->timestamp);
                for (Atom a : c->names) add(a);
                change_property(owner, req.requestor, property, atoms->atom, 32, PropModeReplace, list.data(),
                                list.size());
                reply.property = property;
            } else if (req.target == atoms->timestamp) {
                const auto v = static_cast<std::uint32_t>(since);
                change_property(owner, req.requestor, property, atoms->integer, 32, PropModeReplace,
                                reinterpret_cast<const char*>(&v), 4);
                reply.property = property;
            } else {
                auto it = std::find(c->names.begin(), c->names.end(), req.target);
                if (it != c->names.end()) {
                    const auto index = static_cast<std::size_t>(it - c->names.begin());
                    const ClipboardTarget& t = c->targets[index];
                    // Data of exactly incr_chunk bytes still fits into a single property; one byte
                    // more starts an incremental transfer.
                    if (t.data.size() > incr_chunk) {
                        start_transfer(req.requestor, property, c, index);
                    } else {
                        change_property(owner, req.requestor, property, c->types[index], t.format, PropModeReplace,
                                        t.data.data(), t.data.size());
                    }
                    reply.property = property;
                }
            }
        }
        // Sent after the property has been written, because this event tells the requestor that it
        // can read the answer.
        XSendEvent(owner, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(owner);
    }

    void start_transfer(Window requestor, Atom property, std::shared_ptr<const Content> c, std::size_t index) {
        // A newer request for the same property replaces an unfinished one.
        std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
        // Without this the server would not report property changes on a foreign window, and the
        // transfer would stop after its announcement. It must come before the INCR property, as
        // the requestor may delete that immediately.
        XSelectInput(owner, requestor, PropertyChangeMask);
        const auto size = static_cast<std::uint32_t>(c->targets[index].data.size());
        change_property(owner, requestor, property, atoms->incr, 32, PropModeReplace,
                        reinterpret_cast<const char*>(&size), 4);
        Transfer t;
        t.requestor = requestor;
        t.property = property;
        t.type = c->types[index];
        t.format = c->targets[index].format;
        // `c` is moved only after type and format have been read from it.
        t.content = std::move(c);
        t.index = index;
        t.last_activity = SteadyClock::now();
        transfers.push_back(std::move(t));
    }

    // Sends one chunk for each deletion. With chunks of 256 bytes, 600 bytes go out as 256, 256
    // and 88, followed by an empty one that marks the end.
    void continue_transfer(Window window, Atom property) {
        auto it = std::find_if(transfers.begin(), transfers.end(),
                               [&](const Transfer& t) { return t.requestor == window && t.property == property; });
        if (it == transfers.end()) return;
        Transfer& t = *it;
        if (t.finished) {
            end_transfer(it);
            return;
        }
        const std::string& data = t.content->targets[t.index].data;
        const std::size_t unit = unit_size(t.format);
        std::size_t len = std::min(incr_chunk, data.size() - t.offset);
        len -= len % unit;
        // An empty chunk would end the transfer early, so at least one item goes out while data
        // remains. This happens when a configured limit of 1 to 3 has been rounded down to a chunk
        // size of 0.
        if (len == 0 && t.offset < data.size()) len = std::min(data.size() - t.offset, unit);
        change_property(owner, window, property, t.type, t.format, PropModeReplace, data.data() + t.offset, len);
        t.offset += len;
        if (len == 0) t.finished = true;
        t.last_activity = SteadyClock::now();
        XFlush(owner);
        // `t` must not be used after this, since end_transfer erases the element it refers to.
        if (t.finished) end_transfer(it);
    }

    void end_transfer(std::vector<Transfer>::iterator it) {
        const Window w = it->requestor;
        transfers.erase(it);
        // The same window may be receiving another target through a different property, so its
        // events stay selected until the last transfer to it is over.
        const bool more = std::any_of(transfers.begin(), transfers.end(), [&](const Transfer& t) { return t.requestor == w; });
        if (!more) XSelectInput(owner, w, NoEventMask);
        XFlush(owner);
    }

    // Drops transfers whose requestor has stopped asking or has gone away; otherwise each would
    // keep its content in memory. Every chunk sent renews last_activity, so slow but steady
    // readers are not cut off.
    void expire_transfers() {
        const auto now = SteadyClock::now();
        for (auto it = transfers.begin(); it != transfers.end();) {
            if (now - it->last_activity > kIncrStallTimeout) {
                const Window w = it->requestor;
                // erase gives the iterator of the next element, which is why only the other branch
                // advances.
                it = transfers.erase(it);
                const bool more = std::any_of(transfers.begin(), transfers.end(),
                                              [&](const Transfer& t) { return t.requestor == w; });
                if (!more) XSelectInput(owner, w, NoEventMask);
            } else {
                ++it;
            }
        }
    }

    // ---- readers (under reader_mutex) ----

    const std::string& name_of(Atom a) {
        // The name of an atom does not change while the server runs, so entries are not dropped
        // and a repeated lookup saves a round trip. A std::map does not move its entries, so the
        // returned reference survives later insertions; convert depends on this.
        auto it = atom_names.find(a);
        if (it == atom_names.end()) it = atom_names.emplace(a, atom_name(reader, a)).first;
        return it->second;
    }

    // Our own content while we own the clipboard; nothing otherwise.
    std::shared_ptr<const Content> own_content() {
        // The server is asked first because a SelectionClear may still be waiting in the serving
        // thread's queue, with `owned` not yet updated.
        if (XGetSelectionOwner(reader, atoms->clipboard) != owner_win) return nullptr;
        std::lock_guard lock(mutex);
        return owned ? content : nullptr;
    }

    bool has_owner() { return XGetSelectionOwner(reader, atoms->clipboard) != None; }

    // Asks the owner for `target` and reads the answer (INCR included) within the limits.
    Outcome<ClipboardTarget> convert(Atom target, std::chrono::milliseconds timeout, std::size_t max_bytes,
                                     bool* timed_out = nullptr) {
        if (timed_out) *timed_out = false;
        if (reader_dead) return fail("the connection to the X server was lost");
        const Window win = reader_win;
        const Atom prop = atoms->property;
        // Leftovers of an earlier conversion that ran out of time.
        XSync(reader, False);
        XEvent ev;
        // Late events of an earlier conversion would satisfy the waits below as if they belonged
        // to this one. The XSync brings in what has already been sent, and both loops then throw
        // it away.
        while (XCheckWindowEvent(reader, win, PropertyChangeMask, &ev)) {
        }
        while (XCheckTypedWindowEvent(reader, win, SelectionNotify, &ev)) {
        }
        XDeleteProperty(reader, win, prop);
        XConvertSelection(reader, atoms->clipboard, target, prop, win, CurrentTime);
        XFlush(reader);
        if (!wait_event(reader, reader_dead, SteadyClock::now() + timeout, ev, [&](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.requestor == win && e.xselection.target == target;
            })) {
            // A lost connection is not reported as a time-out, so callers can tell a silent owner
            // from a dead server.
            if (timed_out) *timed_out = !reader_dead;
            return fail(reader_dead ? "the connection to the X server was lost"
                                    : "the clipboard owner did not answer in time");
        }
        const std::string& name = name_of(target);
        // The owner refused this target, which is a normal answer and not a time-out; callers go
        // on to another target.
        if (ev.xselection.property == None) {
            return fail(fmt::format("the clipboard owner cannot give {}", name));
        }
        // Deleting the property while reading is also the signal that starts an incremental
        // transfer, so `remove` must be true here.
        auto first = read_property(reader, win, prop, true, max_bytes);
        if (!first) return fail(first.error());
        if (!first.value().exists) return fail(fmt::format("no data for {}", name));
        if (first.value().type != atoms->incr) {
            return ClipboardTarget{name, name_of(first.value().type), first.value().format, std::move(first.value().data)};
        }
        // Incremental transfer: each deletion of the property asks for the next chunk; an empty
        // chunk ends it.
        XFlush(reader);
        ClipboardTarget out{name, {}, 8, {}};
        for (;;) {
            // The time-out starts anew for each chunk, so a large transfer that keeps moving may
            // take longer than `timeout` in total.
            if (!wait_event(reader, reader_dead, SteadyClock::now() + timeout, ev, [&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == prop &&
                           e.xproperty.state == PropertyNewValue;
                })) {
                if (timed_out) *timed_out = !reader_dead;
                return fail("the clipboard owner stopped sending data");
            }
            // Each chunk may use only what is left of the limit: with 100 allowed and 60 received,
            // a chunk of 41 bytes ends the conversion with an error.
            auto chunk = read_property(reader, win, prop, true, max_bytes - std::min(max_bytes, out.data.size()));
            XFlush(reader);
            if (!chunk) return fail(chunk.error());
            if (!chunk.value().exists) continue;  // a stale notice
            if (chunk.value().data.empty()) break;
            // The first property has the type INCR, so the real type and format are taken from the
            // first chunk that holds data.
            if (out.type.empty()) {
                out.type = name_of(chunk.value().type);
                out.format = chunk.value().format;
            }
            out.data += chunk.value().data;
        }
        // A transfer that ended without data never showed its type, so the target's name takes its
        // place.
        if (out.type.empty()) out.type = name;
        return out;
    }

    Outcome<std::string> read_text() {
        std::lock_guard lock(reader_mutex);
        if (reader_dead) return fail("the connection to the X server was lost");
        if (auto c = own_content()) {
            // Our own content is read straight from memory, without a round trip through the
            // serving thread.
            if (auto t = text_of(c->targets)) return *t;
            return fail("the clipboard holds no text");
        }
        if (!has_owner()) return fail("the clipboard is empty");
        const char* names[] = {"UTF8_STRING", "STRING"};
        std::string last = "the clipboard holds no text";
        for (const char* n : names) {
            bool timed_out = false;
            auto r = convert(XInternAtom(reader, n, False), limits.conversion_timeout, limits.max_bytes, &timed_out);
            if (r) {
                if (auto t = text_of({r.value()})) return *t;
                if (r.value().name == kLatin1Target) return fail("the clipboard holds no text");
                // UTF8_STRING answered with another type: try STRING.
                continue;
            }
            last = r.error();
            // An owner that was silent once would probably let the second request run out as well;
            // stopping here limits the wait to one time-out.
            if (timed_out || reader_dead) break;
        }
        return fail(last);
    }

    // The target names the owner offers (TARGETS), or nothing.
    std::optional<std::vector<Atom>> offered(bool* timed_out) {
        auto r = convert(atoms->targets, limits.conversion_timeout, limits.max_bytes, timed_out);
        // A target list consists of 32-bit atoms, so an answer in another format counts as no
        // list. `timed_out` lets read_all tell a silent owner from one that does not support
        // TARGETS.
        if (!r || r.value().format != 32) return std::nullopt;
        return atoms_of(r.value().data);
    }

    Outcome<ClipboardImage> read_image() {
        std::lock_guard lock(reader_mutex);
        if (reader_dead) return fail("the connection to the X server was lost");
        if (auto c = own_content()) {
            if (auto i = image_of(c->targets)) return *i;
            return fail("the clipboard holds no image");
        }
        if (!has_owner()) return fail("the clipboard is empty");
        bool timed_out = false;
        auto list = offered(&timed_out);
        if (!list) return fail("the clipboard holds no image");
        std::optional<Atom> pick;
        // PNG ends the search wherever it stands; otherwise the first image type is kept. An owner
        // offering image/jpeg and then image/png is asked for PNG.
        for (Atom a : *list) {
            const std::string& n = name_of(a);
            if (n == "image/png") {
                pick = a;
                break;
            }
            if (!pick && n.starts_with("image/")) pick = a;
        }
        if (!pick) return fail("the clipboard holds no image");
        auto r = convert(*pick, limits.conversion_timeout, limits.max_bytes);
        if (!r) return fail(r.error());
        return ClipboardImage{r.value().name, std::move(r.value().data)};
    }

    std::vector<ClipboardTarget> read_all() {
        std::lock_guard lock(reader_mutex);
        if (reader_dead) return {};
        if (auto c = own_content()) return c->targets;
        if (!has_owner()) return {};
        // One deadline covers all targets together, so an owner with many slow targets cannot hold
        // up the paste for one time-out per target.
        const auto deadline = SteadyClock::now() + limits.save_budget;
        bool timed_out = false;
        std::vector<Atom> list;
        if (auto o = offered(&timed_out)) {
            list = *o;
        } else if (timed_out) {
            log::line("[paste] Clipboard owner did not answer; nothing saved");
            return {};
        } else {
            // An owner that does not list its targets: try the text ones.
            list = {atoms->utf8, XA_STRING};
        }
        // Text first, so that a size or time limit never costs the text.
        const Atom meta[] = {atoms->targets, atoms->timestamp, atoms->multiple, atoms->delete_,
                             atoms->insert_selection, atoms->insert_property, atoms->save_targets};
        std::vector<Atom> order;
        auto add = [&](Atom a) {
            if (a == None || std::find(std::begin(meta), std::end(meta), a) != std::end(meta)) return;
            if (std::find(order.begin(), order.end(), a) == order.end()) order.push_back(a);
        };
        // The four text names are added in this order however the owner listed them. The loop
        // after it appends the rest in the owner's order, and `add` drops repeats and names that
        // stand for no content.
        for (std::string_view t : {kUtf8Target, kMimeUtf8Target, kLatin1Target, kTextTarget}) {
            for (Atom a : list) {
                if (name_of(a) == t) add(a);
            }
        }
        for (Atom a : list) add(a);

        std::vector<ClipboardTarget> out;
        std::size_t total = 0, skipped = 0;
        for (Atom a : order) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
            // When time or space has run out, the remaining targets are only counted, so that the
            // log line below gives the right number.
            if (left.count() <= 0 || total >= limits.max_bytes) {
                skipped += 1;
                continue;
            }
            bool slow = false;
            // Waits for whichever is shorter: with 300 ms of the budget left and a conversion
            // time-out of 1000 ms, the limit is 300.
            auto r = convert(a, std::min(left, limits.conversion_timeout), limits.max_bytes - total, &slow);
            if (!r) {
                skipped += 1;
                log::line("[paste] Clipboard target {} not saved: {}", name_of(a), r.error());
                // On a dead connection the remaining targets would fail in the same way, so the
                // loop ends with what was saved so far.
                if (reader_dead) break;
                continue;
            }
            total += r.value().data.size();
            out.push_back(std::move(r.value()));
        }
        if (skipped > 0) log::line("[paste] Saved {} of {} clipboard targets", out.size(), order.size());
        return out;
    }
};

ClipboardService::ClipboardService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// `stop` is set before the wake-up, so the thread sees it in its next round. The join has to
// finish before impl_ is destroyed, because the thread works on it through a raw pointer. Without
// a started thread there is nothing to join.
ClipboardService::~ClipboardService() {
    if (impl_->thread.joinable()) {
        {
            std::lock_guard lock(impl_->mutex);
            impl_->stop = true;
        }
        impl_->wake_up();
        impl_->thread.join();
    }
}

// Early returns rely on the Impl destructor to close whatever has been opened so far. The serving
// thread starts last, when displays, atoms, windows and chunk size no longer change.
Outcome<std::shared_ptr<ClipboardService>> ClipboardService::start(const std::string& display_name, Limits limits) {
    auto impl = std::make_unique<Impl>();
    impl->limits = limits;
    auto owner = open_display(display_name, &impl->owner_dead);
    if (!owner) return fail(owner.error());
    impl->owner = owner.value();
    auto reader = open_display(display_name, &impl->reader_dead);
    if (!reader) return fail(reader.error());
    impl->reader = reader.value();
    if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot create a pipe");

    impl->atoms = std::make_unique<Atoms>(impl->owner);
    // Selections belong to windows, so each connection gets one of its own: 1 by 1, input-only and
    // not mapped, so nothing shows on screen. PropertyChangeMask is needed by server_time on one
    // and by the INCR loop in convert on the other.
    auto make_window = [](Display* d) {
        XSetWindowAttributes attrs{};
        attrs.event_mask = PropertyChangeMask;
        return XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask,
                             &attrs);
    };
    impl->owner_win = make_window(impl->owner);
    impl->reader_win = make_window(impl->reader);
    XSync(impl->owner, False);
    XSync(impl->reader, False);
    // The XSync calls above made the server process the window requests, so an error from them has
    // been recorded by now.
    if (take_error(impl->owner) || take_error(impl->reader)) return fail("cannot create the clipboard window");

    if (limits.incr_chunk > 0) {
        impl->incr_chunk = limits.incr_chunk;
    } else {
        // Xlib counts in units of 4 bytes, and 1024 bytes are left for the request around the
        // data. With 65535 units that gives 262140 - 1024 = 261116 bytes, just under the cap of
        // 262144.
        const long units = XMaxRequestSize(impl->owner);
        impl->incr_chunk = std::min<std::size_t>(static_cast<std::size_t>(units) * 4 - 1024, 256 * 1024);
    }
    // A limit of 1001, for example, becomes 1000.
    impl->incr_chunk -= impl->incr_chunk % 4;

    auto service = std::shared_ptr<ClipboardService>(new ClipboardService(std::move(impl)));
    try {
        service->impl_->thread = std::thread([raw = service->impl_.get()] { raw->serve(); });
    } catch (const std::exception& e) {
        return fail(fmt::format("cannot start the clipboard thread: {}", e.what()));
    }
    return service;
}

Outcome<std::string> ClipboardService::read_text() { return impl_->read_text(); }
Outcome<ClipboardImage> ClipboardService::read_image() { return impl_->read_image(); }
std::vector<ClipboardTarget> ClipboardService::read_all() { return impl_->read_all(); }

Status ClipboardService::write(std::vector<ClipboardTarget> targets) {
    // Checked on the caller's thread before anything is queued, because the serving code assumes a
    // named target, one of the three X formats and whole items. Six bytes of format 32 are refused
    // here.
    for (const auto& t : targets) {
        if (t.name.empty()) return fail("a clipboard target has no name");
        if (t.format != 8 && t.format != 16 && t.format != 32) return fail("bad clipboard data format");
        if (t.data.size() % unit_size(t.format) != 0) return fail("bad clipboard data length");
    }
    if (!alive()) return fail("the connection to the X server was lost");
    auto cmd = std::make_shared<Command>();
    cmd->targets = std::move(targets);
    auto done = cmd->done.get_future();
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stop) return fail("the clipboard service has stopped");
        impl_->commands.push_back(cmd);
    }
    impl_->wake_up();
    // Allows twice the conversion time-out because take_clipboard may itself wait one for the
    // server's timestamp. After a time-out here the command is still queued and may yet be carried
    // out.
    if (done.wait_for(impl_->limits.conversion_timeout * 2) != std::future_status::ready) {
        return fail("the clipboard service did not answer in time");
    }
    return done.get();
}

bool ClipboardService::owns_clipboard() {
    // own_content talks to the server through `reader`, which may be used only under this lock.
    std::lock_guard lock(impl_->reader_mutex);
    return !impl_->reader_dead && impl_->own_content() != nullptr;
}

// Neither flag is ever cleared, so a service that has lost a connection stays dead, and X11Backend
// starts a new one.
bool ClipboardService::alive() const { return !impl_->owner_dead && !impl_->reader_dead; }

// --- XTest ------------------------------------------------------------------------------------

struct XTestKeySender::Impl {
    Display* display = nullptr;
    std::atomic<bool> dead{false};
    KeyCode control = 0;
    KeyCode v = 0;

    // Also runs when open() fails early: close_display ignores a null display.
    ~Impl() { close_display(display, dead); }

    KeyCode code(Key key) const { return key == Key::Control ? control : v; }
};

XTestKeySender::XTestKeySender(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XTestKeySender::~XTestKeySender() = default;

// Each sender has a connection of its own, so an error found by flush() comes from its key events
// and not from clipboard traffic.
Outcome<std::unique_ptr<XTestKeySender>> XTestKeySender::open(const std::string& display_name) {
    auto impl = std::make_unique<Impl>();
    auto d = open_display(display_name, &impl->dead);
    if (!d) return fail(d.error());
    impl->display = d.value();
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(impl->display, &event_base, &error_base, &major, &minor)) {
        return fail("the X server has no XTEST extension");
    }
    return std::unique_ptr<XTestKeySender>(new XTestKeySender(std::move(impl)));
}

// Key codes depend on the keyboard mapping, so they are looked up from the key symbols; 0 means
// that no key produces the symbol. The right Ctrl key stands in when there is no left one.
bool XTestKeySender::prepare() {
    impl_->control = XKeysymToKeycode(impl_->display, XK_Control_L);
    if (impl_->control == 0) impl_->control = XKeysymToKeycode(impl_->display, XK_Control_R);
    impl_->v = XKeysymToKeycode(impl_->display, XK_v);
    return !impl_->dead && impl_->control != 0 && impl_->v != 0;
}

// A code of 0 also covers a call without a successful prepare(). The event may stay in Xlib's
// buffer until flush().
bool XTestKeySender::press(Key key) {
    const KeyCode c = impl_->code(key);
    return c != 0 && !impl_->dead && XTestFakeKeyEvent(impl_->display, c, True, CurrentTime) != 0;
}

bool XTestKeySender::release(Key key) {
    const KeyCode c = impl_->code(key);
    return c != 0 && !impl_->dead && XTestFakeKeyEvent(impl_->display, c, False, CurrentTime) != 0;
}

// XSync waits until the server has processed the key events, so an error they caused is recorded
// before take_error looks. The flag is read again because the connection may be lost during that
// wait.
bool XTestKeySender::flush() {
    if (impl_->dead) return false;
    XSync(impl_->display, False);
    return !impl_->dead && take_error(impl_->display) == 0;
}

// --- backend ----------------------------------------------------------------------------------

X11Backend::X11Backend(std::string display_name, Limits limits)
    : display_name_(std::move(display_name)), limits_(limits) {}

// The service belongs to the backend and is shared with each handle, so the content is still
// served after the handle that wrote it is gone. `mutex_` keeps two callers from each starting a
// service.
Outcome<std::unique_ptr<Clipboard>> X11Backend::open_clipboard() {
    std::lock_guard lock(mutex_);
    if (!service_ || !service_->alive()) {
        auto started = ClipboardService::start(display_name_, limits_);
        if (!started) return fail(started.error());
        service_ = std::move(started.value());
    }
    return std::unique_ptr<Clipboard>(std::make_unique<X11Clipboard>(service_));
}

Outcome<std::unique_ptr<KeySender>> X11Backend::open_key_sender() {
    auto opened = XTestKeySender::open(display_name_);
    if (!opened) return fail(opened.error());
    // Closing the connection is tied to the sender's lifetime; paste_text keeps the sender in the
    // pending record until the restore.
    return std::unique_ptr<KeySender>(std::move(opened.value()));
}

}  // namespace voxtera::paste::x11
