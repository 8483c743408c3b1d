/*
 * Chooses how text is pasted and how the hotkey arrives in this desktop session, and switches both
 * while the app runs. The constructor picks the first routes from the known capabilities; later,
 * follow_portal posts each portal offer to the main thread, where apply updates the capabilities
 * and apply_routes swaps the paste backend, the portal hotkey and the shared DesktopState. attach
 * links this to the app: before it, offers are dropped and no portal hotkey is made.
 */
#include <shell/desktop_routes.hpp>

#include <voxtera/config.hpp>
#include <voxtera/log.hpp>
#include <voxtera/paste.hpp>

namespace voxtera::desktop {

namespace {

using desktop_session::HotkeyRoute;
using desktop_session::PasteRoute;

// The desktop's own portal backends, whose restart ends a remote-desktop session; none known:
// every backend counts.
std::vector<std::string> backends_of(desktop_session::DesktopFamily family) {
    switch (family) {
        case desktop_session::DesktopFamily::Gnome: return {"org.freedesktop.impl.portal.desktop.gnome"};
        case desktop_session::DesktopFamily::Kde: return {"org.freedesktop.impl.portal.desktop.kde"};
        default: return {};
    }
}

}  // namespace

// The paste route is set up at once, but the hotkey route has to wait for attach, because a
// PortalHotkey needs the app handle.
DesktopRoutes::DesktopRoutes(desktop_session::SessionKind kind, desktop_session::DesktopFamily family,
                             desktop_session::Capabilities caps, DesktopRoutesOptions options)
    : kind_(kind), family_(family), caps_(std::move(caps)), options_(std::move(options)) {
    // Reads the member caps_, since the parameter was moved from in the initialiser list.
    const desktop_session::Routes routes = desktop_session::choose_routes(kind_, caps_);
    state_ = std::make_shared<DesktopState>(kind_, family_, routes);
    log::write_line(desktop_session::routes_log_line(kind_, routes));
    if (!caps_.portal_error.empty()) {
        log::line("[voxtera] Desktop portals not asked: {}{}", caps_.portal_error,
                  caps_.portal_pending ? " (waiting for the portal in the background)" : "");
    }
    // A route still pending opens no session yet; apply_routes does so once an offer settles it.
    if (routes.paste.kind == PasteRoute::PortalKeys && !routes.paste.pending) open_remote_desktop();
    std::shared_ptr<paste::Backend> keys;
    if (auto session = state_->remote_desktop()) {
        keys = std::make_shared<portal::PortalKeysBackend>(nullptr, session);
    }
    paste::set_process_routes(routes, std::move(keys));
}

DesktopRoutes::~DesktopRoutes() {
    // Nothing is announced any more; the handle, made after this object, is gone already.
    state_->on_change(nullptr);
    portal_hotkey_.reset();
}

void DesktopRoutes::open_remote_desktop() {
    // Opened now, not at the first paste: the desktop's consent dialog must not stall a
    // dictation. The consent is remembered beside the settings.
    portal::RemoteDesktopOptions o = options_.remote_desktop;
    // The app-wide id, token file and bus address replace whatever the remote-desktop options
    // carried.
    o.app_id = options_.app_id;
    o.token_file = options_.token_file;
    o.bus_address = options_.bus_address;
    o.backend_names = backends_of(family_);
    // The state owns the session and the session owns this callback, so a shared pointer here
    // would form a cycle and neither would ever be freed.
    std::weak_ptr<DesktopState> state = state_;
    state_->set_remote_desktop(std::make_shared<portal::RemoteDesktopSession>(
        std::move(o), [state](const portal::RemoteDesktopStatus& status) {
            // Starting is left out of the log only; the listener is still told of it below.
            if (status.state != portal::RemoteDesktopStatus::State::Starting) {
                log::line("[paste] Remote-desktop portal session: {}{}", status.detail,
                          status.remembered ? " (consent remembered)" : "");
            }
            if (auto s = state.lock()) s->changed();
        }));
}

// Without a session there is no consent to wait for, so the answer is false.
bool DesktopRoutes::consent_pending() const {
    auto session = state_->remote_desktop();
    return session && session->status().state == portal::RemoteDesktopStatus::State::Starting;
}

// Only stores the callback. The listener set in attach runs it, on the first change that finds no
// consent pending.
void DesktopRoutes::hold_reveal(std::function<void()> reveal) { reveal_ = std::move(reveal); }

// Keeps a pointer to the handle, not a copy, and the listener refers to it too.
void DesktopRoutes::attach(AppHandle& app) {
    app_ = &app;
    std::weak_ptr<DesktopState> state = state_;
    state_->on_change([this, &app, state] {
        // changed() calls the listener on whichever thread made the change, so the event and the
        // reveal are posted to the main thread.
        app.main().post([this, &app, state] {
            // A posted task that runs after the state is gone does nothing.
            auto s = state.lock();
            if (!s) return;
            app.events().emit("desktop-state", to_json(s->view()));
            // The member is emptied before the call, so the reveal runs once even if it sets off
            // another change.
            if (reveal_ && !consent_pending()) std::exchange(reveal_, nullptr)();
        });
    });
    // Makes up for the constructor, which could not create the portal hotkey without a handle.
    sync_portal_hotkey(state_->routes().hotkey.kind == HotkeyRoute::Portal);
}

// Creates or drops the portal client to match the wanted route. If it already matches, the
// function returns early and the hotkey is not registered again.
void DesktopRoutes::sync_portal_hotkey(bool wanted) {
    if (app_ == nullptr) return;
    AppHandle& handle = *app_;
    if (wanted && !portal_hotkey_) {
        portal::GlobalShortcutsOptions o = options_.global_shortcuts;
        o.app_id = options_.app_id;
        o.bus_address = options_.bus_address;
        if (o.description.empty()) o.description = "Ditar com o Voxtera";
        portal_hotkey_ = std::make_unique<PortalHotkey>(handle, std::move(o), nullptr);
        handle.set_portal_hotkey(portal_hotkey_.get());
    } else if (!wanted && portal_hotkey_) {
        // The handle must let go of the raw pointer before reset() destroys the object it points
        // to.
        handle.set_portal_hotkey(nullptr);
        portal_hotkey_.reset();
    } else {
        return;
    }
    // The hotkey on its new route, with the settings as they are now.
    if (auto synced = sync_hotkey(handle, *handle.state().hotkey_runtime, config::load_config()); !synced) {
        log::line("[voxtera] Hotkey on the new route: {}", synced.error());
    }
}

// Any offer, even an error, is an answer, so the pending mark goes. An absent portal counts as 0
// for both interfaces, whatever the offer's own fields say, and choose_routes then decides without
// them.
void DesktopRoutes::apply(const portal::PortalOffer& offer) {
    caps_.portal_pending = false;
    caps_.portal_error = offer.error;
    caps_.portal_global_shortcuts = offer.present ? offer.global_shortcuts : 0;
    caps_.portal_remote_desktop = offer.present ? offer.remote_desktop : 0;
    apply_routes(desktop_session::choose_routes(kind_, caps_));
}

void DesktopRoutes::apply_routes(const desktop_session::Routes& routes) {
    const desktop_session::Routes before = state_->routes();
    // A repeated offer that leads to the same routes stops here, so the session, the backend and
    // the hotkey stay as they are.
    if (routes == before) return;
    log::write_line(desktop_session::routes_log_line(kind_, routes));
    const bool portal_keys = routes.paste.kind == PasteRoute::PortalKeys && !routes.paste.pending;
    if (!portal_keys) {
        // Dropping the session here also makes the backend below null, so pasting is no longer
        // given a portal session.
        state_->set_remote_desktop(nullptr);
    } else if (!state_->remote_desktop()) {
        // Opened only when there is none. A session that exists is kept across a change that
        // concerns just the hotkey, which avoids asking for consent again.
        open_remote_desktop();
    }
    std::shared_ptr<paste::Backend> keys;
    if (auto session = state_->remote_desktop()) keys = std::make_shared<portal::PortalKeysBackend>(nullptr, session);
    paste::set_process_routes(routes, std::move(keys));
    // The shortcut portal's client goes (or comes) first: what it said is forgotten with the
    // route, never told after it.
    sync_portal_hotkey(routes.hotkey.kind == HotkeyRoute::Portal);
    // When the hotkey leaves the portal, set_routes also clears the notice and the confirmation,
    // including anything the closing client reported a moment ago.
    state_->set_routes(routes);
}

// Returns nothing outside Wayland, where no portal is followed.
std::optional<StoppableLoop> DesktopRoutes::follow_portal() {
    if (kind_ != desktop_session::SessionKind::Wayland) return std::nullopt;
    portal::PresenceOptions o;
    o.bus_address = options_.bus_address;
    // Read here, before the loop starts, because apply later changes caps_ on the main thread.
    o.start_first = caps_.portal_pending;
    return StoppableLoop("desktop portal", [this, o](std::stop_token stop) {
        portal::follow_portal(o, stop, [this](const portal::PortalOffer& offer) {
            // Until attach has run there is no main thread to post to, so the offer is dropped.
            if (app_ == nullptr) return;
            // The offer is copied into the task, and apply runs on the main thread, where the
            // hotkey and the routes are changed.
            app_->main().post([this, offer] { apply(offer); });
        });
    });
}

}  // namespace voxtera::desktop
