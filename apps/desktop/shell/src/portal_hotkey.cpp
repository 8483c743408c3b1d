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
    if (!sent) log::line("[voxtera] {}", sent.error());
}

// The keys of a binding's text, without case, modifiers under one name each.
std::set<std::string> keys_of(const std::string& text) {
    std::set<std::string> keys;
    std::string part;
    auto take = [&] {
        std::string k;
        for (char c : part) {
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
    take();
    return keys;
}

}  // namespace

bool same_binding(const std::string& asked, const std::string& described) {
    const auto a = keys_of(asked);
    return !a.empty() && a == keys_of(described);
}

void handle_portal_shortcut(const AppHandle& app, ShortcutEvent event) {
    AppState& state = app.state();
    if (state.hotkeys_paused->load()) return;
    const RuntimeHotkeyConfig runtime = state.hotkey_runtime->copy();
    if (event == ShortcutEvent::Toggle) {
        send_or_log(state, HotkeyToggle{});
        return;
    }
    if (config::normalize_hotkey_mode(runtime.mode) == "toggle") {
        if (event == ShortcutEvent::Press) send_or_log(state, HotkeyToggle{});
        return;
    }
    if (event == ShortcutEvent::Press) {
        send_or_log(state, HotkeyPressed{});
    } else {
        send_or_log(state, HotkeyReleased{});
    }
}

std::optional<std::string> portal_hotkey_notice(const std::string& hotkey,
                                                const std::optional<hotkey::PortalTrigger>& asked,
                                                const GlobalShortcutsStatus& status) {
    switch (status.state) {
        case State::Starting: return std::nullopt;
        case State::Refused:
            return "O atalho global do Voxtera não foi autorizado nesta área de trabalho. Reinicie o Voxtera para "
                   "ser perguntado de novo.";
        case State::Unavailable:
            return "O serviço de atalhos globais desta área de trabalho não está disponível; o atalho do Voxtera "
                   "volta a funcionar quando ele voltar.";
        case State::Failed:
            return "O serviço de atalhos globais desta área de trabalho não respondeu; o atalho do Voxtera não "
                   "funciona. Reinicie o Voxtera para tentar de novo.";
        case State::Unbound:
            return "Esta área de trabalho registrou o atalho do Voxtera sem nenhuma tecla (“" + hotkey +
                   "” não foi aceito ou já é de outro programa), então ele não funciona. Escolha uma tecla para o "
                   "Voxtera nas configurações de atalhos do sistema, ou crie lá um atalho personalizado que rode "
                   "“voxtera-hotkey toggle”: toque nele uma vez para começar a ditar e outra vez para parar.";
        case State::Bound: break;
    }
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

struct PortalHotkey::Shared {
    const AppHandle* app = nullptr;
    Notify notify;
    std::mutex mutex;
    std::string hotkey;                          // display text of the configured hotkey
    std::optional<hotkey::PortalTrigger> asked;  // the trigger it was bound with
    std::string last_notice;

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
                    "shortcut running `voxtera-hotkey toggle` works instead",
                    hotkey, status.detail);
            } else if (status.state != State::Starting) {
                log::line("[voxtera] Global hotkey `{}` through the desktop portal: {}", hotkey, status.detail);
            }
            notice = portal_hotkey_notice(hotkey, asked, status);
            if (!notice || *notice == last_notice) return;
            last_notice = *notice;
        }
        if (notify) {
            const AppHandle* a = app;
            Notify n = notify;
            a->main().post([n, text = *notice] { n(text); });
        }
    }
};

PortalHotkey::PortalHotkey(const AppHandle& app, portal::GlobalShortcutsOptions options, Notify notify)
    : app_(app), options_(std::move(options)), shared_(std::make_shared<Shared>()) {
    shared_->app = &app;
    shared_->notify = std::move(notify);
}

PortalHotkey::~PortalHotkey() { client_.reset(); }

expected<void, std::string> PortalHotkey::sync(Guarded<RuntimeHotkeyConfig>& runtime, const Config& config) {
    auto binding = hotkey::parse_hotkey_binding(config.hotkey);
    if (!binding) return unexpected(binding.error());
    const std::string mode =
        config::normalize_hotkey_mode(config.hotkey_mode == config::HotkeyMode::Toggle ? "toggle" : "hold");
    const std::optional<hotkey::PortalTrigger> asked = hotkey::portal_trigger(*binding);
    const std::string display = binding->display_string();

    bool changed = false;
    {
        std::lock_guard lock(shared_->mutex);
        changed = client_ && (shared_->hotkey != display || shared_->asked != asked);
        shared_->hotkey = display;
        shared_->asked = asked;
        if (changed) shared_->last_notice.clear();
    }
    if (!client_) {
        portal::GlobalShortcutsOptions o = options_;
        if (asked) o.preferred_trigger = asked->text;
        const AppHandle* app = &app_;
        std::shared_ptr<Shared> shared = shared_;
        client_ = std::make_unique<portal::GlobalShortcutsClient>(
            std::move(o), [app](ShortcutEvent e) { app->main().post([app, e] { handle_portal_shortcut(*app, e); }); },
            [shared](const GlobalShortcutsStatus& s) { shared->on_status(s); });
    } else if (changed) {
        client_->rebind(asked ? std::optional<std::string>(asked->text) : std::nullopt);
    }
    // The portal reports the hotkey: the key-reading thread stays idle.
    runtime.set(RuntimeHotkeyConfig{mode, std::move(binding.value()), true});
    return {};
}

expected<void, std::string> sync_hotkey(const AppHandle& app, Guarded<RuntimeHotkeyConfig>& runtime,
                                        const Config& config) {
    if (PortalHotkey* hotkey = app.portal_hotkey()) return hotkey->sync(runtime, config);
    return sync_hotkey_runtime(app, runtime, config);
}

std::optional<std::string> remote_desktop_notice(const portal::RemoteDesktopStatus& status) {
    using RState = portal::RemoteDesktopStatus::State;
    switch (status.state) {
        case RState::Starting:
        case RState::Ready: return std::nullopt;
        case RState::Refused:
            return "Você não permitiu que o Voxtera envie o atalho de colar (Ctrl+V) nesta área de trabalho, então o "
                   "texto ditado não é colado: ele fica na área de transferência e em Últimas transcrições, na "
                   "página inicial. Cole-o você mesmo com Ctrl+V, ou reinicie o Voxtera para ser perguntado de novo.";
        case RState::Unavailable:
            return "O serviço de controle remoto desta área de trabalho não está disponível; até ele voltar, o texto "
                   "ditado não é colado: ele fica na área de transferência e em Últimas transcrições, na página "
                   "inicial. Cole-o você mesmo com Ctrl+V.";
        case RState::Failed: break;
    }
    return "O serviço de controle remoto desta área de trabalho não respondeu, então o texto ditado não é colado: ele "
           "fica na área de transferência e em Últimas transcrições, na página inicial. Cole-o você mesmo com Ctrl+V, "
           "ou reinicie o Voxtera.";
}

portal::GlobalShortcutsStatus PortalHotkey::status() const {
    return client_ ? client_->status() : portal::GlobalShortcutsStatus{};
}

}  // namespace voxtera::desktop
