/*
 * Holds a remote-desktop session with the desktop portal so that the keys of a paste can be sent
 * through it. A worker thread opens the session in set_up, then waits in run for flags set by bus
 * callbacks and by request_consent, and from them ends the session, opens another or gives up.
 * Other threads see the session through session_path and status, shared under one mutex that is
 * released before bus calls and before the status handler. PortalKeysBackend puts the session
 * behind the paste interface and takes its clipboard from another backend.
 */
#include <voxtera/portal/remote_desktop.hpp>

#include "portal/bus.hpp"

#include <voxtera/fsutil.hpp>
#include <voxtera/log.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace voxtera::portal {

namespace {

constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
// A bit of the portal's device mask: it is asked for in SelectDevices and looked for again in the
// answer to Start.
constexpr std::uint32_t kKeyboard = 1;
// Remember the consent until the user revokes it.
constexpr std::uint32_t kPersistUntilRevoked = 2;

using State = RemoteDesktopStatus::State;

// Callers sort out Stopped before they come here, since a stop is not reported as a failure.
// Unanswered counts as Failed, except for Start, where set_up turns it into Expired itself.
State state_of(Failure::Kind kind) {
    switch (kind) {
        case Failure::Kind::Missing: return State::Unavailable;
        case Failure::Kind::Refused: return State::Refused;
        default: return State::Failed;
    }
}

// The result is a floating reference, which the "@a{sv}" of the surrounding g_variant_new takes
// over, so the caller has nothing to free.
GVariant* empty_options() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

// A token is a short line; anything larger is not one of ours.
constexpr std::size_t kMaxTokenBytes = 4096;

// The stored token, or "" when there is none to use. Only a regular file of at most a few KiB is
// read, without following a link and without waiting (a FIFO in its place would hold the
// session, and the quit that waits for it, forever).
std::string read_token(const std::filesystem::path& file) {
    // O_NONBLOCK lets the open of a FIFO return at once, and O_NOFOLLOW makes a symbolic link fail
    // here. A file that does not exist is the usual case before the first consent and is not
    // logged.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            log::line("[paste] Cannot read the remote-desktop token {}: {}", file.string(), std::strerror(errno));
        return {};
    }
    // Closes the descriptor on each of the returns below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // The checks are made on the open descriptor, so they hold for the very file that is read even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxTokenBytes)) {
        log::line("[paste] Ignored the remote-desktop token {}: not a regular file of at most {} bytes", file.string(),
                  kMaxTokenBytes);
        return {};
    }
    // One byte more than the limit, so that a file that grew after fstat is noticed: 4097 bytes
    // read means too large, while exactly 4096 is still accepted.
    std::string token(kMaxTokenBytes + 1, '\0');
    std::size_t got = 0;
    while (got < token.size()) {
        const ssize_t n = ::read(fd, token.data() + got, token.size() - got);
        // A signal interrupted the read before any byte came, so it is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxTokenBytes) return {};  // it grew meanwhile
    // Cuts the buffer to what was read and then drops the newline that keep_token writes after the
    // token: "abc\n" gives "abc".
    token.resize(got);
    while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
    return token;
}

// Why keys cannot be sent now.
std::string not_ready_text(const RemoteDesktopStatus& now) {
    switch (now.state) {
        case State::Starting: return "the desktop has not answered the request to send keys yet";
        case State::Refused: return "the user did not allow Voxtera to send keys";
        case State::Expired: return "the desktop withdrew its request to send keys: nobody answered it";
        case State::Unavailable: return "the desktop offers no remote-desktop portal (" + now.detail + ")";
        default: return "the remote-desktop session failed (" + now.detail + ")";
    }
}

}  // namespace

// State shared by the worker, the bus callbacks and the callers of the session. The callbacks only
// set flags and notify; the worker acts on them, so sessions are opened and closed on one thread.
struct RemoteDesktopSession::Impl {
    RemoteDesktopOptions options;
    StatusHandler on_status;

    mutable std::mutex mutex;
    std::condition_variable_any wake;
    bool portal_back = false;
    bool portal_gone = false;
    bool ask_again = false;
    // The session ended under us: the desktop closed it, or its portal backend restarted.
    bool closed = false;
    std::string backend_gone;  // the backend's name
    std::shared_ptr<Bus> bus;  // while the worker runs
    std::string session_path;  // of a started session; empty otherwise
    RemoteDesktopStatus status;

    // Worker thread only.
    bool app_registered = false;
    unsigned closed_watch = 0;
    // Sessions that ended under us soon after they started, in a row: a desktop that keeps
    // closing them is not asked again and again.
    int quick_ends = 0;
    std::chrono::steady_clock::time_point ready_at{};

    StoppableLoop worker;

    // The handler runs after the lock is released, because it may call status(), which takes the
    // same non-recursive mutex. A status equal to the current one is dropped, so the handler hears
    // of changes only.
    void report(const RemoteDesktopStatus& s) {
        {
            std::lock_guard lock(mutex);
            if (s == status) return;
            status = s;
        }
        if (on_status) on_status(s);
    }
    // The path is cleared before the report, so by the time the handler runs send_keysym already
    // refuses keys for this session.
    void end_session(const std::string& why, State state) {
        {
            std::lock_guard lock(mutex);
            session_path.clear();
        }
        report({state, false, why});
    }
    void run(const std::stop_token& stop);
    void set_up(Bus& bus, const std::stop_token& stop);
    // Keeps the token for the next start (none: forgets the one used, which is spent).
    bool keep_token(const std::string& token);
};

// True means that the next start can find the token on disk, and this becomes the `remembered`
// part of the Ready status. A failed write is logged and gives false, but the running session goes
// on.
bool RemoteDesktopSession::Impl::keep_token(const std::string& token) {
    if (options.token_file.empty()) return false;
    if (token.empty()) {
        std::error_code ignored;
        std::filesystem::remove(options.token_file, ignored);
        return false;
    }
    // Mode 0600 keeps the file to its owner, since the token stands for the user's consent.
    if (const std::string error = fsutil::write_file_atomic(options.token_file, token + "\n", 0600); !error.empty()) {
        log::line("[paste] Cannot keep the remote-desktop consent for the next start: {}", error);
        return false;
    }
    return true;
}

// Opens one session: register the application, read the version, create the session, select the
// keyboard, start. A step that fails ends the attempt with a status; a step cut short by a stop
// returns without one. Start waits for up to consent_limit instead of response_limit, since a
// person may have to answer. Runs on the worker thread and blocks it meanwhile.
void RemoteDesktopSession::Impl::set_up(Bus& bus, const std::stop_token& stop) {
    report({State::Starting, false, "opening the remote-desktop session"});
    // Registration belongs to the bus connection and comes before the other portal calls. It is
    // done once and not again for a later session, until run clears app_registered because the
    // portal has a new owner.
    if (!options.app_id.empty() && !app_registered) {
        if (auto registered = bus.register_app(options.app_id, "[paste]", options.call_limit, stop); !registered) {
            if (registered.error().kind != Failure::Kind::Stopped) end_session(registered.error().text, State::Failed);
            return;
        }
        app_registered = true;
    }

    // Version 1 is assumed when the property has an unexpected type, which leaves persistence off.
    std::uint32_t version = 1;
    if (auto v = bus.property(kRemoteDesktop, "version", options.call_limit, stop); v) {
        if (g_variant_is_of_type(v->get(), G_VARIANT_TYPE_UINT32)) version = g_variant_get_uint32(v->get());
    } else {
        if (v.error().kind == Failure::Kind::Stopped) return;
        end_session(v.error().text, state_of(v.error().kind));
        return;
    }

    const std::string session_token = bus.new_token("s");
    auto created = bus.create_session(kRemoteDesktop, session_token, options.call_limit, options.response_limit, stop);
    if (!created) {
        if (created.error().kind == Failure::Kind::Stopped) return;
        end_session(created.error().text, state_of(created.error().kind));
        return;
    }
    const std::string session = *created;
    // The watch is bound to one session's path, so the one of the previous session is dropped
    // before the next is added.
    if (closed_watch != 0) bus.unsubscribe(closed_watch);
    closed_watch =
        bus.subscribe("org.freedesktop.portal.Session", "Closed", session.c_str(), [this, session](GVariant*) {
            // The signal counts only while session_path still names this session. One that arrives
            // for a session already given up wakes nobody and cannot end its successor.
            bool ours = false;
            {
                std::lock_guard lock(mutex);
                ours = session_path == session;
            }
            if (!ours) return;
            {
                std::lock_guard lock(mutex);
                closed = true;
            }
            wake.notify_all();
        });

    // persist_mode and restore_token came with version 2 of the interface, and without a token
    // file there is nowhere to keep a token. If either is lacking, neither option is sent.
    const bool persist = version >= 2 && !options.token_file.empty();
    const std::string stored = persist ? read_token(options.token_file) : std::string();
    auto selected = bus.request(
        kRemoteDesktop, "SelectDevices",
        [&](const std::string& token) {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
            g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(kKeyboard));
            if (persist) {
                g_variant_builder_add(&b, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
                if (!stored.empty()) {
                    g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(stored.c_str()));
                }
            }
            return g_variant_new("(o@a{sv})", session.c_str(), g_variant_builder_end(&b));
        },
        options.call_limit, options.response_limit, stop);
    if (!selected) {
        if (selected.error().kind == Failure::Kind::Stopped) return;
        end_session(selected.error().text, state_of(selected.error().kind));
        return;
    }

    // The desktop asks the user here, unless the stored token stands for an earlier consent.
    auto started = bus.request(
        kRemoteDesktop, "Start",
        [&](const std::string& token) {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
            return g_variant_new("(os@a{sv})", session.c_str(), "", g_variant_builder_end(&b));
        },
        options.call_limit, options.consent_limit, stop);
    if (!started) {
        if (started.error().kind == Failure::Kind::Stopped) return;
        // Nobody answered the dialog: the request is withdrawn (closed) and the user asks anew.
        end_session(started.error().text,
                    started.error().kind == Failure::Kind::Unanswered ? State::Expired : state_of(started.error().kind));
        return;
    }
    std::uint32_t devices = 0;
    // An answer without "devices" is accepted. A mask of 3 contains the keyboard bit and passes; a
    // mask of 2 does not (2 & 1 is 0) and counts as a refusal.
    if (g_variant_lookup(started->results.get(), "devices", "u", &devices) && (devices & kKeyboard) == 0) {
        end_session("the desktop allowed no keyboard", State::Refused);
        return;
    }
    bool remembered = false;
    // The "&s" lookup only borrows the text from the results, so it is copied. An answer with no
    // token passes "" on, which makes keep_token delete the file: the old token was used up by
    // this Start.
    if (persist) {
        const char* token = nullptr;
        remembered =
            keep_token(g_variant_lookup(started->results.get(), "restore_token", "&s", &token) ? std::string(token)
                                                                                               : std::string());
    }
    {
        std::lock_guard lock(mutex);
        // Published before Ready is reported, so a handler that sends a key at once finds the
        // session.
        session_path = session;
    }
    // run measures from here whether a session ended too soon.
    ready_at = std::chrono::steady_clock::now();
    report({State::Ready, remembered, "started"});
}

// The worker's body. It opens one bus connection for its whole life, sets up a session, then
// sleeps until a flag is set. A bus that cannot be opened ends the worker with Unavailable, and a
// later request_consent then has nobody to act on it.
void RemoteDesktopSession::Impl::run(const std::stop_token& stop) {
    auto opened = Bus::open(options.bus_address, kRemoteDesktopBusLoopName);
    if (!opened) {
        report({State::Unavailable, false, opened.error().text});
        return;
    }
    // The worker holds its own reference while the member lends the bus to send_keysym, which
    // copies it under the mutex. A key on its way thus keeps the bus alive even when the worker
    // ends.
    std::shared_ptr<Bus> own = std::move(opened.value());
    {
        std::lock_guard lock(mutex);
        bus = own;
    }
    own->watch_portal([this](bool present) {
        {
            std::lock_guard lock(mutex);
            (present ? portal_back : portal_gone) = true;
        }
        wake.notify_all();
    });
    // The frontend keeps a session whose backend went away: it looks alive and every key sent
    // to it is lost. A backend that leaves ends our session.
    own->watch_names("org.freedesktop.impl.portal.desktop",
                     [this](const std::string& name, bool had_owner, bool) {
                         // A name that had no owner before is a backend arriving, which ends
                         // nothing. Losing or changing an owner does.
                         if (!had_owner) return;
                         const auto& names = options.backend_names;
                         // An empty list of names makes a change of any watched backend count.
                         if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) return;
                         {
                             std::lock_guard lock(mutex);
                             // With no started session there is nothing to end, and a flag set now
                             // would later be held against the next session.
                             if (session_path.empty()) return;
                             backend_gone = name;
                         }
                         wake.notify_all();
                     });
    bool set_up_now = true;
    // A restarted backend owns its name a moment before it offers remote desktop (it waits for
    // the compositor): the portal fails the new session meanwhile, so it is asked again a while.
    int reopen_tries = 0;
    while (!stop.stop_requested()) {
        if (set_up_now) {
            set_up(*own, stop);
            set_up_now = false;
            bool failed = false;
            {
                std::lock_guard lock(mutex);
                failed = status.state == State::Failed;
            }
            // Only a failure after a backend restart has tries left. With 15 tries and up to 2
            // seconds before each, the waits add up to about 30 seconds at most; a portal that
            // comes or goes cuts a wait short. Its flag stays set for the main wait below.
            if (failed && reopen_tries > 0) {
                --reopen_tries;
                std::unique_lock lock(mutex);
                wake.wait_for(lock, stop, std::chrono::seconds(2), [&] { return portal_back || portal_gone; });
                set_up_now = !stop.stop_requested();
                continue;
            }
            // Any other outcome, such as Ready or Refused, ends the series of tries.
            reopen_tries = 0;
        }
        bool gone = false;
        bool back = false;
        bool again = false;
        bool ended = false;
        std::string backend;
        std::string closing;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, stop,
                      [&] { return portal_back || portal_gone || ask_again || closed || !backend_gone.empty(); });
            // The flags are taken together under one lock, so what is set after this point wakes
            // the next round. `closing` is copied here because end_session below clears
            // session_path, while Close still needs the path.
            gone = std::exchange(portal_gone, false);
            back = std::exchange(portal_back, false);
            again = std::exchange(ask_again, false);
            ended = std::exchange(closed, false);
            backend = std::exchange(backend_gone, std::string());
            closing = session_path;
        }
        if (stop.stop_requested()) break;
        // Handled before `back`: when the portal restarted and both are set, the old session is
        // ended first and a new one opened after it.
        if (gone) end_session("the portal left the session bus", State::Unavailable);
        if (back) {
            // The new owner knows nothing of the earlier registration, so set_up has to register
            // again.
            app_registered = false;
            log::line("[paste] The desktop portal is back; opening the remote-desktop session again");
            set_up_now = true;
        }
        // When the portal itself went or came, the branches above have dealt with the session. An
        // end without a started session is ignored.
        if ((ended || !backend.empty()) && !gone && !back && !closing.empty()) {
            const bool quick = std::chrono::steady_clock::now() - ready_at < std::chrono::seconds(10);
            // Counts ends within 10 seconds of Ready. Sessions lasting 3, 4 and 5 seconds bring it
            // to 1, 2 and 3, and the third is not followed by another; one lasting 12 seconds sets
            // it back to 0.
            quick_ends = quick ? quick_ends + 1 : 0;
            const std::string why = !backend.empty() ? "the desktop's portal backend " + backend + " restarted"
                                                     : "the desktop closed the remote-desktop session";
            if (!backend.empty()) {
                // The frontend still holds the dead session: closed, so that it lets go of it.
                (void)own->call("org.freedesktop.portal.Session", "Close", nullptr, nullptr, options.call_limit, stop,
                                closing.c_str());
            }
            if (quick_ends > 2) {
                log::line("[paste] Remote-desktop session: {} again at once; not opening another", why);
                end_session(why, State::Failed);
            } else {
                log::line("[paste] Remote-desktop session: {}; opening a new one", why);
                end_session(why + "; opening a new session", State::Starting);
                set_up_now = true;
                // Only a backend restart earns the tries, since its successor may not offer remote
                // desktop yet. A session the desktop closed is opened again just once.
                if (!backend.empty()) reopen_tries = 15;
            }
        }
        // The user asks anew. If a set-up is already due for another reason it serves this request
        // too, so no second one is made.
        if (again && !back && !set_up_now) {
            if (!closing.empty() && !gone) {
                {
                    std::lock_guard lock(mutex);
                    // Cleared before the Close call, so that keys are refused from here on and a
                    // Closed signal for this session is not taken for an unexpected end. No status
                    // is reported here; set_up reports Starting next.
                    session_path.clear();
                }
                (void)own->call("org.freedesktop.portal.Session", "Close", nullptr, nullptr, options.call_limit, stop,
                                closing.c_str());
            }
            // A request from the user starts the count afresh, also after the worker had given up.
            quick_ends = 0;
            set_up_now = true;
        }
    }
    // `own` is declared before this lock and so is released after it: the worker's last hold on
    // the bus goes with the mutex free. From here on send_keysym finds no bus and refuses.
    std::lock_guard lock(mutex);
    bus.reset();
}

// Returns without waiting for the desktop; progress arrives through on_status, on the worker
// thread. The options and the handler are stored before the worker starts, because it reads them
// without a lock.
RemoteDesktopSession::RemoteDesktopSession(RemoteDesktopOptions options, StatusHandler on_status)
    : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    impl_->on_status = std::move(on_status);
    // The loop takes a plain pointer, since a shared one would have Impl own itself through its
    // worker. The destructor waits for the worker, so the pointer stays good while run uses it.
    impl_->worker =
        StoppableLoop(kRemoteDesktopLoopName, [impl = impl_.get()](std::stop_token stop) { impl->run(stop); });
}

// Asks the worker to stop, wakes it and waits without a time limit, so on_status is not called
// once the destructor has returned. A blocking bus call gets the same stop token and can end
// early.
RemoteDesktopSession::~RemoteDesktopSession() {
    impl_->worker.request_stop();
    impl_->wake.notify_all();
    (void)impl_->worker.stop(std::chrono::milliseconds::max());
}

// May be called from any thread. The bus, path and status are copied under the lock and the call
// is made without it, so a slow portal holds up this caller for key_limit and not the worker or
// status(). The stop token is an empty one, so a stop of the worker does not cut off a key release
// on its way.
expected<void, std::string> RemoteDesktopSession::send_keysym(std::int32_t keysym, bool pressed) {
    std::shared_ptr<Bus> bus;
    std::string session;
    RemoteDesktopStatus now;
    {
        std::lock_guard lock(impl_->mutex);
        bus = impl_->bus;
        session = impl_->session_path;
        now = impl_->status;
    }
    if (!bus || session.empty()) return unexpected(not_ready_text(now));
    auto sent = bus->call(kRemoteDesktop, "NotifyKeyboardKeysym",
                          g_variant_new("(o@a{sv}iu)", session.c_str(), empty_options(), keysym, pressed ? 1u : 0u),
                          G_VARIANT_TYPE("()"), impl_->options.key_limit, std::stop_token());
    if (!sent) return unexpected(sent.error().text);
    return {};
}

// Only leaves a flag for the worker and returns at once. Several requests made before the worker
// takes the flag count as one.
void RemoteDesktopSession::request_consent() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->ask_again = true;
    }
    impl_->wake.notify_all();
}

RemoteDesktopStatus RemoteDesktopSession::status() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->status;
}

// ---- the paste backend ---------------------------------------------------------------------

namespace {

// Sends the keys of a paste through the shared session. A failure is remembered for this sender
// only: open_key_sender makes a new one, which starts with failed_ false.
class PortalKeySender final : public paste::KeySender {
public:
    explicit PortalKeySender(std::shared_ptr<RemoteDesktopSession> session) : session_(std::move(session)) {}
    // Asks for the current state, since the session may have ended after open_key_sender found it
    // ready.
    bool prepare() override { return session_->status().state == State::Ready; }
    // After a key the portal did not take, nothing more is pressed; releases are still sent, so
    // that no key stays down. A portal that stopped answering thus holds the paste for at most
    // two key limits.
    bool press(paste::Key key) override { return !failed_ && send(key, true); }
    bool release(paste::Key key) override { return send(key, false); }
    // Each key was handled by the portal when its call returned.
    bool flush() override { return true; }

private:
    bool send(paste::Key key, bool pressed) {
        auto sent = session_->send_keysym(key == paste::Key::Control ? kKeysymControlLeft : kKeysymV, pressed);
        if (!sent) {
            log::line("[paste] Remote-desktop key: {}", sent.error());
            failed_ = true;
        }
        return sent.has_value();
    }
    std::shared_ptr<RemoteDesktopSession> session_;
    bool failed_ = false;
};

}  // namespace

// `clipboard` may be null, and the methods below allow for that; `session` must not be, as it is
// used unchecked.
PortalKeysBackend::PortalKeysBackend(std::shared_ptr<paste::Backend> clipboard,
                                     std::shared_ptr<RemoteDesktopSession> session)
    : clipboard_(std::move(clipboard)), session_(std::move(session)) {}

expected<std::unique_ptr<paste::Clipboard>, std::string> PortalKeysBackend::open_clipboard() {
    if (!clipboard_) return unexpected(std::string("the remote-desktop session has no clipboard of its own"));
    return clipboard_->open_clipboard();
}

// Refuses before any key is pressed when the session is not Ready, with a text that tells the
// user's refusal from a missing portal or a failure.
expected<std::unique_ptr<paste::KeySender>, std::string> PortalKeysBackend::open_key_sender() {
    const RemoteDesktopStatus now = session_->status();
    if (now.state != State::Ready) return unexpected(not_ready_text(now));
    return std::unique_ptr<paste::KeySender>(std::make_unique<PortalKeySender>(session_));
}

// True without a clipboard of our own. The two methods below likewise succeed then, since there is
// nothing to hand over or keep.
bool PortalKeysBackend::saves_clipboard() const { return !clipboard_ || clipboard_->saves_clipboard(); }

expected<void, std::string> PortalKeysBackend::hand_over_clipboard(std::chrono::milliseconds limit) {
    if (!clipboard_) return {};  // nothing of ours
    return clipboard_->hand_over_clipboard(limit);
}

expected<void, std::string> PortalKeysBackend::keep_clipboard(const std::vector<std::string>& keeper_command) {
    if (!clipboard_) return {};
    return clipboard_->keep_clipboard(keeper_command);
}

}  // namespace voxtera::portal
