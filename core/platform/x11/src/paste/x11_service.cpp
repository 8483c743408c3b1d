// The clipboard service's life: start (connections, windows, serving thread), stop, and the
// calls other threads make.

#include "paste/x11_service.hpp"

#include <fcntl.h>
#include <fmt/format.h>

namespace voxtera::paste::x11 {

ClipboardService::ClipboardService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// `stop` is set before the wake-up; the other way round, the thread could wake, find it unset and
// go back to sleep. The connections and the pipe are closed afterwards, with the Impl.
ClipboardService::~ClipboardService() {
    if (impl_->thread.running()) {
        {
            std::lock_guard lock(impl_->mutex);
            impl_->stop = true;
        }
        impl_->wake_up();
        (void)impl_->thread.stop(std::chrono::milliseconds::max());
    }
}

// Builds everything the thread needs before starting it. An early return destroys the Impl, whose
// destructor releases what was opened so far.
expected<std::shared_ptr<ClipboardService>, std::string> ClipboardService::start(const std::string& display_name,
                                                                                 Limits limits) {
    auto impl = std::make_unique<Impl>();
    impl->limits = limits;
    // The flag's address stays valid when `impl` moves into the service, because only the pointer
    // moves and not the Impl.
    auto owner = open_display(display_name, &impl->owner_dead);
    if (!owner) return unexpected(owner.error());
    impl->owner = owner.value();
    auto reader = open_display(display_name, &impl->reader_dead);
    if (!reader) return unexpected(reader.error());
    impl->reader = reader.value();
    // Non-blocking on both ends: serve() reads until the pipe is empty, and wake_up() must not
    // hang on a full one, where a wake-up is pending anyway.
    if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return unexpected("cannot create a pipe");

    impl->atoms = std::make_unique<Atoms>(impl->owner);
    auto make_window = [](Display* d) {
        XSetWindowAttributes attrs{};
        // server_time() depends on this mask to see the change to its own property.
        attrs.event_mask = PropertyChangeMask;
        return XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask,
                             &attrs);
    };
    impl->owner_win = make_window(impl->owner);
    impl->reader_win = make_window(impl->reader);
    // X errors arrive late, so a round trip on each connection brings in any from the window
    // creation before take_error looks.
    XSync(impl->owner, False);
    XSync(impl->reader, False);
    if (take_error(impl->owner) || take_error(impl->reader)) return unexpected("cannot create the clipboard window");

    if (limits.incr_chunk > 0) {
        impl->incr_chunk = limits.incr_chunk;
    } else {
        const long units = XMaxRequestSize(impl->owner);
        // The server counts in units of four bytes, and 1024 bytes are kept back for the rest of
        // the request. A maximum of 65535 units gives 262140 - 1024 = 261116 bytes, just under the
        // cap of 262144.
        impl->incr_chunk = std::min<std::size_t>(static_cast<std::size_t>(units) * 4 - 1024, 256 * 1024);
    }
    // A multiple of four holds whole items in formats 8, 16 and 32 alike.
    impl->incr_chunk -= impl->incr_chunk % 4;

    auto service = std::shared_ptr<ClipboardService>(new ClipboardService(std::move(impl)));
    try {
        // Ends on `stop`, which the service's end sets and wakes it for.
        service->impl_->thread =
            StoppableLoop("clipboard", [raw = service->impl_.get()](std::stop_token) { raw->serve(); });
    } catch (const std::exception& e) {
        return unexpected(fmt::format("cannot start the clipboard thread: {}", e.what()));
    }
    return service;
}

expected<std::string, std::string> ClipboardService::read_text() { return impl_->read_text(); }
expected<ClipboardImage, std::string> ClipboardService::read_image() { return impl_->read_image(); }
expected<std::vector<ClipboardTarget>, std::string> ClipboardService::read_all() { return impl_->read_all(); }
expected<void, std::string> ClipboardService::hand_over(std::chrono::milliseconds limit) {
    return impl_->hand_over(limit);
}

// An empty list gives up the clipboard if we own it.
expected<void, std::string> ClipboardService::write(std::vector<ClipboardTarget> targets) {
    return submit(std::move(targets), {});
}

expected<void, std::string> ClipboardService::take_over(unsigned long from, std::vector<ClipboardTarget> targets) {
    // take_clipboard would read an empty list as a wish to release the clipboard.
    if (targets.empty()) return unexpected("nothing to take over");
    return submit(std::move(targets), static_cast<Window>(from));
}

std::optional<std::vector<ClipboardTarget>> ClipboardService::owned_targets() {
    std::lock_guard lock(impl_->reader_mutex);
    if (impl_->reader_dead) return std::nullopt;
    auto c = impl_->own_content();
    if (!c) return std::nullopt;
    return c->targets;
}

unsigned long ClipboardService::owner_window() const { return impl_->owner_win; }

// True once we own nothing, at once if that is already so; false only when `limit` runs out first.
// A lost connection reaches the waiters through lose_ownership() at the end of serve().
bool ClipboardService::wait_until_not_owner(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lock(impl_->mutex);
    auto lost = [this] { return !impl_->owned || impl_->owner_dead; };
    if (!limit) {
        impl_->owned_changed.wait(lock, lost);
        return true;
    }
    return impl_->owned_changed.wait_for(lock, *limit, lost);
}

// Checks the targets on the calling thread, then queues a command and waits for the serving
// thread, the one that uses the owner connection.
expected<void, std::string> ClipboardService::submit(std::vector<ClipboardTarget> targets,
                                                     std::optional<unsigned long> only_from) {
    for (const auto& t : targets) {
        if (t.name.empty()) return unexpected("a clipboard target has no name");
        if (t.format != 8 && t.format != 16 && t.format != 32) return unexpected("bad clipboard data format");
        // Six bytes in format 32 are refused, for example; the chunking in continue_transfer
        // counts on whole items.
        if (t.data.size() % unit_size(t.format) != 0) return unexpected("bad clipboard data length");
    }
    if (!alive()) return unexpected("the connection to the X server was lost");
    auto cmd = std::make_shared<Command>();
    cmd->targets = std::move(targets);
    if (only_from) cmd->only_from = static_cast<Window>(*only_from);
    auto done = cmd->done.get_future();
    {
        std::lock_guard lock(impl_->mutex);
        // Checked under the same lock as the push, so a command is either refused here or queued
        // in time for serve() to answer it on its way out.
        if (impl_->stop) return unexpected("the clipboard service has stopped");
        impl_->commands.push_back(cmd);
    }
    impl_->wake_up();
    // Twice the timeout, because fetching the server's time may use up one by itself. Giving up
    // withdraws nothing: the command may still be carried out, and the shared pointer keeps its
    // promise alive for that.
    if (done.wait_for(impl_->limits.conversion_timeout * 2) != std::future_status::ready) {
        return unexpected("the clipboard service did not answer in time");
    }
    return done.get();
}

bool ClipboardService::owns_clipboard() {
    std::lock_guard lock(impl_->reader_mutex);
    return !impl_->reader_dead && impl_->own_content() != nullptr;
}

// Losing either connection counts as the end, as writing needs one and reading the other.
bool ClipboardService::alive() const { return !impl_->owner_dead && !impl_->reader_dead; }

}  // namespace voxtera::paste::x11
