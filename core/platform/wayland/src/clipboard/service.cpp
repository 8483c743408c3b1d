// The data control clipboard service's life and its thread: the connection, the offers the
// compositor announces, our sources and the transfers of our content.

#include "clipboard/service.hpp"
#include "paste/wl_wait.hpp"

#include "voxtera/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace voxtera::paste::wayland {

namespace {

// Notes the registry names that `start` binds later. A name of 0 stands for "not announced", and
// the first seat is kept when there are several.
void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
    auto& g = *static_cast<RegistryGlobals*>(data);
    const std::string_view i(interface);
    if (i == "wl_seat" && g.seat == 0) {
        g.seat = name;
        g.seat_version = version;
    } else if (i == dc::ext_protocol().manager_name) {
        g.ext = name;
        g.ext_version = version;
    } else if (i == dc::wlr_protocol().manager_name) {
        g.wlr = name;
        g.wlr_version = version;
    }
}

// Does nothing, but must exist: libwayland aborts when an event arrives for a null listener entry.
void on_global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener registry_listener{on_global, on_global_remove};

// A SIGPIPE raised by a write to a reader that has gone is taken off the thread (it is blocked
// there): the write's EPIPE says enough.
void discard_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec zero{0, 0};
    // The zero timeout makes this a poll: it takes pending signals until none is left and never
    // waits.
    while (sigtimedwait(&set, nullptr, &zero) > 0) {}
}

}  // namespace

std::vector<ClipboardTarget> wayland_targets(std::vector<ClipboardTarget> targets) {
    // A text as the paste writes it (X11 names): offered under the names Wayland clients ask for
    // too. Anything else (a saved clipboard put back) is offered exactly as it was.
    const auto text = text_of(targets);
    // The match must be exact, so a saved clipboard with one more or one fewer target than the
    // paste writes gets no added names. It is decided before the loop below moves the targets
    // away.
    const bool pasted_text = text && targets == targets_for_text(*text);
    std::vector<ClipboardTarget> out;
    auto has = [&](std::string_view name) {
        return std::any_of(out.begin(), out.end(), [&](const ClipboardTarget& t) { return t.name == name; });
    };
    for (auto& t : targets) {
        // The first target of a name wins and the order is kept: A, B, A becomes A, B with the
        // first A's bytes.
        if (is_transfer_meta(t.name) || has(t.name)) continue;
        out.push_back(std::move(t));
    }
    if (pasted_text) {
        for (std::string_view name :
             {kMimeUtf8Target, std::string_view("text/plain"), kUtf8Target, kTextTarget, kLatin1Target}) {
            if (!has(name)) out.push_back({std::string(name), std::string(name), 8, *text});
        }
    }
    return out;
}

// ---- events ----

const dc::OfferListener ClipboardService::Impl::offer_listener{
    [](void* data, wl_proxy* offer, const char* mime) {
        // Collects the types of an offer until a selection event takes the list. An offer no
        // longer in `announced` is ignored.
        auto* impl = static_cast<Impl*>(data);
        auto it = impl->announced.find(offer);
        if (it != impl->announced.end()) it->second.emplace_back(mime);
    },
};

// Runs on the thread that dispatches the display: the caller of `start` at first, the serving
// thread afterwards. An offer comes in three steps: data_offer creates its entry, its own offer
// events fill in the types, and selection makes it the current clipboard.
const dc::DeviceListener ClipboardService::Impl::device_listener{
    // data_offer
    [](void* data, wl_proxy*, wl_proxy* offer) {
        auto* impl = static_cast<Impl*>(data);
        impl->announced[offer];
        dc::add_listener(offer, &offer_listener, impl);
    },
    // selection
    [](void* data, wl_proxy*, wl_proxy* offer) {
        auto* impl = static_cast<Impl*>(data);
        // Offers are ours to destroy. The old one can go here because `receive`, its other user,
        // runs on the same thread and so never meets it half replaced.
        if (impl->selection_offer && impl->selection_offer != offer) dc::destroy_offer(impl->selection_offer);
        impl->selection_offer = offer;
        // No value means an empty clipboard, while an empty list means an offer without known
        // types.
        std::optional<std::vector<std::string>> types;
        if (offer) {
            auto it = impl->announced.find(offer);
            types = it != impl->announced.end() ? std::move(it->second) : std::vector<std::string>{};
            if (it != impl->announced.end()) impl->announced.erase(it);
        }
        std::lock_guard lock(impl->mutex);
        // Counts each selection event, the clearing ones too. A reader that saw generation 4 is
        // refused by `receive` once this makes it 5, so it cannot get bytes of a newer clipboard
        // under an older type list.
        impl->selection.generation += 1;
        impl->selection.types = std::move(types);
    },
    // finished: the device is no longer valid
    [](void* data, wl_proxy*) {
        auto* impl = static_cast<Impl*>(data);
        log::line("[paste] The compositor ended our clipboard device");
        impl->lose_connection();
    },
    // primary_selection: not ours to keep
    [](void* data, wl_proxy*, wl_proxy* offer) {
        // The compositor announces these offers through data_offer as well, so both the entry and
        // the proxy have to be released here.
        auto* impl = static_cast<Impl*>(data);
        if (!offer) return;
        impl->announced.erase(offer);
        dc::destroy_offer(offer);
    },
};

const dc::SourceListener ClipboardService::Impl::source_listener{
    // send
    [](void* data, wl_proxy*, const char* mime, int fd) {
        auto* source = static_cast<Source*>(data);
        // The transfer shares the content, so it can finish after this source has been cancelled
        // and deleted.
        source->impl->start_transfer(source->content, mime, fd);
    },
    // cancelled: another client took the clipboard
    [](void* data, wl_proxy* proxy) {
        auto* source = static_cast<Source*>(data);
        Impl* impl = source->impl;
        // Ownership ends only if the cancelled source is the current one. The source is released
        // either way, and as it is the listener's data, nothing may use it after the delete.
        if (impl->current == source) {
            impl->current = nullptr;
            std::lock_guard lock(impl->mutex);
            impl->lose_ownership();
        }
        dc::destroy_source(proxy);
        delete source;
    },
};

// ---- life ----

ClipboardService::Impl::~Impl() {
    // Runs after the serving thread has ended, or when `start` fails part way, hence the null
    // checks. Proxies must go before the display they belong to, and the flush sends their destroy
    // requests, which disconnecting alone would not do.
    if (display) {
        for (auto& t : transfers) ::close(t.fd);
        for (auto& [offer, types] : announced) dc::destroy_offer(offer);
        if (selection_offer) dc::destroy_offer(selection_offer);
        if (current) {
            dc::destroy_source(current->proxy);
            delete current;
        }
        if (device) dc::destroy_device(device);
        if (manager) dc::destroy_manager(manager);
        if (seat) wl_proxy_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        wl_display_flush(display);
        wl_display_disconnect(display);
    }
    for (int fd : wake) {
        if (fd >= 0) ::close(fd);
    }
}

void ClipboardService::Impl::wake_up() {
    const char b = 1;
    // The result can be ignored: the pipe does not block, and if it is full, the bytes already in
    // it wake the thread.
    [[maybe_unused]] auto n = ::write(wake[1], &b, 1);
}

// Queues work for the serving thread, the one place where the Wayland objects are used once it
// runs. Accepted work also runs when the connection ends first, with `dead` set, so it must check
// `dead` before touching the display. After false it never runs.
bool ClipboardService::Impl::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex);
        if (stop || dead) return false;
        commands.push_back(std::move(work));
    }
    wake_up();
    return true;
}

// Waits until the compositor has answered a wl_display_sync. Events are handled in order, so every
// selection or cancelled event sent before the answer is already in our state. Never call it on
// the serving thread, which would wait for itself until the time ran out.
expected<void, std::string> ClipboardService::Impl::sync() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    const bool posted = post([this, done] {
        // The queue is being emptied after the loop's end: the caller is released at once and sees
        // `dead` below.
        if (dead) {
            done->set_value();
            return;
        }
        static const wl_callback_listener listener{[](void* data, wl_callback* cb, std::uint32_t) {
            auto* p = static_cast<std::shared_ptr<std::promise<void>>*>(data);
            (*p)->set_value();
            delete p;
            wl_callback_destroy(cb);
        }};
        wl_callback* cb = wl_display_sync(display);
        // The callback gets its own shared pointer to the promise, because a caller that timed out
        // may be gone when the answer comes.
        wl_callback_add_listener(cb, &listener, new std::shared_ptr<std::promise<void>>(done));
    });
    if (!posted) return unexpected("the connection to the compositor was lost");
    if (future.wait_for(limits.conversion_timeout) != std::future_status::ready) {
        return unexpected(dead ? "the connection to the compositor was lost" : "the compositor did not answer in time");
    }
    if (dead) return unexpected("the connection to the compositor was lost");
    return {};
}

ClipboardService::ClipboardService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ClipboardService::~ClipboardService() {
    // Waits without limit for the thread, since it uses `impl_` until its last command. The flag
    // is set before the wake-up, so the loop finds it when poll returns. Without a running thread
    // there is only the Impl to destroy.
    if (impl_->thread.running()) {
        {
            std::lock_guard lock(impl_->mutex);
            impl_->stop = true;
        }
        impl_->wake_up();
        (void)impl_->thread.stop(std::chrono::milliseconds::max());
    }
}

expected<std::shared_ptr<ClipboardService>, std::string> ClipboardService::start(const std::string& display_name,
                                                                                 Limits limits) {
    // Takes two round trips: the first lists the globals, the second brings the current selection
    // through the device listener. The serving thread starts only after both, so the display is
    // never dispatched by two threads. On an early return the Impl's destructor releases whatever
    // was made so far.
    auto impl = std::make_unique<Impl>();
    impl->limits = limits;
    impl->display = wl_display_connect(display_name.empty() ? nullptr : display_name.c_str());
    if (!impl->display) return unexpected(std::string("cannot connect to the Wayland compositor"));
    // Non-blocking at both ends: `wake_up` must not wait on a full pipe, and the loop reads until
    // the pipe is empty.
    if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return unexpected("cannot create a pipe");

    // The registry lives as long as the service, and so does what its listener writes to (a
    // global may be announced at any time).
    RegistryGlobals& globals = impl->globals;
    impl->registry = wl_display_get_registry(impl->display);
    wl_registry_add_listener(impl->registry, &registry_listener, &globals);
    // Every wait for the compositor is bounded: one that hangs fails the start, never the caller.
    std::string why;
    // A device that the compositor finishes during the second round trip sets `dead`, which counts
    // as a failure too.
    auto answered = [&] { return roundtrip_within(impl->display, limits.conversion_timeout, why) && !impl->dead; };
    if (!answered()) return unexpected("the Wayland compositor did not answer: " + why);
    if (globals.ext != 0) {
        impl->protocol = &dc::ext_protocol();
    } else if (globals.wlr != 0) {
        impl->protocol = &dc::wlr_protocol();
    } else {
        return unexpected("the compositor offers no data control");
    }
    if (globals.seat == 0) return unexpected("the compositor has no seat");
    impl->protocol_name = std::string(impl->protocol->manager_name);
    const std::uint32_t offered = globals.ext != 0 ? globals.ext_version : globals.wlr_version;
    const std::uint32_t name = globals.ext != 0 ? globals.ext : globals.wlr;
    // Binding above the offered version is a protocol error, and binding above the known one could
    // bring events our listeners have no entry for. Offered 1 and known 2 binds 1; offered 3 and
    // known 2 binds 2.
    impl->manager = static_cast<wl_proxy*>(wl_registry_bind(impl->registry, name, impl->protocol->manager,
                                                            std::min(offered, impl->protocol->known_version)));
    impl->seat = static_cast<wl_proxy*>(wl_registry_bind(impl->registry, globals.seat, &wl_seat_interface, 1));
    impl->device = dc::get_data_device(impl->manager, *impl->protocol, impl->seat);
    // Must be set before the next round trip, which dispatches the first selection. The listener
    // keeps the raw Impl pointer, which stays valid when the unique_ptr is moved into the service.
    dc::add_listener(impl->device, &Impl::device_listener, impl.get());
    // The clipboard as it is now.
    if (!answered()) return unexpected("the Wayland compositor did not answer: " + why);

    auto service = std::shared_ptr<ClipboardService>(new ClipboardService(std::move(impl)));
    try {
        // Ends on `stop`, which the service's end sets and wakes it for.
        service->impl_->thread =
            StoppableLoop("wl clipboard", [raw = service->impl_.get()](std::stop_token) { raw->serve(); });
    } catch (const std::exception& e) {
        return unexpected(fmt::format("cannot start the clipboard thread: {}", e.what()));
    }
    return service;
}

// ---- the thread ----

void ClipboardService::Impl::lose_connection() {
    // Call this without holding the mutex, which it takes itself. The serving loop sees the flag
    // at its next check and ends.
    dead = true;
    std::lock_guard lock(mutex);
    lose_ownership();
}

void ClipboardService::Impl::lose_ownership() {
    // The caller holds the mutex. Dropping `content` releases only this reference; transfers still
    // running keep theirs. The notification wakes `wait_until_not_owner`.
    owned = false;
    content.reset();
    owned_changed.notify_all();
}

void ClipboardService::Impl::handle_commands() {
    // The queue is swapped out and run without the lock, because the commands take the mutex
    // themselves. Work posted meanwhile waits for the next turn, which its wake-up byte starts at
    // once.
    std::deque<std::function<void()>> todo;
    {
        std::lock_guard lock(mutex);
        todo.swap(commands);
    }
    for (auto& work : todo) work();
}

void ClipboardService::Impl::serve() {
    // Each turn runs the queued commands, sends pending requests, waits for the display, the wake
    // pipe or a transfer's reader, dispatches events and then moves the transfers on. Everything
    // shares this thread, so no step may block except the poll.
    pthread_setname_np(pthread_self(), kServiceThreadName);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    const int dfd = wl_display_get_fd(display);
    while (!dead) {
        handle_commands();
        {
            std::lock_guard lock(mutex);
            if (stop) break;
        }
        if (dead) break;
        bool prepared = true;
        // prepare_read fails while undispatched events are queued, so those are handled first.
        // Once it succeeds, each path must either read the events or cancel the read.
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) {
                prepared = false;
                break;
            }
        }
        if (!prepared) {
            lose_connection();
            break;
        }
        short display_events = POLLIN;
        // EAGAIN means the socket is full: the rest stays buffered, and POLLOUT wakes the loop to
        // flush again.
        if (wl_display_flush(display) < 0) {
            if (errno != EAGAIN) {
                wl_display_cancel_read(display);
                lose_connection();
                break;
            }
            display_events |= POLLOUT;
        }
        // The order matters: 0 is the display, 1 the wake pipe, and from 2 on the transfers in the
        // order of `transfers`.
        std::vector<pollfd> fds = {{dfd, display_events, 0}, {wake[0], POLLIN, 0}};
        for (const auto& t : transfers) fds.push_back({t.fd, POLLOUT, 0});
        const auto stall = next_stall();
        // The time left was cut to whole milliseconds, so one is added to avoid waking just too
        // early and spinning: 0.4 ms left becomes a wait of 1 ms. Without transfers there is no
        // time limit.
        const int n = ::poll(fds.data(), fds.size(), stall ? static_cast<int>(stall->count()) + 1 : -1);
        if (n < 0 && errno != EINTR) {
            wl_display_cancel_read(display);
            lose_connection();
            break;
        }
        if (n > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
            if (wl_display_read_events(display) < 0) {
                lose_connection();
                break;
            }
        } else {
            wl_display_cancel_read(display);
        }
        if (wl_display_dispatch_pending(display) < 0) {
            lose_connection();
            break;
        }
        // Emptied completely, as a byte left behind would make the next poll return at once.
        if (fds[1].revents & POLLIN) {
            char buf[64];
            while (::read(wake[0], buf, sizeof buf) > 0) {}
        }
        // Between the poll and here, transfers are only appended, so the results still line up by
        // index.
        std::vector<short> ready;
        for (std::size_t i = 2; i < fds.size(); ++i) ready.push_back(fds[i].revents);
        // Transfers started by the events just handled are not in `fds`: they wait for the next turn.
        ready.resize(transfers.size(), 0);
        pump_transfers(ready);
    }
    // From here on nothing is served: the commands still queued fail at once.
    dead = true;
    std::deque<std::function<void()>> left;
    {
        std::lock_guard lock(mutex);
        // Set under the same lock that takes the queue: a command is either in `left` and gets its
        // answer below, or `post` refuses it. None is left with a caller waiting for it.
        stop = true;
        lose_ownership();
        left.swap(commands);
    }
    for (auto& work : left) work();
}

expected<void, std::string> ClipboardService::Impl::take_clipboard(std::vector<ClipboardTarget> targets) {
    // Runs on the serving thread through `write`. The new content is shared by the source, which
    // answers send events, and by `content`, which answers our own reads.
    if (dead) return unexpected("the connection to the compositor was lost");
    Source* old = current;
    current = nullptr;
    if (targets.empty()) {
        // Gives up what we own; another client's clipboard stays.
        if (old) dc::set_selection(device, nullptr);
    }
    if (old) {
        // Replaced by ours below (or cleared): it serves no one any more.
        dc::destroy_source(old->proxy);
        delete old;
    }
    if (targets.empty()) {
        std::lock_guard lock(mutex);
        lose_ownership();
        return {};
    }
    auto c = std::make_shared<Content>();
    c->targets = wayland_targets(std::move(targets));
    auto* source = new Source{this, dc::create_data_source(manager, *protocol), c};
    if (!source->proxy) {
        delete source;
        return unexpected("cannot create a clipboard source");
    }
    dc::add_listener(source->proxy, &source_listener, source);
    // Every type has to be offered before set_selection; the protocols forbid adding types to a
    // source already used.
    for (const auto& t : c->targets) dc::offer_type(source->proxy, t.name.c_str());
    dc::set_selection(device, source->proxy);
    current = source;
    std::lock_guard lock(mutex);
    // Set before the compositor confirms it, so once `write` has succeeded a wait for the loss of
    // ownership does not end at once. A cancelled event takes it back.
    owned = true;
    content = std::move(c);
    return {};
}

void ClipboardService::Impl::start_transfer(const std::shared_ptr<const Content>& c, const char* mime, int fd) {
    // Owns `fd` from here on. For a type we do not have it is simply closed, so the reader sees an
    // empty answer. Nothing is written yet; `pump_transfers` does that, and non-blocking mode
    // keeps a slow reader from holding up the thread.
    const auto it =
        std::find_if(c->targets.begin(), c->targets.end(), [&](const ClipboardTarget& t) { return t.name == mime; });
    if (it == c->targets.end() || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        ::close(fd);
        return;
    }
    Transfer t;
    t.fd = fd;
    t.content = c;
    t.index = static_cast<std::size_t>(it - c->targets.begin());
    t.last_activity = SteadyClock::now();
    transfers.push_back(std::move(t));
}

void ClipboardService::Impl::pump_transfers(const std::vector<short>& ready) {
    // `ready` needs one entry for each transfer, in the same order. Finished, broken and stalled
    // transfers are closed, and the others move to `keep`.
    const auto now = SteadyClock::now();
    std::vector<Transfer> keep;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        Transfer& t = transfers[i];
        const std::string& data = t.content->targets[t.index].data;
        bool done = false;
        if (ready[i] & (POLLOUT | POLLERR | POLLHUP)) {
            // Writes until the pipe is full. If it takes 65536 of 200000 bytes, the offset stays
            // at 65536, EAGAIN ends this turn, and the next POLLOUT continues from there.
            while (t.offset < data.size()) {
                const ssize_t n = ::write(t.fd, data.data() + t.offset, data.size() - t.offset);
                if (n > 0) {
                    t.offset += static_cast<std::size_t>(n);
                    t.last_activity = now;
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno == EAGAIN) break;
                done = true;  // the reader has gone
                discard_sigpipe();
                break;
            }
        } else if (data.empty()) {
            done = true;
        }
        // Closing the descriptor is what tells the reader that the data is complete.
        if (t.offset >= data.size()) done = true;
        if (!done && now - t.last_activity >= limits.stall_timeout) done = true;  // it stopped reading
        if (done) {
            ::close(t.fd);
        } else {
            keep.push_back(std::move(t));
        }
    }
    transfers.swap(keep);
}

std::optional<std::chrono::milliseconds> ClipboardService::Impl::next_stall() {
    // The transfer idle longest decides. With a stall timeout of 5000 ms and transfers idle for
    // 1000 and 4000 ms, this gives 1000 ms. A time already past gives 0, not a negative number,
    // which poll would take as no limit.
    if (transfers.empty()) return std::nullopt;
    auto first = transfers.front().last_activity;
    for (const auto& t : transfers) first = std::min(first, t.last_activity);
    const auto left = first + limits.stall_timeout - SteadyClock::now();
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(left));
}

expected<int, std::string> ClipboardService::Impl::receive(std::uint64_t generation, const std::string& mime) {
    // Must run on the serving thread, which alone replaces and destroys `selection_offer`. The
    // read end it returns belongs to the caller.
    if (dead) return unexpected("the connection to the compositor was lost");
    {
        std::lock_guard lock(mutex);
        if (selection.generation != generation || !selection_offer) {
            return unexpected(std::string("the clipboard changed while it was read"));
        }
    }
    int p[2];
    // Close-on-exec keeps a child process from inheriting the write end, which would hold back the
    // end of the data.
    if (::pipe2(p, O_CLOEXEC) != 0) return unexpected(fmt::format("cannot create a pipe: {}", std::strerror(errno)));
    dc::receive(selection_offer, mime.c_str(), p[1]);
    // The request holds its own copy of the write end until it is sent.
    ::close(p[1]);
    // Sends the request now, as the reader's time is already running; what does not fit the socket
    // is flushed by the loop.
    wl_display_flush(display);
    return p[0];
}

// ---- the calls other threads make ----

expected<std::string, std::string> ClipboardService::read_text() { return impl_->read_text(); }
expected<ClipboardImage, std::string> ClipboardService::read_image() { return impl_->read_image(); }
expected<std::vector<ClipboardTarget>, std::string> ClipboardService::read_all() { return impl_->read_all(); }

expected<void, std::string> ClipboardService::write(std::vector<ClipboardTarget> targets) {
    // Checked before anything is posted, so a refused list leaves the clipboard as it is.
    for (const auto& t : targets) {
        if (t.name.empty()) return unexpected("a clipboard target has no name");
    }
    auto done = std::make_shared<std::promise<expected<void, std::string>>>();
    auto future = done->get_future();
    if (!impl_->post([impl = impl_.get(), done, targets = std::move(targets)]() mutable {
            done->set_value(impl->take_clipboard(std::move(targets)));
        })) {
        return unexpected("the connection to the compositor was lost");
    }
    // Running out of time does not withdraw the command: it may still take the clipboard later.
    // The shared promise stays valid for that.
    if (future.wait_for(impl_->limits.conversion_timeout * 2) != std::future_status::ready) {
        return unexpected("the clipboard service did not answer in time");
    }
    if (auto taken = future.get(); !taken) return taken;
    // Once the compositor has it, every reader sees it.
    return impl_->sync();
}

bool ClipboardService::owns_clipboard() {
    // False also when the compositor did not answer in time, not only when another client owns the
    // clipboard.
    if (!impl_->sync()) return false;
    std::lock_guard lock(impl_->mutex);
    return impl_->owned;
}

std::optional<std::vector<ClipboardTarget>> ClipboardService::owned_targets() {
    if (!impl_->sync()) return std::nullopt;
    std::lock_guard lock(impl_->mutex);
    if (!impl_->owned || !impl_->content) return std::nullopt;
    // A copy, since the serving thread may drop the content as soon as the lock is released.
    return impl_->content->targets;
}

std::optional<std::vector<std::string>> ClipboardService::offered_types() {
    // A failed sync gives nothing, just as an empty clipboard does; `keep_content` takes neither
    // as leave to write.
    if (!impl_->sync()) return std::nullopt;
    std::lock_guard lock(impl_->mutex);
    return impl_->selection.types;
}

bool ClipboardService::wait_until_not_owner(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lock(impl_->mutex);
    // Asks the compositor nothing, but waits for the serving thread to handle the loss. That
    // thread gives up ownership when it ends as well, so a wait without limit also ends with the
    // connection.
    auto lost = [this] { return !impl_->owned || impl_->dead; };
    if (!limit) {
        impl_->owned_changed.wait(lock, lost);
        return true;
    }
    return impl_->owned_changed.wait_for(lock, *limit, lost);
}

// Tells what the serving thread has noticed so far, without a round trip.
bool ClipboardService::alive() const { return !impl_->dead; }

const std::string& ClipboardService::protocol() const { return impl_->protocol_name; }

}  // namespace voxtera::paste::wayland
