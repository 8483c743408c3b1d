/*
 * Keeps what is known about pasting and the hotkey on this desktop and turns it into what the
 * pages show. Each setter stores its fact under mutex_, releases it and calls changed(), whose
 * listener can then read everything back through view() and to_json. Two functions choose the
 * Portuguese texts from the session's status: one for a lasting condition, one for a single
 * dictation that was not pasted.
 */
#include <shell/desktop_state.hpp>

namespace voxtera::desktop {

namespace {

using RState = portal::RemoteDesktopStatus::State;
using desktop_session::HotkeyRoute;
using desktop_session::PasteRoute;

// note_failure recognises a paste failure by this exact beginning, including the final space, so
// the text must stay in step with whatever writes those failures.
constexpr std::string_view kPasteFailed = "Paste failed: ";

}  // namespace

// Optional values that are not set are left out of the object instead of being sent as null.
nlohmann::json to_json(const DesktopView& view) {
    nlohmann::json j = nlohmann::json::object();
    j["desktopNotices"] = view.notices;
    if (view.hotkey_hint) j["hotkeyHint"] = *view.hotkey_hint;
    if (view.consent) j["desktopConsent"] = *view.consent;
    j["holdWorks"] = view.hold_works;
    // The raw failure and its explanation are sent together or not at all.
    if (view.paste_failure && view.paste_failure_notice) {
        j["pasteFailure"] = *view.paste_failure;
        j["pasteFailureNotice"] = *view.paste_failure_notice;
    }
    return j;
}

std::string_view desktop_consent_name(RState state) {
    switch (state) {
        case RState::Starting: return "asking";
        case RState::Ready: return "given";
        case RState::Refused: return "refused";
        case RState::Expired: return "expired";
        case RState::Unavailable: return "unavailable";
        // Leaves the switch so that Failed, and any value outside the enum, ends at the same final
        // return.
        case RState::Failed: break;
    }
    return "failed";
}

// Returns nothing while the desktop is still asking and once consent is given; the other states
// each mean dictated text will not be pasted, and the notice says where to find it.
std::optional<std::string> remote_desktop_notice(const portal::RemoteDesktopStatus& status) {
    switch (status.state) {
        case RState::Starting:
        case RState::Ready: return std::nullopt;
        case RState::Refused:
            return "Você não permitiu que o Voxtera envie o atalho de colar (Ctrl+V) nesta área de trabalho, então o "
                   "texto ditado não é colado: ele fica na área de transferência e em Últimas transcrições, na "
                   "página inicial. Cole-o você mesmo com Ctrl+V, ou toque em “Pedir permissão de novo”.";
        case RState::Expired:
            return "O pedido da área de trabalho para o Voxtera colar (enviar Ctrl+V) expirou sem resposta, então o "
                   "texto ditado não é colado: ele fica na área de transferência e em Últimas transcrições, na "
                   "página inicial. Toque em “Pedir permissão de novo” e responda ao pedido.";
        case RState::Unavailable:
            return "O serviço de controle remoto desta área de trabalho não está disponível; até ele voltar, o texto "
                   "ditado não é colado: ele fica na área de transferência e em Últimas transcrições, na página "
                   "inicial. Cole-o você mesmo com Ctrl+V.";
        case RState::Failed: break;
    }
    return "O serviço de controle remoto desta área de trabalho não respondeu, então o texto ditado não é colado: ele "
           "fica na área de transferência e em Últimas transcrições, na página inicial. Cole-o você mesmo com Ctrl+V, "
           "ou toque em “Pedir permissão de novo”.";
}

// Builds one message from a cause (why) and a next step (then). While the route is pending the
// status is ignored, as the service has not started yet. Each branch has to fill both strings,
// otherwise the sentence comes out with a gap.
std::string paste_failure_notice(bool pending, const portal::RemoteDesktopStatus& status) {
    std::string why;
    std::string then;
    if (pending) {
        why = "o serviço da área de trabalho que cola o texto ainda estava iniciando";
        then = "Os próximos ditados são colados assim que ele responder.";
    } else {
        switch (status.state) {
            case RState::Starting:
                why = "o Voxtera ainda espera a permissão da área de trabalho para colar";
                then = "Se a área de trabalho mostrar um pedido de controle remoto, responda a ele.";
                break;
            case RState::Ready:
                why = "a área de trabalho não aceitou o Ctrl+V do Voxtera";
                then = "Se acontecer de novo, toque em “Pedir permissão de novo”.";
                break;
            case RState::Refused:
                why = "você não permitiu que o Voxtera cole nesta área de trabalho";
                then = "Para permitir, toque em “Pedir permissão de novo”.";
                break;
            case RState::Expired:
                why = "o pedido de permissão para colar expirou sem resposta";
                then = "Toque em “Pedir permissão de novo” e responda ao pedido da área de trabalho.";
                break;
            case RState::Unavailable:
                why = "o serviço de controle remoto da área de trabalho não está disponível";
                then = "Os próximos ditados são colados quando ele voltar.";
                break;
            case RState::Failed:
                why = "o serviço de controle remoto da área de trabalho não respondeu";
                then = "Toque em “Pedir permissão de novo” para tentar outra vez.";
                break;
        }
    }
    // The cause lands in the middle of a sentence, so it starts in lower case and has no full
    // stop; the next step follows as a sentence of its own. For Refused, the text names the denied
    // permission, then where the text is, then the button to press.
    return "O texto ditado não foi colado: " + why +
           ". Ele está na área de transferência e em “Últimas transcrições”: cole-o com Ctrl+V. " + then;
}

// The default is an X11 session with no portal capabilities.
DesktopState::DesktopState()
    : DesktopState(desktop_session::SessionKind::X11, desktop_session::DesktopFamily::Other,
                   desktop_session::choose_routes(desktop_session::SessionKind::X11, {})) {}

DesktopState::DesktopState(desktop_session::SessionKind kind, desktop_session::DesktopFamily family,
                           desktop_session::Routes routes)
    : kind_(kind), family_(family), routes_(std::move(routes)) {}

// Returns a copy, so the caller can use it after the lock is released.
desktop_session::Routes DesktopState::routes() const {
    std::lock_guard lock(mutex_);
    return routes_;
}

// The stored routes, except that a portal hotkey not yet confirmed is reported as a compositor
// binding. Once set_portal_hotkey reports confirmation, the portal route is returned as stored.
desktop_session::Routes DesktopState::effective_routes() const {
    std::lock_guard lock(mutex_);
    desktop_session::Routes r = routes_;
    if (r.hotkey.kind == HotkeyRoute::Portal && !hotkey_confirmed_) {
        r.hotkey = {HotkeyRoute::CompositorBinding,
                    "the shortcut portal has not confirmed the binding; a desktop shortcut runs voxtera_hotkey", true};
    }
    return r;
}

void DesktopState::set_routes(const desktop_session::Routes& routes) {
    {
        std::lock_guard lock(mutex_);
        // Equal routes cause no notification, so the pages are not sent the same state again.
        if (routes_ == routes) return;
        // What the portal said holds only for its own route. A toggle-only mark left behind would
        // keep view() reporting that holding does not work on the new route.
        if (routes.hotkey.kind != HotkeyRoute::Portal) {
            hotkey_notice_.reset();
            hotkey_confirmed_ = hotkey_toggle_only_ = false;
        }
        routes_ = routes;
    }
    // The block above ends first because changed() takes mutex_ itself. The other setters are
    // built the same way.
    changed();
}

std::shared_ptr<portal::RemoteDesktopSession> DesktopState::remote_desktop() const {
    std::lock_guard lock(mutex_);
    return remote_desktop_;
}

// Passing null drops the session; passing the same pointer again does nothing.
void DesktopState::set_remote_desktop(std::shared_ptr<portal::RemoteDesktopSession> session) {
    {
        std::lock_guard lock(mutex_);
        if (remote_desktop_ == session) return;
        remote_desktop_ = std::move(session);
    }
    changed();
}

// An empty notice removes the previous one. confirmed lets effective_routes report the portal, and
// toggle_only makes view() say that holding the key does not work.
void DesktopState::set_portal_hotkey(std::optional<std::string> notice, bool confirmed, bool toggle_only) {
    {
        std::lock_guard lock(mutex_);
        if (hotkey_notice_ == notice && hotkey_confirmed_ == confirmed && hotkey_toggle_only_ == toggle_only) return;
        hotkey_notice_ = std::move(notice);
        hotkey_confirmed_ = confirmed;
        hotkey_toggle_only_ = toggle_only;
    }
    changed();
}

// Ignores failures that are not about pasting, and paste failures on routes other than the
// portal's, since the explanations speak of the portal's permission.
void DesktopState::note_failure(const std::string& failure) {
    {
        std::lock_guard lock(mutex_);
        if (!failure.starts_with(kPasteFailed) || routes_.paste.kind != PasteRoute::PortalKeys) return;
        const portal::RemoteDesktopStatus status =
            remote_desktop_ ? remote_desktop_->status() : portal::RemoteDesktopStatus{RState::Unavailable, false, ""};
        paste_failure_ = failure;
        paste_failure_notice_ = paste_failure_notice(routes_.paste.pending || !remote_desktop_, status);
    }
    changed();
}

DesktopView DesktopState::view() const {
    // Called before the lock is taken, because effective_routes() locks mutex_ itself.
    const desktop_session::Routes effective = effective_routes();
    std::lock_guard lock(mutex_);
    DesktopView v;
    // The portal's own notice says what became of the shortcut and what to do instead.
    desktop_session::Routes told = effective;
    // Notices use the real route and the hint uses the effective one. For a portal hotkey awaiting
    // confirmation, the notices are given the portal route while the hint below is worked out for
    // a compositor binding.
    if (routes_.hotkey.kind == HotkeyRoute::Portal) told.hotkey = routes_.hotkey;
    v.notices = desktop_session::user_notices(kind_, told, family_);
    // consent stays empty on any other paste route, and to_json then leaves it out.
    if (remote_desktop_ && routes_.paste.kind == PasteRoute::PortalKeys) {
        const portal::RemoteDesktopStatus status = remote_desktop_->status();
        if (auto text = remote_desktop_notice(status)) v.notices.push_back(*text);
        v.consent = std::string(desktop_consent_name(status.state));
    }
    if (hotkey_notice_) v.notices.push_back(*hotkey_notice_);
    v.hotkey_hint = desktop_session::hotkey_hint(kind_, effective, family_);
    // Both must agree: the route has to support holding, and the portal must not have limited the
    // hotkey to toggling.
    v.hold_works = desktop_session::hold_works(kind_, effective, family_) && !hotkey_toggle_only_;
    v.paste_failure = paste_failure_;
    v.paste_failure_notice = paste_failure_notice_;
    return v;
}

// There is one listener; a new one replaces it and nullptr removes it.
void DesktopState::on_change(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

// Copies the listener under the lock and calls it after release, so it may call view() or a
// setter. A call already under way can therefore still finish after on_change has replaced the
// listener.
void DesktopState::changed() const {
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        listener = listener_;
    }
    if (listener) listener();
}

}  // namespace voxtera::desktop
