/*
 * Keeps a global hotkey bound through the desktop portal and turns its events into engine
 * commands. sync stores the wanted hotkey in Shared, then creates the client on the first call or
 * rebinds it when the hotkey changed. Status reports go to Shared::on_status, which publishes the
 * result to the desktop service, posts the runtime flag to the main loop and passes on a user
 * notice. Shortcut events are posted to the main loop too, where handle_portal_shortcut maps them
 * by the configured mode. Shared is written by sync and read by the status callback, hence its
 * mutex.
 */
#include <shell/portal_hotkey.hpp>

#include <shell/engine.hpp>
#include <shell/hotkeys.hpp>

#include <voxtera/log.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

namespace voxtera::desktop {

namespace {

using portal::GlobalShortcutsStatus;
using portal::ShortcutEvent;
using State = GlobalShortcutsStatus::State;

void send_or_log(AppState& state, EngineCommand command) {
    auto sent = send_engine_command(state, std::move(command));
    // A shortcut event has no caller to return an error to, so a failed send ends in the log.
    if (!sent) log::line("[voxtera] {}", sent.error());
}

// The keys of a binding's text, without case, modifiers under one name each.
std::set<std::string> keys_of(const std::string& text) {
    // A set makes order and repeats irrelevant: "Control + Super+Return" and "logo+ctrl+enter"
    // both become {ctrl, enter, logo}.
    std::set<std::string> keys;
    std::string part;
    // Finishes the key collected so far. All whitespace goes, inside names too, so "Page Up" ends
    // as "pageup"; a blank part adds nothing.
    auto take = [&] {
        std::string k;
        for (char c : part) {
            // The cast matters: text may hold UTF-8 bytes, and a negative char passed to isspace
            // or tolower is undefined behaviour.
            if (!std::isspace(static_cast<unsigned char>(c)))
                k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        part.clear();
        if (k.empty()) return;
        if (k == "control") k = "ctrl";
        if (k == "super" || k == "meta" || k == "win" || k == "windows") k = "logo";
        if (k == "return") k = "enter";
        if (k == "escape") k = "esc";
        if (k == "prior" || k == "page_up") k = "pageup";
        if (k == "next" || k == "page_down") k = "pagedown";
        keys.insert(k);
    };
    for (char c : text) {
        if (c == '+') {
            take();
        } else {
            part += c;
        }
    }
    // The last key has no '+' after it, so the loop leaves it in part.
    take();
    return keys;
}

}  // namespace

// Compares the keys, not the spelling. An asked text without keys never matches, so two empty
// texts do not count as the same binding.
bool same_binding(const std::string& asked, const std::string& described) {
    const auto a = keys_of(asked);
    return !a.empty() && a == keys_of(described);
}

// Expects to run on the main loop, where the client callback made in sync posts it.
void handle_portal_shortcut(const AppHandle& app, ShortcutEvent event) {
    AppState& state = app.state();
    if (state.hotkeys_paused->load()) return;
    // Works on a copy, so the runtime config is not held while the command is sent.
    const RuntimeHotkeyConfig runtime = state.hotkey_runtime->copy();
    const HotkeyEdge edge = event == ShortcutEvent::Toggle  ? HotkeyEdge::Tap
                            : event == ShortcutEvent::Press ? HotkeyEdge::Press
                                                            : HotkeyEdge::Release;
    // Some combinations of edge and mode may give no command; then nothing is sent.
    if (const auto command = hotkey_command(edge, runtime.mode)) send_or_log(state, *command);
}

// Bound alone is not enough: without a trigger text the hotkey counts as unconfirmed, and
// has_global_shortcut stays false. on_status and sync both decide by this test.
bool confirmed(const GlobalShortcutsStatus& status) {
    return status.state == State::Bound && !status.trigger.empty();
}

// Returns the text to show the user, or nullopt when there is nothing to tell: still starting, or
// bound as asked with releases reported.
std::optional<std::string> portal_hotkey_notice(const std::string& hotkey,
                                                const std::optional<hotkey::PortalTrigger>& asked,
                                                const GlobalShortcutsStatus& status,
                                                desktop_session::DesktopFamily family) {
    const std::string instead = " Para ditar em qualquer janela, " + desktop_session::binding_advice(family);
    switch (status.state) {
        case State::Starting: return std::nullopt;
        case State::Refused:
            return "O atalho global do Voxtera não foi autorizado nesta área de trabalho (trocar o atalho nas "
                   "configurações pede de novo)." +
                   instead;
        case State::Unavailable:
            return "O serviço de atalhos globais desta área de trabalho não está disponível." + instead;
        case State::Failed:
            return "O serviço de atalhos globais desta área de trabalho não confirmou o atalho do Voxtera." + instead;
        case State::Unbound:
            return "Esta área de trabalho registrou o atalho do Voxtera sem nenhuma tecla (“" + hotkey +
                   "” não foi aceito ou já é de outro programa), então ele não funciona. Escolha uma tecla para o "
                   "Voxtera nas configurações de atalhos do sistema." +
                   instead;
        // Only a bound shortcut reaches the checks below, which look at which trigger the desktop
        // really gave.
        case State::Bound: break;
    }
    if (status.trigger.empty()) {
        return "Esta área de trabalho não aceitou “" + hotkey + "” como atalho global e não definiu outro." + instead;
    }
    // Two independent remarks may end up here: a different trigger, and taps only. With asked
    // "CTRL+D" marked exact and trigger "Ctrl+D" the first is skipped; if releases are reported as
    // well, text stays empty and the result is nullopt.
    std::string text;
    // A sided modifier was bound side-less: the other side works too.
    if (!asked || !asked->exact || !same_binding(asked->text, status.trigger)) {
        text = "Esta área de trabalho não aceita “" + hotkey + "” como atalho global; o atalho do Voxtera é “" +
               status.trigger + "”.";
    }
    if (status.toggle_only) {
        if (!text.empty()) text += " ";
        text += "Ela não informa quando o atalho é solto: toque em “" + status.trigger +
                "” uma vez para começar a ditar e outra vez para parar.";
    }
    if (text.empty()) return std::nullopt;
    return text;
}

// State that the client's status callback shares with PortalHotkey through a shared_ptr, so it
// stays valid as long as either holds it. The mutex covers hotkey, asked and last_notice; app and
// notify are set in the constructor, before a client exists, and are read without it.
struct PortalHotkey::Shared {
    const AppHandle* app = nullptr;
    Notify notify;
    std::mutex mutex;
    std::string hotkey;                          // display text of the configured hotkey
    std::optional<hotkey::PortalTrigger> asked;  // the trigger it was bound with
    // Text of the last notice passed on, kept to avoid repeating it; sync clears it when the
    // hotkey changes.
    std::string last_notice;

    // Takes a status in two locked sections, with the desktop service called between them and
    // notify posted after them, so neither runs under the mutex.
    void on_status(const GlobalShortcutsStatus& status) {
        std::optional<std::string> notice;
        {
            std::lock_guard lock(mutex);
            if (status.state == State::Bound) {
                log::line("[voxtera] Global hotkey `{}` bound through the desktop portal as `{}`{}", hotkey,
                          status.trigger, status.toggle_only ? " (taps toggle: the desktop reports no release)" : "");
            } else if (status.state == State::Unbound) {
                log::line(
                    "[voxtera] Global hotkey `{}` through the desktop portal: not bound ({}); a desktop "
                    "shortcut running `voxtera_hotkey toggle` works instead",
                    hotkey, status.detail);
            } else if (status.state != State::Starting) {
                log::line("[voxtera] Global hotkey `{}` through the desktop portal: {}", hotkey, status.detail);
            }
            // Built under the lock so that hotkey and asked belong to the same sync call.
            notice = portal_hotkey_notice(hotkey, asked, status, app->services().desktop->family());
        }
        // The posted tasks capture this plain pointer instead of Shared, so they need the app to
        // outlive them but not this object.
        const AppHandle* a = app;
        const bool is_confirmed = confirmed(status);
        const bool toggles = status.toggle_only;
        a->services().desktop->set_portal_hotkey(notice, is_confirmed, toggles);
        // Until the portal confirms the binding, the key-reading thread reads the hotkey.
        a->main().post([a, is_confirmed] {
            a->state().hotkey_runtime->with_lock(
                [&](RuntimeHotkeyConfig& runtime) { runtime.has_global_shortcut = is_confirmed; });
        });
        {
            std::lock_guard lock(mutex);
            // Repeated reports of the same problem notify once. A status without a notice leaves
            // last_notice alone, so the same text coming back later is not shown again either.
            if (!notice || *notice == last_notice) return;
            last_notice = *notice;
        }
        if (notify) {
            // Copied into the task, which may run after Shared is gone.
            Notify n = notify;
            a->main().post([n, text = *notice] { n(text); });
        }
    }
};

PortalHotkey::PortalHotkey(const AppHandle& app, portal::GlobalShortcutsOptions options, Notify notify)
    : app_(app), options_(std::move(options)), shared_(std::make_shared<Shared>()) {
    // Only the address is kept, so the app must outlive this object and its client.
    shared_->app = &app;
    shared_->notify = std::move(notify);
}

// The client goes first, while options_ and shared_ still exist.
PortalHotkey::~PortalHotkey() { client_.reset(); }

// Applies the configured hotkey and may be called again after each config change. A hotkey that
// does not parse returns its error before anything is touched, so the earlier binding stays in
// force.
expected<void, std::string> PortalHotkey::sync(Guarded<RuntimeHotkeyConfig>& runtime, const Config& config) {
    auto binding = hotkey::parse_hotkey_binding(config.hotkey);
    if (!binding) return unexpected(binding.error());
    // Every mode other than Toggle is treated as hold.
    const std::string mode =
        config::normalize_hotkey_mode(config.hotkey_mode == config::HotkeyMode::Toggle ? "toggle" : "hold");
    const std::optional<hotkey::PortalTrigger> asked = hotkey::portal_trigger(*binding);
    const std::string display = binding->display_string();

    bool changed = false;
    {
        std::lock_guard lock(shared_->mutex);
        // False on the first call, since there is no client to rebind yet. Asked is compared as
        // well as the display text, so a difference in either triggers a rebind.
        changed = client_ && (shared_->hotkey != display || shared_->asked != asked);
        // Stored before the client is created or rebound, so a status that arrives at once is
        // judged against the new hotkey.
        shared_->hotkey = display;
        shared_->asked = asked;
        // A new hotkey may fail with the same words as the old one, and the user should hear of it
        // again.
        if (changed) shared_->last_notice.clear();
    }
    if (!client_) {
        portal::GlobalShortcutsOptions o = options_;
        // Without a portal form of the hotkey, the preferred trigger stays as the constructor's
        // options had it.
        if (asked) o.preferred_trigger = asked->text;
        const AppHandle* app = &app_;
        std::shared_ptr<Shared> shared = shared_;
        // The event callback only posts, so engine commands are chosen on the main loop rather
        // than wherever the client calls back. The status callback holds Shared itself.
        client_ = std::make_unique<portal::GlobalShortcutsClient>(
            std::move(o), [app](ShortcutEvent e) { app->main().post([app, e] { handle_portal_shortcut(*app, e); }); },
            [shared](const GlobalShortcutsStatus& s) { shared->on_status(s); });
    } else if (changed) {
        client_->rebind(asked ? std::optional<std::string>(asked->text) : std::nullopt);
    }
    // Once the portal has confirmed the binding it reports the hotkey: the key-reading thread
    // stays idle (a new binding waits for its confirmation).
    runtime.set(RuntimeHotkeyConfig{mode, std::move(binding.value()), !changed && confirmed(client_->status())});
    return {};
}

// Picks the portal when the app has a PortalHotkey, otherwise the ordinary runtime sync; callers
// need not know which is in use.
expected<void, std::string> sync_hotkey(const AppHandle& app, Guarded<RuntimeHotkeyConfig>& runtime,
                                        const Config& config) {
    if (PortalHotkey* hotkey = app.portal_hotkey()) return hotkey->sync(runtime, config);
    return sync_hotkey_runtime(app, runtime, config);
}

portal::GlobalShortcutsStatus PortalHotkey::status() const {
    // Before the first successful sync there is no client, and a default status is returned.
    return client_ ? client_->status() : portal::GlobalShortcutsStatus{};
}

}  // namespace voxtera::desktop
