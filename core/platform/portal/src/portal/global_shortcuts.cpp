/*
 * Keeps one global shortcut bound through the desktop portal and turns the portal's signals into
 * press, release and toggle events. A worker thread opens the bus, subscribes to the signals, sets
 * up a session and then sleeps until the portal leaves or returns or a rebind is asked for.
 * Signals arrive on the bus connection's thread and count only when they name the current
 * `session_path`, which is empty when there is no session. Both threads share the state under
 * `mutex` and call the user's handlers after releasing it.
 */
#include <voxtera/portal/global_shortcuts.hpp>

#include "portal/bus.hpp"

#include <voxtera/log.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace voxtera::portal {

namespace {

// The signature of Activated and Deactivated: session, shortcut id, timestamp, options.
constexpr const char* kEdgeSignature = "(osta{sv})";

// Whether a signal's arguments have the documented types; another sender on the bus may send
// anything under the portal's names.
bool of_type(GVariant* parameters, const char* signature, const char* signal) {
    // Unpacking with `g_variant_get` requires a matching type, so the signal handlers make this
    // check before they read any argument.
    if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE(signature))) return true;
    log::line("[voxtera] Ignored the shortcut portal's signal {} with arguments {} (expected {})", signal,
              parameters != nullptr ? g_variant_get_type_string(parameters) : "none", signature);
    return false;
}

constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";

using State = GlobalShortcutsStatus::State;

// Request options carrying only the request's handle token.
GVariant* options_with(const std::string& handle_token) {
    // The result is floating; the `@a{sv}` place in the caller's `g_variant_new` consumes it.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
    return g_variant_builder_end(&b);
}

// The trigger description of `id` in a list of shortcuts (a(sa{sv})); none when it is not listed.
std::optional<std::string> trigger_in(GVariant* shortcuts, const std::string& id) {
    if (shortcuts == nullptr || !g_variant_is_of_type(shortcuts, G_VARIANT_TYPE("a(sa{sv})"))) return std::nullopt;
    GVariantIter it;
    g_variant_iter_init(&it, shortcuts);
    const char* sid = nullptr;
    GVariant* props = nullptr;
    // `&s` borrows the id from the list, while `@a{sv}` hands out a new reference on each pass,
    // which `owned` releases even when the entry is skipped.
    while (g_variant_iter_next(&it, "(&s@a{sv})", &sid, &props)) {
        Variant owned(props);
        if (id != sid) continue;
        // A listed shortcut without a trigger description gives an empty string, not nullopt:
        // callers must tell "listed, no key" from "not listed".
        const char* trigger = nullptr;
        if (g_variant_lookup(props, "trigger_description", "&s", &trigger)) return std::string(trigger);
        return std::string();
    }
    return std::nullopt;
}

// The one shortcut as the portal's lists carry it (a(sa{sv})).
GVariant* shortcut_list(const std::string& id, const std::string& description,
                        const std::optional<std::string>& preferred) {
    // Returns a floating value that its receiver consumes, so each use needs a list built anew.
    // Without a preference the `preferred_trigger` entry is left out altogether.
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(description.c_str()));
    if (preferred) g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(preferred->c_str()));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&list, "(s@a{sv})", id.c_str(), g_variant_builder_end(&props));
    return g_variant_builder_end(&list);
}

// Timeouts and unanswered requests count as Failed. Stopped would too, but `set_up` returns before
// it asks for a state in that case.
State state_of(Failure::Kind kind) {
    switch (kind) {
        case Failure::Kind::Missing: return State::Unavailable;
        case Failure::Kind::Refused: return State::Refused;
        default: return State::Failed;
    }
}

}  // namespace

// `mutex` guards the worker's request flags, the session fields, `status` and
// `options.preferred_trigger`. The other options and the handlers are set before the worker starts
// and are read without the lock.
struct GlobalShortcutsClient::Impl {
    GlobalShortcutsOptions options;
    EventHandler on_event;
    StatusHandler on_status;

    mutable std::mutex mutex;
    // The `_any` variant is needed for the wait that also ends on a stop token.
    std::condition_variable_any wake;
    // Requests to the worker.
    bool portal_back = false;
    // Kept apart from `portal_back` so that a restart during a long `set_up` leaves both marks,
    // and the worker ends the old session before it starts a new one.
    bool portal_gone = false;
    bool rebind = false;
    // The session, and the shortcut's state within it.
    std::string session_path;
    // True between a Press that was sent and its Release; stays false in toggle mode.
    bool active = false;
    // Set once a deactivation has ended a press in this session. From then on a repeated
    // activation is no longer taken as proof that the desktop reports no releases.
    bool release_seen = false;
    GlobalShortcutsStatus status;
    // Worker thread only: the subscription to the current session's end, and whether this
    // connection registered with the portal's current owner (once per connection and owner).
    unsigned closed_watch = 0;
    bool app_registered = false;

    StoppableLoop worker;

    // Publishes a status, once per change. The caller's `toggle_only` is overwritten: it carries
    // over from the current status while the new state is Bound and is cleared otherwise, so
    // callers simply pass false.
    void report(GlobalShortcutsStatus s) {
        {
            std::lock_guard lock(mutex);
            s.toggle_only = status.toggle_only && s.state == State::Bound;
            if (s == status) return;
            status = s;
        }
        // Called without the lock, so the handler may call `status()`, which takes the same mutex.
        if (on_status) on_status(s);
    }

    void run(const std::stop_token& stop);
    void set_up(Bus& bus, const std::stop_token& stop, bool force_bind);
    // Forgets the session; a shortcut held down is released.
    void end_session(const std::string& why, State state);

    void on_activated(GVariant* parameters);
    void on_deactivated(GVariant* parameters);
    void on_changed(GVariant* parameters);
};

void GlobalShortcutsClient::Impl::end_session(const std::string& why, State state) {
    bool release = false;
    {
        // The path is cleared in the same locked step that reads `active`, so a late deactivation
        // no longer matches and cannot send a second Release.
        std::lock_guard lock(mutex);
        release = active && !status.toggle_only;
        active = false;
        session_path.clear();
    }
    if (release && on_event) on_event(ShortcutEvent::Release);
    report({state, {}, false, why});
}

// Without releases, three activations give Press, Release, Toggle: the second one switches to
// toggle mode. Where a release was seen earlier in the session, a second activation during a press
// gives no event.
void GlobalShortcutsClient::Impl::on_activated(GVariant* parameters) {
    if (!of_type(parameters, kEdgeSignature, "Activated")) return;
    const char* session = nullptr;
    const char* id = nullptr;
    // The session and id point into `parameters` and are not freed; the null places skip the
    // timestamp and the options.
    g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
    std::optional<ShortcutEvent> event;
    std::optional<GlobalShortcutsStatus> changed;
    {
        std::lock_guard lock(mutex);
        if (session_path.empty() || session_path != session || options.shortcut_id != id) return;
        if (status.toggle_only) {
            event = ShortcutEvent::Toggle;
        } else if (!active) {
            active = true;
            event = ShortcutEvent::Press;
        } else if (!release_seen) {
            // A second activation without a deactivation between: this desktop reports none.
            // The second one ends what the first began; from now on every activation is a tap.
            active = false;
            // Set directly instead of through `report`, which would overwrite the new flag with
            // the old one.
            status.toggle_only = true;
            changed = status;
            event = ShortcutEvent::Release;
        }
    }
    if (event && on_event) on_event(*event);
    if (changed) {
        log::line("[voxtera] The desktop reports no release of the global shortcut; the hotkey now toggles");
        if (on_status) on_status(*changed);
    }
}

void GlobalShortcutsClient::Impl::on_deactivated(GVariant* parameters) {
    if (!of_type(parameters, kEdgeSignature, "Deactivated")) return;
    const char* session = nullptr;
    const char* id = nullptr;
    g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
    {
        std::lock_guard lock(mutex);
        if (session_path.empty() || session_path != session || options.shortcut_id != id) return;
        // Drops a deactivation that has no open press, so that a Release always answers a Press.
        if (status.toggle_only || !active) return;
        active = false;
        release_seen = true;
    }
    if (on_event) on_event(ShortcutEvent::Release);
}

void GlobalShortcutsClient::Impl::on_changed(GVariant* parameters) {
    if (!of_type(parameters, "(oa(sa{sv}))", "ShortcutsChanged")) return;
    const char* session = nullptr;
    GVariant* shortcuts = nullptr;
    g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &shortcuts);
    // `@a(sa{sv})` returned a new reference, which this releases.
    Variant owned(shortcuts);
    GlobalShortcutsStatus now;
    {
        std::lock_guard lock(mutex);
        if (session_path.empty() || session_path != session) return;
        const auto trigger = trigger_in(shortcuts, options.shortcut_id);
        // A list that does not name our shortcut changes nothing. Nor does a change that arrives
        // while setup is still starting or after the session has ended, so it cannot hide those
        // states. Otherwise an empty trigger gives Unbound and, say, "Ctrl+F9" gives Bound with
        // that text.
        if (!trigger || (status.state != State::Bound && status.state != State::Unbound)) return;
        now = status;
        now.state = trigger->empty() ? State::Unbound : State::Bound;
        now.trigger = *trigger;
        now.detail = trigger->empty() ? "the desktop took the key off the shortcut" : "the desktop changed the binding";
    }
    // Outside the block above because `report` locks the same non-recursive mutex.
    report(now);
}

// Runs on the worker and blocks on the portal's answers. The order matters: register the
// application, note the expected session path, create the session, watch for its end, then look
// for a binding or ask for one. A stop returns without reporting; other failures of registering,
// creating or binding go through `end_session`.
void GlobalShortcutsClient::Impl::set_up(Bus& bus, const std::stop_token& stop, bool force_bind) {
    report({State::Starting, {}, false, "setting up the global shortcut"});
    if (!options.app_id.empty() && !app_registered) {
        // Before any other call on this connection: the portal then knows who we are.
        if (auto registered = bus.register_app(options.app_id, "[voxtera]", options.call_limit, stop); !registered) {
            if (registered.error().kind != Failure::Kind::Stopped) end_session(registered.error().text, State::Failed);
            return;
        }
        // Set only on success, so the next setup tries again after a failure.
        app_registered = true;
    }

    // For the id "talk" the token is "voxtera_talk", the same at every setup. That is why `run`
    // closes the previous session before a rebind.
    const std::string session_token = "voxtera_" + options.shortcut_id;
    std::optional<std::string> preferred;
    {
        std::lock_guard lock(mutex);
        // Copied under the lock because `rebind` may replace it from another thread at any moment.
        preferred = options.preferred_trigger;
        // Known before the session exists, so that no early signal is missed.
        session_path = bus.session_path(session_token);
        active = false;
        // Whether the desktop reports releases is learned anew in each session.
        release_seen = false;
        status.toggle_only = false;
    }
    GVariantBuilder offered;
    g_variant_builder_init(&offered, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&offered, "{sv}", "shortcuts",
                          shortcut_list(options.shortcut_id, options.description, preferred));
    auto created = bus.create_session(kShortcuts, session_token, options.call_limit, options.response_limit, stop,
                                      g_variant_builder_end(&offered));
    if (!created) {
        if (created.error().kind == Failure::Kind::Stopped) return;
        end_session(created.error().text, state_of(created.error().kind));
        return;
    }
    const std::string session = *created;
    {
        std::lock_guard lock(mutex);
        // The path the portal returned takes the place of the predicted one, since signals are
        // matched against it.
        session_path = session;
    }
    // The watch is tied to one session's path, so the previous session's watch is dropped first.
    if (closed_watch != 0) bus.unsubscribe(closed_watch);
    closed_watch =
        bus.subscribe("org.freedesktop.portal.Session", "Closed", session.c_str(), [this, session](GVariant*) {
            bool ours = false;
            {
                std::lock_guard lock(mutex);
                // False when the session was already ended or closed by us, so its late signal
                // does not report a failure. When true, the client stays in Failed until a rebind
                // or the portal's return.
                ours = session_path == session;
            }
            if (ours) end_session("the desktop closed the global-shortcuts session", State::Failed);
        });

    // A desktop that keeps bindings across sessions lists ours already: binding again would ask
    // the user again. One that binds per session lists nothing, and is asked once here.
    std::optional<std::string> trigger;
    // Skipped for a rebind: the existing binding would be found and the new preferred trigger
    // never offered.
    if (!force_bind) {
        auto listed = bus.request(
            kShortcuts, "ListShortcuts",
            [&](const std::string& token) { return g_variant_new("(o@a{sv})", session.c_str(), options_with(token)); },
            options.call_limit, options.response_limit, stop);
        // Any other failure to list is not final; the code goes on to bind.
        if (!listed && listed.error().kind == Failure::Kind::Stopped) return;
        if (listed) {
            GVariant* shortcuts = nullptr;
            if (g_variant_lookup(listed->results.get(), "shortcuts", "@a(sa{sv})", &shortcuts)) {
                Variant owned(shortcuts);
                trigger = trigger_in(shortcuts, options.shortcut_id);
                // A shortcut listed without a key counts as not bound yet, so it is requested
                // below.
                if (trigger && trigger->empty()) trigger.reset();
            }
        }
    }
    if (!trigger) {
        // Uses the consent limit because the user may have to answer a dialog.
        auto bound = bus.request(
            kShortcuts, "BindShortcuts",
            [&](const std::string& token) {
                return g_variant_new("(o@a(sa{sv})s@a{sv})", session.c_str(),
                                     shortcut_list(options.shortcut_id, options.description, preferred), "",
                                     options_with(token));
            },
            options.call_limit, options.consent_limit, stop);
        if (!bound) {
            if (bound.error().kind == Failure::Kind::Stopped) return;
            end_session(bound.error().text, state_of(bound.error().kind));
            return;
        }
        GVariant* shortcuts = nullptr;
        if (g_variant_lookup(bound->results.get(), "shortcuts", "@a(sa{sv})", &shortcuts)) {
            Variant owned(shortcuts);
            trigger = trigger_in(shortcuts, options.shortcut_id);
        }
    }
    // The session stays open in this state, so a later ShortcutsChanged signal can still move the
    // shortcut to Bound.
    if (!trigger || trigger->empty()) {
        report(
            {State::Unbound,
             {},
             false,
             trigger ? "the desktop put no key on the shortcut" : "the desktop's answer does not list the shortcut"});
        return;
    }
    report({State::Bound, *trigger, false, "bound"});
}

// The worker thread's body. The connection lives as long as this function, across all sessions.
void GlobalShortcutsClient::Impl::run(const std::stop_token& stop) {
    auto opened = Bus::open(options.bus_address, kGlobalShortcutsBusLoopName);
    if (!opened) {
        report({State::Unavailable, {}, false, opened.error().text});
        return;
    }
    Bus& bus = **opened;
    // The callback only sets a flag and wakes the worker, which keeps the blocking setup off the
    // thread that delivers signals. Watching starts before the first setup, so a change during it
    // is not lost.
    bus.watch_portal([this](bool present) {
        {
            std::lock_guard lock(mutex);
            (present ? portal_back : portal_gone) = true;
        }
        wake.notify_all();
    });
    // Subscribed once for the connection, not per session; the handlers sort out foreign sessions
    // by path.
    bus.subscribe(kShortcuts, "Activated", kPortalPath, [this](GVariant* p) { on_activated(p); });
    bus.subscribe(kShortcuts, "Deactivated", kPortalPath, [this](GVariant* p) { on_deactivated(p); });
    bus.subscribe(kShortcuts, "ShortcutsChanged", kPortalPath, [this](GVariant* p) { on_changed(p); });

    bool set_up_now = true;
    bool force_bind = false;
    while (!stop.stop_requested()) {
        if (set_up_now) {
            set_up(bus, stop, force_bind);
            set_up_now = false;
            force_bind = false;
        }
        bool gone = false;
        bool back = false;
        bool again = false;
        std::string closing;
        {
            std::unique_lock lock(mutex);
            // Flags raised during `set_up` satisfy the condition at once. They are taken and reset
            // under the same lock, so a later request causes another pass, while two rebinds
            // before waking merge into one with the latest trigger.
            wake.wait(lock, stop, [&] { return portal_back || portal_gone || rebind; });
            gone = std::exchange(portal_gone, false);
            back = std::exchange(portal_back, false);
            again = std::exchange(rebind, false);
            if (again) closing = session_path;
        }
        if (stop.stop_requested()) break;
        // Handled before `back`, so that after a quick restart the old session ends first. When
        // the portal is only gone, nothing is set up until it returns.
        if (gone) end_session("the portal left the session bus", State::Unavailable);
        if (back) {
            // The registration belonged to the portal's previous owner.
            app_registered = false;
            log::line("[voxtera] The desktop portal is back; setting the global shortcut up again");
            set_up_now = true;
        }
        if (again) {
            if (!closing.empty()) {
                {
                    // Cleared before the Close call, so that a Closed signal for this session is
                    // not taken for the desktop ending it.
                    std::lock_guard lock(mutex);
                    session_path.clear();
                    active = false;
                }
                (void)bus.call("org.freedesktop.portal.Session", "Close", nullptr, nullptr, options.call_limit, stop,
                               closing.c_str());
            }
            set_up_now = true;
            force_bind = true;
        }
    }
}

GlobalShortcutsClient::GlobalShortcutsClient(GlobalShortcutsOptions options, EventHandler on_event,
                                             StatusHandler on_status)
    : impl_(std::make_shared<Impl>()) {
    // Filled in before the worker starts, as its thread reads these fields at once.
    impl_->options = std::move(options);
    impl_->on_event = std::move(on_event);
    impl_->on_status = std::move(on_status);
    impl_->worker =
        StoppableLoop(kGlobalShortcutsLoopName, [impl = impl_.get()](std::stop_token stop) { impl->run(stop); });
}

// The worker holds a plain pointer to the Impl, so the destructor waits without limit for its
// thread to end before `impl_` is released.
GlobalShortcutsClient::~GlobalShortcutsClient() {
    impl_->worker.request_stop();
    impl_->wake.notify_all();
    (void)impl_->worker.stop(std::chrono::milliseconds::max());
}

// Returns at once; the worker does the work and the outcome arrives through the status handler.
// With nullopt the next request names no preferred trigger.
void GlobalShortcutsClient::rebind(std::optional<std::string> preferred_trigger) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->options.preferred_trigger = std::move(preferred_trigger);
        impl_->rebind = true;
    }
    impl_->wake.notify_all();
}

GlobalShortcutsStatus GlobalShortcutsClient::status() const {
    // The lock covers the copy that is returned, so the fields belong to one and the same status.
    std::lock_guard lock(impl_->mutex);
    return impl_->status;
}

}  // namespace voxtera::portal
