// The reading side of the data control clipboard: asks the current owner for its types through
// pipes, one reader at a time, under the limits every clipboard service shares.

#include "clipboard/service.hpp"

#include "voxtera/log.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace voxtera::paste::wayland {

namespace {

// Text names in the order a reader prefers them: UTF-8 first.
constexpr std::string_view kTextNames[] = {kMimeUtf8Target, kUtf8Target, "text/plain", kTextTarget, kLatin1Target};

constexpr std::string_view kNoAnswer = "the clipboard owner did not answer";

struct PipeRead {
    std::string data;
    bool answered = false;  // a byte or the end came
};

// Reads `fd` (closing it) to its end: the first byte or the end before `answer_by`, the end
// before `done_by`, at most `max_bytes`.
expected<PipeRead, std::string> read_pipe(int fd, SteadyClock::time_point answer_by, SteadyClock::time_point done_by,
                                          std::size_t max_bytes, FetchFailure& why, PipeRead& out) {
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    char buf[65536];
    for (;;) {
        const auto by = out.answered ? done_by : std::min(answer_by, done_by);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - SteadyClock::now());
        if (left.count() < 0) {
            why = FetchFailure::TimedOut;
            return unexpected(std::string(out.answered ? "out of time" : "no answer"));
        }
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = FetchFailure::Broken;
            return unexpected(fmt::format("cannot wait for the clipboard owner: {}", std::strerror(errno)));
        }
        if (n == 0) continue;
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) {
            why = FetchFailure::Broken;
            return unexpected(fmt::format("cannot read from the clipboard owner: {}", std::strerror(errno)));
        }
        out.answered = true;
        if (got == 0) return std::move(out);
        if (out.data.size() + static_cast<std::size_t>(got) > max_bytes) {
            why = FetchFailure::TooLarge;
            return unexpected(fmt::format("clipboard data larger than {} bytes", max_bytes));
        }
        out.data.append(buf, static_cast<std::size_t>(got));
    }
}

// UTF-8 text of a text name's bytes (STRING is Latin-1).
std::string text_from(const std::string& name, std::string data) {
    if (name == kLatin1Target) {
        if (auto t = text_of({{name, name, 8, std::move(data)}})) return *t;
        return {};
    }
    return data;
}

}  // namespace

expected<ClipboardService::Impl::View, std::string> ClipboardService::Impl::view() {
    if (dead) return unexpected("the connection to the compositor was lost");
    if (auto synced = sync(); !synced) return unexpected(synced.error());
    std::lock_guard lock(mutex);
    View v;
    if (owned) v.own = content;
    v.selection = selection;
    return v;
}

expected<ClipboardTarget, std::string> ClipboardService::Impl::fetch(std::uint64_t generation, const std::string& mime,
                                                                     SteadyClock::time_point answer_by,
                                                                     SteadyClock::time_point done_by,
                                                                     std::size_t max_bytes, FetchFailure& why) {
    why = FetchFailure::Nothing;
    // The pipe the service's thread opens; closed there when this reader has given up by then.
    struct Opening {
        std::mutex mutex;
        bool abandoned = false;
        std::promise<expected<int, std::string>> promise;
    };
    auto opening = std::make_shared<Opening>();
    auto future = opening->promise.get_future();
    if (!post([this, opening, generation, mime] {
            auto fd = receive(generation, mime);
            std::lock_guard lock(opening->mutex);
            if (opening->abandoned) {
                if (fd) ::close(fd.value());
                return;
            }
            opening->promise.set_value(std::move(fd));
        })) {
        why = FetchFailure::Lost;
        return unexpected("the connection to the compositor was lost");
    }
    if (future.wait_until(std::min(done_by, SteadyClock::now() + limits.conversion_timeout)) !=
        std::future_status::ready) {
        bool late = false;
        {
            std::lock_guard lock(opening->mutex);
            opening->abandoned = true;
            late = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }
        // Opened just as the wait ended: this reader closes it.
        if (late) {
            if (auto fd = future.get()) ::close(fd.value());
        }
        why = dead ? FetchFailure::Lost : FetchFailure::TimedOut;
        return unexpected(dead ? "the connection to the compositor was lost" : "the compositor did not answer in time");
    }
    auto fd = future.get();
    if (!fd) {
        why = dead ? FetchFailure::Lost : FetchFailure::Refused;
        return unexpected(fd.error());
    }
    PipeRead got;
    auto r = read_pipe(fd.value(), answer_by, done_by, max_bytes, why, got);
    if (!r) {
        if (why == FetchFailure::TimedOut && !got.answered) return unexpected(std::string(kNoAnswer));
        if (why == FetchFailure::TimedOut)
            return unexpected(fmt::format("the clipboard owner did not send all of {} in time", mime));
        return unexpected(r.error());
    }
    return ClipboardTarget{mime, mime, 8, std::move(r.value().data)};
}

expected<std::string, std::string> ClipboardService::Impl::read_text() {
    std::lock_guard reading(reader_mutex);
    auto v = view();
    if (!v) return unexpected(v.error());
    if (v.value().own) {
        if (auto t = text_of(v.value().own->targets)) return *t;
        return unexpected("the clipboard holds no text");
    }
    const auto& types = v.value().selection.types;
    if (!types) return unexpected("the clipboard is empty");
    for (std::string_view name : kTextNames) {
        if (std::find(types->begin(), types->end(), name) == types->end()) continue;
        const auto now = SteadyClock::now();
        FetchFailure why;
        auto r = fetch(v.value().selection.generation, std::string(name), now + limits.conversion_timeout,
                       now + limits.save_deadline, limits.max_bytes, why);
        if (!r) return unexpected(r.error());
        return text_from(r.value().name, std::move(r.value().data));
    }
    return unexpected("the clipboard holds no text");
}

expected<ClipboardImage, std::string> ClipboardService::Impl::read_image() {
    std::lock_guard reading(reader_mutex);
    auto v = view();
    if (!v) return unexpected(v.error());
    if (v.value().own) {
        if (auto i = image_of(v.value().own->targets)) return *i;
        return unexpected("the clipboard holds no image");
    }
    const auto& types = v.value().selection.types;
    if (!types) return unexpected("the clipboard is empty");
    std::optional<std::string> pick;
    for (const auto& n : *types) {
        if (n == "image/png") {
            pick = n;
            break;
        }
        if (!pick && n.starts_with("image/")) pick = n;
    }
    if (!pick) return unexpected("the clipboard holds no image");
    const auto now = SteadyClock::now();
    FetchFailure why;
    // A picture may be encoded before the first byte comes: the whole deadline for it.
    auto r = fetch(v.value().selection.generation, *pick, now + limits.save_deadline, now + limits.save_deadline,
                   limits.max_bytes, why);
    if (!r) return unexpected(r.error());
    return ClipboardImage{r.value().name, std::move(r.value().data)};
}

expected<std::vector<ClipboardTarget>, std::string> ClipboardService::Impl::read_all() {
    std::lock_guard reading(reader_mutex);
    auto v = view();
    if (!v) return unexpected(v.error());
    if (v.value().own) return v.value().own->targets;
    const auto& types = v.value().selection.types;
    if (!types) return std::vector<ClipboardTarget>{};
    const auto order = save_order(*types);
    if (order.empty()) return std::vector<ClipboardTarget>{};
    const auto start = SteadyClock::now();
    const auto deadline = start + limits.save_deadline;
    // The first question tells whether the owner answers at all: a text must come within the
    // quick answer's time (any live owner has it at hand); a picture or other data may be encoded
    // first, so it has the whole deadline.
    bool first = true;
    bool silent = false;
    auto fetch_one = [&](const std::string& name, SteadyClock::time_point by, std::size_t max_bytes,
                         FetchFailure& why) -> expected<ClipboardTarget, std::string> {
        auto answer_by = by;
        if (first && is_text_alias(name)) answer_by = std::min(by, SteadyClock::now() + limits.conversion_timeout);
        const bool was_first = first;
        first = false;
        auto r = fetch(v.value().selection.generation, name, answer_by, by, max_bytes, why);
        if (!r && was_first && is_text_alias(name) && why == FetchFailure::TimedOut && r.error() == kNoAnswer) {
            silent = true;
        }
        return r;
    };
    auto saved = save_targets(order, deadline, limits.save_deadline, limits.max_bytes, fetch_one);
    if (!saved && silent) {
        // Dead or hung: nobody can read its content, so there is nothing to keep.
        log::line("[paste] Clipboard owner did not answer; nothing saved");
        return std::vector<ClipboardTarget>{};
    }
    return saved;
}

}  // namespace voxtera::paste::wayland
