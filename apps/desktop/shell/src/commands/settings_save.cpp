/*
 * Merges the settings a page sends into the config file and brings the running app into line with
 * them. save_settings checks the request first, then writes the file, and only then applies the
 * hotkey, launch at login and the engine, in that order. When one of those steps fails,
 * rollback_settings undoes the ones before it and puts the file back. Three sets of settings meet
 * here: what the app runs with (previous), what is on disk (file) and the merged result (next).
 */
#include <shell/commands/settings_save.hpp>

#include <shell/account.hpp>
#include <shell/commands/autostart_journal.hpp>
#include <shell/engine.hpp>
#include <shell/hotkeys.hpp>
#include <shell/portal_hotkey.hpp>
#include <shell/tray.hpp>

#include <voxtera/log.hpp>
#include <voxtera/text.hpp>

namespace voxtera::desktop::commands {

namespace {

// Tells which running parts a save has to refresh. The hotkey flag is used twice: to apply the new
// hotkey, and to decide whether a later failure must restore the old one.
struct ChangeFlags {
    bool microphone = false;
    bool hotkey = false;
    bool style_menu = false;
    bool engine = false;
};

ChangeFlags change_flags(const Config& next, const Config& previous, const Config& file) {
    ChangeFlags f;
    f.microphone = next.mic_device != previous.mic_device;
    f.hotkey = next.hotkey != previous.hotkey || next.hotkey_mode != previous.hotkey_mode;
    // The menu is also refreshed when only the remembered translate mode moved, which is the one
    // value compared with the file here.
    f.style_menu = std::string(next.prompt_mode.text()) != config::normalize_prompt_mode(previous.prompt_mode.text()) ||
                   next.last_translate_mode != file.last_translate_mode;
    // The hotkey and the microphone are listed here as well, so changing either also sends the
    // settings to the engine. When none of these differ, save_settings updates the stored snapshot
    // without involving the engine thread.
    f.engine = next.dictionary_terms != previous.dictionary_terms || next.prompt_mode != previous.prompt_mode ||
               next.transcription_endpoint != previous.transcription_endpoint || next.api_token != previous.api_token ||
               next.show_dictation_indicator != previous.show_dictation_indicator || next.hotkey != previous.hotkey ||
               next.hotkey_mode != previous.hotkey_mode || next.mic_device != previous.mic_device ||
               next.privacy_mode != previous.privacy_mode ||
               next.macos_onboarding_completed != previous.macos_onboarding_completed;
    return f;
}

// Runs sync_hotkey on the main thread and hands back its result. The lambda borrows app and config
// by reference, which works because the result is needed here before the function can return.
expected<void, std::string> hotkey_runtime_to(const AppHandle& app, const Config& config) {
    return app.on_main([&] { return sync_hotkey(app, *app.state().hotkey_runtime, config); });
}

}  // namespace

expected<void, std::string> sync_auto_start(const AppHandle& app, bool enable) {
    fw::Autostart& autostart = app.platform().autostart;
    if (auto done = enable ? autostart.enable() : autostart.disable(); !done) return unexpected(done.error());
    return {};
}

// Tries every requested step even if an earlier one failed, and returns one text for each failure;
// an empty list means all was restored. The two flags name the steps that had already been
// applied, so a step that never ran is not touched.
std::vector<std::string> rollback_settings(const AppHandle& app, const Config& previous, const Config& file,
                                           bool autostart_before, bool restore_hotkey, bool restore_autostart) {
    std::vector<std::string> failures;
    if (restore_autostart) {
        if (auto r = sync_auto_start(app, autostart_before); !r) {
            failures.push_back("failed to restore auto-start: " + r.error());
        }
    }
    if (restore_hotkey) {
        // The hotkey goes back to what was running before the save, while the file below goes back
        // to what was on disk; the two can differ.
        if (auto r = hotkey_runtime_to(app, previous); !r) {
            failures.push_back("failed to restore hotkey runtime: " + r.error());
        }
    }
    // This step has no flag: the rollback is called only after the new file was written, so the
    // old content always has to go back.
    if (auto r = config::save_config(file); !r) failures.push_back("failed to restore config file: " + r.error());
    return failures;
}

// Keeps the original error first. With error "E." and failures "a" and "b" the result is "E.
// Rollback also failed: a; b."; with no failures it is "E." unchanged.
std::string attach_rollback_errors(const std::string& error, const std::vector<std::string>& restore_failures) {
    if (restore_failures.empty()) return error;
    std::string joined;
    for (const auto& f : restore_failures) {
        if (!joined.empty()) joined += "; ";
        joined += f;
    }
    return fmt::format("{} Rollback also failed: {}.", error, joined);
}

// The checks that can refuse a request come before save_config, so a refused request ends before
// the file is written and before the hotkey, launch at login or the engine are touched.
expected<SettingsPayload, std::string> save_settings(const AppHandle& app, const SaveSettingsInput& input) {
    AppState& state = app.state();
    const EngineSnapshot snapshot = state.snapshot->copy();
    const bool onboarding_before = state.onboarding_completed->copy();
    const Config previous = config_from_snapshot(snapshot, onboarding_before);
    const Config file = config::load_config();

    // A state that cannot be read counts as off. A request to turn it on is then a change and is
    // carried out, and a request to leave it off is not.
    bool autostart_before = false;
    if (auto enabled = app.platform().autostart.is_enabled()) {
        autostart_before = *enabled;
    } else {
        log::line("[voxtera] Failed to read auto-start state before save: {}", enabled.error());
    }

    // What the page changed is laid over the file as it is now; every other setting keeps the
    // file's value, so a change made to config.toml meanwhile is not undone by this save. A
    // member the page sent unchanged (the dialog sends them all) is not a change.
    std::string hotkey = file.hotkey;
    if (input.hotkey) {
        auto normalized = config::normalize_hotkey_input(*input.hotkey);
        if (!normalized) return unexpected(normalized.error());
        // Say the app runs with hotkey A, the file now says B, and the page sends A back: A equals
        // the running value, so B stays. If the page sends C, C wins. The endpoint, microphone,
        // dictionary, hotkey mode and indicator below follow the same rule.
        if (*normalized != previous.hotkey) hotkey = std::move(normalized).value();
    }
    // Trimmed first, so a token of spaces alone counts as empty and takes the disconnect branch
    // below when the file holds one.
    const std::string token = input.api_token ? std::string(text::trim(*input.api_token)) : file.api_token;
    bool onboarding = file.macos_onboarding_completed;
    if (input.onboarding_completed && *input.onboarding_completed != onboarding_before) {
        onboarding = *input.onboarding_completed;
    }
    std::string endpoint = file.transcription_endpoint;
    if (input.transcription_endpoint) {
        // Validated even if the page did not change it, because the comparison needs the checked
        // form; an invalid endpoint ends the save here.
        auto checked = config::validate_transcription_endpoint(*input.transcription_endpoint);
        if (!checked) return unexpected(checked.error());
        if (*checked != previous.transcription_endpoint) endpoint = std::move(checked).value();
    }
    config::PromptMode style = file.prompt_mode;
    // Separates a style picked now from one the dialog merely sent along. The account gate is
    // stricter with the first when the service gives no answer.
    const bool style_chosen = input.prompt_mode && *input.prompt_mode != snapshot.prompt_mode;
    if (style_chosen) style = *input.prompt_mode;

    // The account gate: a new token is always asked about; an emptied one disconnects.
    bool gated = true;
    bool force = false;
    if (token != file.api_token) {
        if (token.empty()) {
            // Disconnecting asks the service nothing. The style drops to Fast, even if the same
            // request chose another one.
            store_account_tier_cache(state, "", false);
            style = config::PromptMode::Fast;
            gated = false;
        } else {
            force = true;
        }
    }
    // Fast passes without asking the service, so saving other settings in that style does not
    // depend on the network.
    if (gated && style != config::PromptMode::Fast) {
        const AccountTier tier = ask_account_tier(app, token, force);
        const bool recognised = tier == AccountTier::Recognised;
        // Only a "no" from the service takes the stored style away: a network blip while another
        // setting is saved leaves the style as the user chose it. A style chosen now must be
        // checked.
        const bool keep_unchecked = tier == AccountTier::Unknown && !style_chosen;
        // With a stored style other than Fast, a microphone change and no answer from the service,
        // style_chosen is false, so the style is kept. Had the user picked the style in this save,
        // the missing answer would count as not recognised.
        if (!keep_unchecked && !config::mode_allowed_for_account(style, recognised)) {
            // A request that carries a style gets the reason as an error and nothing is saved. One
            // without a style goes through, with the style lowered to Fast.
            if (input.prompt_mode) return unexpected(config::mode_account_block_reason(style, recognised));
            style = config::PromptMode::Fast;
        }
    }
    // Worked out after the gate, so that it follows the style that will be saved and not one the
    // gate took away.
    const config::PromptMode remembered = config::remember_translate_mode(style, file.last_translate_mode);

    std::optional<std::string> mic = file.mic_device;
    if (input.mic_device) {
        // There are three cases: a missing member keeps the file's device, a null or blank name
        // asks for no particular device, and any other text is the trimmed name.
        std::optional<std::string> asked;
        if (*input.mic_device) {
            std::string name(text::trim(**input.mic_device));
            if (!name.empty()) asked = std::move(name);
        }
        if (asked != previous.mic_device) mic = std::move(asked);
    }
    std::vector<std::string> terms = file.dictionary_terms;
    if (input.dictionary_terms) {
        // Normalised once here, so that the change flags, the file and the engine see the same list.
        auto asked = config::normalize_dictionary_terms(*input.dictionary_terms);
        if (asked != previous.dictionary_terms) terms = std::move(asked);
    }
    config::HotkeyMode hotkey_mode = file.hotkey_mode;
    if (input.hotkey_mode && *input.hotkey_mode != previous.hotkey_mode) hotkey_mode = *input.hotkey_mode;
    bool indicator = file.show_dictation_indicator;
    if (input.show_dictation_indicator && *input.show_dictation_indicator != previous.show_dictation_indicator) {
        indicator = *input.show_dictation_indicator;
    }

    Config next;
    next.mic_device = mic;
    next.privacy_mode = file.privacy_mode;  // the pages cannot change it
    next.prompt_mode = style;
    next.last_translate_mode = remembered;
    next.transcription_endpoint = std::move(endpoint);
    next.dictionary_terms = std::move(terms);
    next.hotkey_mode = hotkey_mode;
    next.hotkey = hotkey;
    next.api_token = token;
    next.macos_onboarding_completed = onboarding;
    next.show_dictation_indicator = indicator;
    // Taken once, before anything is applied, so that the apply steps and the rollback calls agree
    // on what changed.
    const ChangeFlags changed = change_flags(next, previous, file);

    const bool wanted_autostart = input.start_with_windows.value_or(autostart_before);
    const bool autostart_changed = wanted_autostart != autostart_before;
    // A kill between writing the file and changing launch at login is put right at the next
    // start (see autostart_journal.hpp); the note goes when this save ends, whichever way.
    struct JournalGuard {
        // Becomes true only after a note was begun, so a save that leaves launch at login alone
        // ends no note.
        bool active = false;
        ~JournalGuard() {
            if (active) end_autostart_change();
        }
    } journal;
    // The note names the very text the save writes, taken where it is written.
    struct NoteAutostartChange final : config::BeforeWrite {
        bool changed, before, wanted;
        JournalGuard& journal;
        NoteAutostartChange(bool c, bool b, bool w, JournalGuard& j) : changed(c), before(b), wanted(w), journal(j) {}
        void operator()(std::string_view text) override {
            if (!changed) return;
            begin_autostart_change(before, wanted, text);
            journal.active = true;
        }
    } note(autostart_changed, autostart_before, wanted_autostart, journal);
    // The first step that changes anything lasting. If it fails there is nothing to roll back, so
    // its error is returned as it is; every later failure goes through rollback_settings.
    if (auto saved = config::save_config(next, note); !saved) return unexpected(saved.error());

    if (changed.hotkey) {
        if (auto r = hotkey_runtime_to(app, next); !r) {
            // Both flags are false: the hotkey is the step that failed and launch at login was not
            // reached, so only the file is put back.
            return unexpected(attach_rollback_errors(
                r.error(), rollback_settings(app, previous, file, autostart_before, false, false)));
        }
    }
    if (autostart_changed) {
        if (auto r = sync_auto_start(app, wanted_autostart); !r) {
            // The hotkey is restored only if this save had changed it.
            return unexpected(attach_rollback_errors(
                r.error(), rollback_settings(app, previous, file, autostart_before, changed.hotkey, false)));
        }
    }

    EngineSnapshot answer;
    // The last step that can make the save fail. Problems after it are logged or ignored, since
    // the settings are by then both stored and in use.
    if (changed.engine) {
        auto applied = apply_engine_config(app, next);
        if (!applied) {
            return unexpected(attach_rollback_errors(
                applied.error(),
                rollback_settings(app, previous, file, autostart_before, changed.hotkey, autostart_changed)));
        }
        answer = std::move(applied).value();
    } else {
        // Written over what is stored now, not the copy taken at the start: a recording that
        // ended meanwhile keeps its published state.
        answer = state.snapshot->with_lock([&](EngineSnapshot& stored) {
            stored.take_settings(next);
            return stored;
        });
    }

    if (changed.style_menu) {
        auto menu = app.on_main([&] { return sync_tray_menu(app, answer.prompt_mode.text()); });
        if (!menu) log::line("[voxtera] Failed to refresh tray menu after save: {}", menu.error());
    }
    // Kept outside the engine snapshot, so it is set separately, and only once the save can no
    // longer fail.
    state.onboarding_completed->set(onboarding);

    bool autostart_now = wanted_autostart;
    // The page is told what the system reports now; the wanted value stands in only when that
    // cannot be read.
    if (auto enabled = app.platform().autostart.is_enabled()) autostart_now = *enabled;

    SettingsPayload payload;
    payload.snapshot = std::move(answer);
    payload.microphones = list_input_devices_cached(app, changed.microphone);
    payload.start_with_windows = autostart_now;
    return payload;
}

}  // namespace voxtera::desktop::commands
