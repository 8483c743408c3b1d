// The serving side of the clipboard service: owns CLIPBOARD on its own connection and answers
// the other clients, sleeping on the connection whenever there is nothing to do.

#include "paste/x11_service.hpp"

#include <pthread.h>

namespace voxtera::paste::x11 {

// Each round drains the X events, runs the queued commands, drops stalled transfers and then
// sleeps in poll. The loop ends on `stop` or a lost connection. After it, ownership is given up
// and the commands still queued are failed, so that their callers get an answer.
void ClipboardService::Impl::serve() {
    pthread_setname_np(pthread_self(), kServiceThreadName);
    const int xfd = ConnectionNumber(owner);
    for (;;) {
        // Events that Xlib has already read sit in its own queue and no longer make the socket
        // readable, so they must be handled before any sleep in poll.
        while (!owner_dead && XPending(owner) > 0) {
            XEvent ev;
            XNextEvent(owner, &ev);
            dispatch(ev);
        }
        std::deque<std::shared_ptr<Command>> todo;
        {
            std::lock_guard lock(mutex);
            // Commands still queued at this point are left there for the code after the loop to
            // fail.
            if (stop) break;
            // Taking the whole queue lets the commands run without the mutex, which take_clipboard
            // locks itself.
            todo.swap(commands);
        }
        for (auto& cmd : todo) {
            cmd->done.set_value(owner_dead
                                    ? expected<void, std::string>(unexpected("the connection to the X server was lost"))
                                    : take_clipboard(std::move(cmd->targets), cmd->only_from));
        }
        // Comes after the commands, so those already taken off the queue get their answer first.
        if (owner_dead) break;
        // The result is in whole milliseconds, cut down, so poll gets one more: 1500.7 ms left
        // becomes 1500, then a timeout of 1501, and the thread does not wake just short of the
        // stall. With no transfer the timeout is -1 and the sleep has no end.
        const auto next_expiry = expire_transfers();
        // Round trips made by the commands can pull events off the socket into Xlib's queue, where
        // poll would not see them. With an empty queue, XPending also flushes, so no request of
        // ours waits unsent during the sleep.
        if (XPending(owner) > 0) continue;
        // Sleeps until the server or a writer has something for us (or a transfer may stall).
        pollfd fds[2] = {{xfd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        ::poll(fds, 2, next_expiry ? static_cast<int>(next_expiry->count()) + 1 : -1);
        if (fds[1].revents & POLLIN) {
            char buf[64];
            // The pipe does not block, so this ends once it is empty. Several wake-ups may merge
            // into one round, since a round takes all queued commands.
            while (::read(wake[0], buf, sizeof buf) > 0) {}
        }
        if (fds[0].revents & (POLLERR | POLLHUP)) {
            // Lets Xlib notice the loss (the exit handler marks the connection dead).
            XNoOp(owner);
            XFlush(owner);
        }
    }
    std::deque<std::shared_ptr<Command>> left;
    {
        std::lock_guard lock(mutex);
        lose_ownership();
        left.swap(commands);
    }
    for (auto& cmd : left) cmd->done.set_value(unexpected("the clipboard service has stopped"));
}

// A server timestamp, from a zero-length append to our own window.
std::optional<Time> ClipboardService::Impl::server_time() {
    // Appending nothing leaves the property's data alone but still raises a PropertyNotify
    // carrying the server's time. It reaches us because the window was created with
    // PropertyChangeMask.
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

void ClipboardService::Impl::lose_ownership() {
    owned = false;
    // Drops only this reference. Running transfers hold their own, so a paste already under way
    // can finish with the old data.
    content.reset();
    owned_changed.notify_all();
}

// Empty `targets` give the clipboard up; otherwise the new content is built first and published
// only once the server confirms us as owner. A failed attempt leaves `owned` and `content` as they
// were.
expected<void, std::string> ClipboardService::Impl::take_clipboard(std::vector<ClipboardTarget> targets,
                                                                   std::optional<Window> only_from) {
    auto time = server_time();
    if (!time) return unexpected("the X server did not answer in time");
    if (targets.empty()) {
        // Clearing the selection without this check could take it away from another client that
        // owns it by now.
        if (XGetSelectionOwner(owner, atoms->clipboard) == owner_win) {
            XSetSelectionOwner(owner, atoms->clipboard, None, *time);
        }
        std::lock_guard lock(mutex);
        lose_ownership();
        return {};
    }
    if (only_from && XGetSelectionOwner(owner, atoms->clipboard) != *only_from) {
        return unexpected("the clipboard has changed hands");
    }
    // The three vectors run in parallel: give() finds an index in `names` and uses it in `types`
    // and `targets`, so an entry goes into all of them or none.
    auto c = std::make_shared<Content>();
    for (auto& t : targets) {
        const Atom name = XInternAtom(owner, t.name.c_str(), False);
        // The first of two targets with the same name wins.
        if (std::find(c->names.begin(), c->names.end(), name) != c->names.end()) continue;
        // These three are answered from our own state, so a supplied one would never be served and
        // would appear twice in the TARGETS list.
        if (name == atoms->targets || name == atoms->timestamp || name == atoms->multiple) continue;
        c->names.push_back(name);
        // An empty type falls back on the name: "text/plain" with no type is served with type
        // "text/plain". This has to read `t` before the next line moves it away.
        c->types.push_back(XInternAtom(owner, (t.type.empty() ? t.name : t.type).c_str(), False));
        c->targets.push_back(std::move(t));
    }
    // The server silently ignores a request whose time is older than the last ownership change, so
    // only asking for the owner afterwards shows whether it worked.
    XSetSelectionOwner(owner, atoms->clipboard, owner_win, *time);
    if (XGetSelectionOwner(owner, atoms->clipboard) != owner_win || owner_dead) {
        return unexpected("could not take ownership of the clipboard");
    }
    std::lock_guard lock(mutex);
    owned = true;
    // The same time the server was given: answer() measures requests against it and TIMESTAMP
    // reports it.
    owned_time = *time;
    content = std::move(c);
    return {};
}

void ClipboardService::Impl::dispatch(XEvent& ev) {
    switch (ev.type) {
        case SelectionRequest: answer(ev.xselectionrequest); break;
        case SelectionClear:
            // The event may be out of date: if another client took the clipboard and we took it
            // back before reading this, the server names us as owner and the new content must
            // stay.
            if (ev.xselectionclear.selection == atoms->clipboard &&
                XGetSelectionOwner(owner, atoms->clipboard) != owner_win) {
                std::lock_guard lock(mutex);
                lose_ownership();
            }
            break;
        case PropertyNotify:
            // A requestor deletes the property once it has read a chunk, which asks for the next
            // one. Notifications of new values, our own writes among them, are passed over.
            if (ev.xproperty.state == PropertyDelete) continue_transfer(ev.xproperty.window, ev.xproperty.atom);
            break;
        default: break;
    }
}

// Every request gets a SelectionNotify, with property None as the refusal. It is sent after the
// property is written, because the requestor reads the property as soon as it is told.
void ClipboardService::Impl::answer(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = owner;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.property = None;
    reply.time = req.time;
    // Obsolete clients name no property: the target's name serves as one.
    const Atom property = req.property == None ? req.target : req.property;

    std::shared_ptr<const Content> c;
    Time since = CurrentTime;
    {
        std::lock_guard lock(mutex);
        if (owned) {
            // Sharing the content keeps it alive through the conversion, even if ownership is lost
            // once the lock is gone.
            c = content;
            since = owned_time;
        }
    }
    // A request stamped before we took the clipboard was meant for an earlier owner: with `since`
    // 5000, one at 4990 is refused. CurrentTime carries no such information and is accepted.
    const bool ours = c && req.selection == atoms->clipboard && req.owner == owner_win &&
                      (req.time == CurrentTime || req.time >= since);
    if (ours) {
        // MULTIPLE needs a real property, since its list of pairs is read from there; the target's
        // name cannot stand in.
        const bool given = req.target == atoms->multiple
                               ? req.property != None && give_multiple(req.requestor, property, c, since)
                               : give(req.requestor, req.target, property, c, since);
        if (given) reply.property = property;
    }
    XSendEvent(owner, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(owner);
}

bool ClipboardService::Impl::give(Window requestor, Atom target, Atom property, const std::shared_ptr<const Content>& c,
                                  Time since) {
    // A pair in a MULTIPLE list can carry None here.
    if (property == None) return false;
    if (target == atoms->targets) {
        std::vector<Atom> list = {atoms->targets, atoms->timestamp, atoms->multiple};
        list.insert(list.end(), c->names.begin(), c->names.end());
        const std::string bytes = bytes_of(list);
        change_property(owner, requestor, property, atoms->atom, 32, PropModeReplace, bytes.data(), bytes.size());
        return true;
    }
    if (target == atoms->timestamp) {
        // Time is an unsigned long and may be eight bytes wide, while a format 32 item is sent as
        // four.
        const auto v = static_cast<std::uint32_t>(since);
        change_property(owner, requestor, property, atoms->integer, 32, PropModeReplace,
                        reinterpret_cast<const char*>(&v), 4);
        return true;
    }
    auto it = std::find(c->names.begin(), c->names.end(), target);
    if (it == c->names.end()) return false;
    const auto index = static_cast<std::size_t>(it - c->names.begin());
    const ClipboardTarget& t = c->targets[index];
    // Data of exactly `incr_chunk` bytes still goes out in one piece; one byte more starts a
    // transfer, and true then means only that it has begun.
    if (t.data.size() > incr_chunk) {
        start_transfer(requestor, property, c, index);
    } else {
        change_property(owner, requestor, property, c->types[index], t.format, PropModeReplace, t.data.data(),
                        t.data.size());
    }
    return true;
}

// MULTIPLE: the requestor's property lists (target, property) pairs; each is converted on its own
// and a pair we cannot give gets None as its property.
bool ClipboardService::Impl::give_multiple(Window requestor, Atom property, const std::shared_ptr<const Content>& c,
                                           Time since) {
    auto pairs = read_property(owner, requestor, property, false, 64 * 1024);
    if (!pairs || !pairs.value().exists || pairs.value().format != 32) return false;
    std::vector<Atom> list = atoms_of(pairs.value().data);
    if (list.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < list.size(); i += 2) {
        const Atom target = list[i];
        // A nested MULTIPLE is refused, which keeps give() from being asked for a target it does
        // not handle. With only A on offer, (A, P), (B, Q) goes back as (A, P), (B, None).
        if (target == atoms->multiple || !give(requestor, target, list[i + 1], c, since)) list[i + 1] = None;
    }
    const std::string bytes = bytes_of(list);
    change_property(owner, requestor, property, atoms->atom_pair, 32, PropModeReplace, bytes.data(), bytes.size());
    take_error(owner);  // a requestor gone meanwhile
    return true;
}

void ClipboardService::Impl::start_transfer(Window requestor, Atom property, std::shared_ptr<const Content> c,
                                            std::size_t index) {
    // A newer request for the same property replaces an unfinished one.
    std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    // Selected before the INCR property is written, or the requestor's first deletion could go
    // unnoticed and the transfer would never move.
    XSelectInput(owner, requestor, PropertyChangeMask);
    const auto size = static_cast<std::uint32_t>(c->targets[index].data.size());
    change_property(owner, requestor, property, atoms->incr, 32, PropModeReplace, reinterpret_cast<const char*>(&size),
                    4);
    Transfer t;
    t.requestor = requestor;
    t.property = property;
    t.type = c->types[index];
    t.format = c->targets[index].format;
    // Moved only after the type and format were read through `c`. The transfer now keeps the data
    // alive by itself.
    t.content = std::move(c);
    t.index = index;
    t.last_activity = SteadyClock::now();
    transfers.push_back(std::move(t));
}

// Writes one chunk per deletion, then an empty one as the end mark. With 600000 bytes and chunks
// of 262144, the writes are 262144, 262144, 75712 and 0.
void ClipboardService::Impl::continue_transfer(Window window, Atom property) {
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
    // A chunk size below one unit rounds down to 0, which the requestor would take for the end.
    // One unit is sent instead, so format 32 data then moves four bytes at a time.
    if (len == 0 && t.offset < data.size()) len = std::min(data.size() - t.offset, unit);
    change_property(owner, window, property, t.type, t.format, PropModeReplace, data.data() + t.offset, len);
    t.offset += len;
    if (len == 0) t.finished = true;
    t.last_activity = SteadyClock::now();
    XFlush(owner);
    if (t.finished) end_transfer(it);
}

void ClipboardService::Impl::end_transfer(std::vector<Transfer>::iterator it) {
    // Copied first, because the erase invalidates the iterator and references into `transfers`,
    // including the one continue_transfer holds.
    const Window w = it->requestor;
    transfers.erase(it);
    const bool more =
        std::any_of(transfers.begin(), transfers.end(), [&](const Transfer& t) { return t.requestor == w; });
    // The event mask belongs to the window, not to one property, so it stays while another
    // transfer to the same requestor runs.
    if (!more) XSelectInput(owner, w, NoEventMask);
    XFlush(owner);
}

std::optional<std::chrono::milliseconds> ClipboardService::Impl::expire_transfers() {
    const auto now = SteadyClock::now();
    std::optional<SteadyClock::time_point> next;
    for (auto it = transfers.begin(); it != transfers.end();) {
        // The clock restarts with each chunk written, so a slow but steady reader is kept however
        // long the whole transfer takes.
        const auto stalls_at = it->last_activity + kIncrStallTimeout;
        if (now >= stalls_at) {
            const Window w = it->requestor;
            it = transfers.erase(it);
            const bool more =
                std::any_of(transfers.begin(), transfers.end(), [&](const Transfer& t) { return t.requestor == w; });
            if (!more) XSelectInput(owner, w, NoEventMask);
        } else {
            if (!next || stalls_at < *next) next = stalls_at;
            ++it;
        }
    }
    if (!next) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*next - now);
}

}  // namespace voxtera::paste::x11
