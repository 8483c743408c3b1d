/*
 * Builds the tray menu and carries out its items. A style choice goes from handle_tray_menu_event
 * to the settings worker, where set_prompt_mode_from_tray checks the account, saves the config
 * file and applies it to the engine. Menu updates return to the main thread through on_main. If
 * the engine refuses the style, the earlier file is written back.
 */
#include <shell/tray.hpp>

#include <shell/account.hpp>
#include <shell/engine.hpp>

#include <framework/app_windows.hpp>
#include <voxtera/log.hpp>

namespace voxtera::desktop {

namespace {

// Joins menu building and event handling: items are created with this prefix and recognised by it.
constexpr std::string_view kStylePrefix = "style:";

}  // namespace

voxtera::expected<fw::Menu, std::string> build_tray_menu(const AppHandle&, std::string_view style) {
    // Building items cannot fail with this tray facility; the menu is plain data until it is set.
    const std::string current = config::normalize_prompt_mode(style);
    // Read at each build, because the last translation mode affects which styles are offered.
    const Config file = config::load_config();
    std::vector<fw::MenuItem> styles;
    for (const auto& option : config::tray_prompt_mode_options(current, file.last_translate_mode.text())) {
        styles.push_back(
            fw::MenuItem::check(std::string(kStylePrefix) + option.value, option.label, option.value == current));
    }
    return fw::Menu{
        fw::MenuItem::item("open", "Abrir Voxtera"),
        fw::MenuItem::item("settings", "Configurações"),
        fw::MenuItem::separator(),
        fw::MenuItem::submenu("Estilo", std::move(styles)),
        fw::MenuItem::separator(),
        fw::MenuItem::item("quit", "Sair"),
    };
}

expected<void, std::string> sync_tray_menu(const AppHandle& app, std::string_view style) {
    fw::Tray& tray = app.platform().tray;
    // Without a tray there is nothing to update, and that counts as success.
    if (!tray.exists(kTrayId)) return {};
    auto menu = build_tray_menu(app, style);
    if (!menu) return unexpected(menu.error());
    if (auto done = tray.set_menu(kTrayId, *menu); !done)
        return unexpected("Failed to update tray menu: " + done.error());
    return {};
}

expected<void, std::string> set_prompt_mode_from_tray(const AppHandle& app, std::string_view chosen) {
    AppState& state = app.state();
    const std::string requested = config::normalize_prompt_mode(chosen);
    const EngineSnapshot snapshot = state.snapshot->copy();
    // The comparison uses the style the engine is running with, not the one in the file.
    const std::string current(snapshot.prompt_mode.text());
    // This function runs on the settings worker, while the tray is updated on the main thread.
    auto rebuild = [&](const std::string& style) { return app.on_main([&] { return sync_tray_menu(app, style); }); };

    // Nothing to save, but the menu is set again so its check mark matches the current style.
    if (requested == current) return rebuild(current);

    const Config file = config::load_config();
    const bool recognised = resolve_account_tier_cached(app, file.api_token, true);
    if (!config::mode_allowed_for_account(requested, recognised)) {
        (void)rebuild(current);
        // The menu was rebuilt above to put the check mark back; the caller gets the block reason,
        // whatever that rebuild returned.
        return unexpected(config::mode_account_block_reason(requested, recognised));
    }
    // Only the style changes: every other setting is the file's as it is now, so a change made
    // to config.toml meanwhile is kept.
    Config next = file;
    next.prompt_mode = config::PromptMode::parse_lenient(requested);
    next.last_translate_mode = config::remember_translate_mode(next.prompt_mode, file.last_translate_mode);
    // A failed save returns before the engine is touched, so the running style is unchanged.
    if (auto saved = config::save_config(next); !saved) return unexpected(saved.error());

    auto applied = apply_engine_config(app, next);
    if (applied) {
        if (auto menu = rebuild(std::string(applied->prompt_mode.text())); !menu) {
            // The style is already saved and applied, so a stale menu is logged and the call still
            // succeeds.
            log::line("[voxtera] Failed to refresh tray menu after style change: {}", menu.error());
        }
        return {};
    }
    // The engine did not take the new config, so the file goes back to what was read above and
    // agrees with it again. If that fails too, both errors are reported.
    if (auto restored = config::save_config(file); !restored) {
        return unexpected(
            fmt::format("{}. Also failed to restore config file: {}.", applied.error(), restored.error()));
    }
    (void)rebuild(std::string(file.prompt_mode.text()));
    return unexpected(applied.error());
}

void handle_tray_menu_event(const AppHandle& app, const std::string& id, const std::function<void()>& quit) {
    if (id == "open" || id == "settings") {
        if (auto done = fw::show_settings_window(app.windows(), app.main(), app.timings().settings_reveal); !done) {
            log::line("[voxtera] {}", done.error());
        }
    } else if (id == "quit") {
        quit();
    } else if (id.size() >= kStylePrefix.size() && id.starts_with(kStylePrefix)) {
        // The rest of the id is the style value: "style:abc" gives "abc".
        std::string style = id.substr(kStylePrefix.size());
        // Runs off the event handler because it does file and account work. The style is copied,
        // but app is held by reference and must outlive the work.
        app.settings_worker().run([&app, style] {
            if (auto r = set_prompt_mode_from_tray(app, style); !r) log::line("[voxtera] {}", r.error());
        });
    }
}

}  // namespace voxtera::desktop
