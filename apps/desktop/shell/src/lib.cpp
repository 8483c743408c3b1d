#include <shell/lib.hpp>

#include <shell/app_handle.hpp>
#include <shell/commands.hpp>
#include <shell/engine.hpp>
#include <shell/commands/autostart_journal.hpp>
#include <shell/commands/mic_meter.hpp>
#include <shell/desktop_routes.hpp>
#include <shell/hotkey_forwarding.hpp>
#include <shell/hotkeys.hpp>
#include <shell/portal_hotkey.hpp>
#include <shell/runtime.hpp>
#include <shell/settings_worker.hpp>
#include <shell/tray.hpp>

#include <framework/app_windows.hpp>
#include <framework/desktop.hpp>
#include <framework/gtk_platform.hpp>
#include <voxtera/build_config.hpp>
#include <voxtera/desktop_session.hpp>
#include <voxtera/log.hpp>
#include <voxtera/paste.hpp>
#include <voxtera/paths.hpp>
#include <voxtera/stt/parakeet.hpp>
#include <voxtera/telemetry.hpp>
#include <voxtera/threads.hpp>
#include <voxtera_pages/assets.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace voxtera::desktop {

namespace {

// The program that keeps the user's clipboard after the application has quit (where no clipboard
// manager takes it), installed beside the executable.
constexpr std::string_view kClipboardKeeper = "voxtera_clipboard_keeper";

// How long quitting waits for a settings save in flight.
constexpr std::chrono::seconds kQuitWaitForSave{5};
// How long quitting waits for the engine thread (a sound server that does not answer must not
// keep the process alive), and for the short work in flight (a dictation's job, a restore).
constexpr std::chrono::seconds kQuitWaitForEngine{3};
constexpr std::chrono::seconds kQuitWaitForBackgroundWork{1};

[[noreturn]] void end_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // The last step of every end. Nothing is torn down: threads still running (a job or a loop
    // that did not stop in time, a model load) never meet a destroyed object, and every file is
    // written whole by its own writer.
    ::_exit(status);
}

[[noreturn]] void fail_start(const std::string& text) {
    log::write_line(text);
    end_process(1);
}

// How long the compositor and the portals may take to say what they offer, each (a portal still
// starting is waited for in the background).
constexpr std::chrono::milliseconds kDesktopProbeLimit{1000};
// The settings window at the latest while the desktop's consent dialog waits for the user: once
// the dialog has given up.
const std::chrono::milliseconds kConsentRevealLimit = portal::RemoteDesktopOptions{}.consent_limit + 10s;

// The windows, the tray and the indicator stay X11 windows in a Wayland session (through
// Xwayland): the indicator must stay above native windows without taking the focus, which only
// an override-redirect X11 window does there. Set before GTK starts, for its web processes too;
// the programs links open with (the browser) get the user's own setting back.
fw::ChildEnvironment keep_windows_on_x11() {
    auto backend = paths::env("GDK_BACKEND");
    if (backend && *backend != "x11") {
        log::line("[voxtera] GDK_BACKEND={} replaced by x11: Voxtera's windows run through Xwayland", *backend);
    }
    ::setenv("GDK_BACKEND", "x11", 1);
    return {{"GDK_BACKEND", backend}};
}

// What the session offers, each asked within a bound; the routes taken there follow.
desktop_session::Capabilities find_capabilities(desktop_session::SessionKind kind,
                                                const desktop_session::SessionEnv& env) {
    const bool xwayland = env.display && !env.display->empty();  // GTK opened it
    return desktop_session::probe_capabilities(kind, env, xwayland, kDesktopProbeLimit);
}

// Sends the live input level to the pages while there is one, one period apart; while there is
// none it sleeps until the engine sets one.
StoppableLoop start_audio_level_thread(const AppHandle& app, LiveLevel live_level) {
    return StoppableLoop("audio level", [&app, live_level](std::stop_token stop) {
        const auto present = [](const std::optional<InputLevel>& level) { return level.has_value(); };
        while (live_level->wait_until(stop, present)) {
            if (const std::optional<InputLevel> level = live_level->copy()) {
                app.events().emit("audio-level", level->load());
            }
            if (sleep_unless_stopped(stop, app.timings().audio_level)) break;
        }
    });
}

// What runs once the event loop is up: resources, tray, windows and the background threads,
// each loop handed to the runtime as it starts.
expected<void, std::string> setup(const AppHandle& app, dictation::Receiver<EngineCommand> commands,
                                  const Config& config, LiveLevel live_level, Runtime& runtime, DesktopRoutes& desktop,
                                  std::function<void()> quit) {
    if (auto dir = fw::resource_dir()) app.state().stt->set_bundled_model_dir(*dir);

    if (!fw::png_size(tray_icon_png())) fail_start("tray icon should decode");
    auto menu = build_tray_menu(app, config::normalize_prompt_mode(config.prompt_mode.text()));
    if (!menu) return unexpected(menu.error());
    fw::TrayDescription tray{std::string(kTrayId), std::string(tray_icon_png()), true, "Voxtera", *menu, true};
    if (auto done = app.platform().tray.create(
            tray, [&app, quit](const std::string& id) { handle_tray_menu_event(app, id, quit); });
        !done) {
        return unexpected(done.error());
    }
    if (auto why = app.platform().tray.unavailable()) {
        log::line("[voxtera] Tray unavailable: {}; dictation works, and starting Voxtera again opens its settings",
                  *why);
    }

    // Xwayland's window managers focus every managed window they map: there the indicator is
    // left unmanaged, so that the user's window keeps the keyboard focus and gets the paste.
    const auto indicator_stacking = app.services().desktop->kind() == desktop_session::SessionKind::Wayland
                                        ? fw::IndicatorStacking::unmanaged
                                        : fw::IndicatorStacking::managed;
    // The desktop's consent dialog (the paste's remote-desktop session, asked at start) is not
    // covered: the settings window comes once it is answered.
    const bool consent_asked = desktop.consent_pending();
    if (consent_asked) {
        desktop.hold_reveal([&app] {
            fw::schedule_window_reveal(app.windows(), app.main(), std::string(fw::settings_window_label),
                                       app.timings().settings_reveal);
        });
    }
    if (auto done = fw::create_app_windows(
            app.windows(), app.main(), consent_asked ? kConsentRevealLimit : app.timings().settings_reveal,
            [&app](const std::string& label) { commands::release_page_holds(app, label); }, indicator_stacking);
        !done) {
        return unexpected(done.error());
    }

    try {
        // The engine ends once its channel is closed; one that does not end in time is left to
        // the process's end.
        runtime.own(
            start_engine_thread(app, std::move(commands), config, live_level), kQuitWaitForEngine,
            [&app] {
                app.state().engine_commands.with_lock(
                    [](dictation::Sender<EngineCommand>& commands) { commands.close(); });
            },
            "[voxtera] The engine did not stop in time; ending anyway");
        runtime.own(start_hotkey_runtime(app));
    } catch (const std::system_error& e) {
        return unexpected(std::string("failed to start a thread: ") + e.what());
    }
    if (auto synced = sync_hotkey(app, *app.state().hotkey_runtime, config); !synced) {
        return unexpected(synced.error());
    }
    if (!app.platform().accessibility.is_trusted()) log::line("[voxtera] Accessibility not granted");
    try {
        if (auto follow = desktop.follow_portal()) runtime.own(std::move(*follow));
        runtime.own(start_audio_level_thread(app, std::move(live_level)));
    } catch (const std::system_error& e) {
        return unexpected(std::string("failed to start a thread: ") + e.what());
    }
    return {};
}

// The orderly end: the runtime stops the loops that read shared state (audio level, hotkeys),
// the engine thread (closing the microphone and the tones), the microphone meter, then the
// shared executor (a pending restore runs now); the clipboard goes to the desktop's clipboard
// manager or, without one, to a keeper process; the process ends, and with it the loops the
// runtime lists as owned elsewhere (the clipboard service, the single-instance lock and its
// listener among them).
[[noreturn]] void finish(Runtime& runtime, int status) {
    runtime.stop();
    (void)paste::hand_over_clipboard({(fw::current_executable().parent_path() / kClipboardKeeper).string()});
    end_process(status);
}

}  // namespace

void run(int argc, char** argv) {
    // Started without a usable HOME (a service manager, `env -i`): the whole process, the
    // toolkit and the start-at-login entry included, uses the home the password database gives.
    // Done first, while this is the only thread.
    if (auto home = paths::env("HOME"); !home || !std::filesystem::path(*home).is_absolute()) {
        if (const auto found = paths::home_dir(); !found.empty()) ::setenv("HOME", found.c_str(), 1);
    }
    // `--hotkey press|release|toggle`: the desktop's own key binding tells the running instance
    // and this launch ends at once (no toolkit, no window, no second instance).
    const CommandLine command_line = parse_command_line(std::vector<std::string>(argv, argv + argc));
    if (const auto* usage = std::get_if<UsageError>(&command_line)) {
        log::write_line(usage->text);
        end_process(kUsageExitStatus);
    }
    if (const auto* hotkey = std::get_if<ForwardedHotkey>(&command_line)) {
        end_process(forward_hotkey(fw::build_settings().identifier, *hotkey));
    }

    if (paths::config_dir().empty()) fail_start("[voxtera] Cannot start: " + config::no_settings_folder_text() + ".");

    const desktop_session::SessionEnv session_env = desktop_session::session_env();
    const desktop_session::SessionKind session = desktop_session::detect_session(session_env);
    fw::ChildEnvironment opened_programs;
    if (session == desktop_session::SessionKind::Wayland) opened_programs = keep_windows_on_x11();

    int gtk_argc = argc;
    char** gtk_argv = argv;
    if (auto done = fw::init_gtk(&gtk_argc, &gtk_argv, fw::build_settings().identifier); !done) {
        if (session == desktop_session::SessionKind::Wayland) {
            fail_start("[voxtera] Cannot start: no X display (" + done.error() +
                       "). In a Wayland session Voxtera's windows need Xwayland.");
        }
        fail_start("[voxtera] Cannot start: no X display (" + done.error() + "). Voxtera needs an X11 session.");
    }
    auto context = fw::make_app_context(fw::build_settings(), voxtera::pages::builtin_assets());
    if (!context) fail_start("error while building voxtera desktop: " + context.error());

    const std::filesystem::path web_data = paths::data_dir() / "Voxtera" / "webview";
    fw::GtkPlatform gtk(*context, {std::vector<std::string>(argv, argv + argc),
                                   fw::current_executable(),
                                   {},
                                   web_data.string(),
                                   std::move(opened_programs)});

    // One instance per user, decided before anything else: a second launch only brings the
    // running one's settings window forward.
    // The desktop's key binding (`--hotkey`) reaches the engine once the shared state exists.
    const AppHandle* handle_for_second_launch = nullptr;
    std::atomic<AppState*> state_for_forwarded_hotkeys{nullptr};
    fw::InstanceRequests requests;
    requests.activate = [&handle_for_second_launch] {
        if (!handle_for_second_launch) return;
        const AppHandle& app = *handle_for_second_launch;
        if (auto done = fw::show_settings_window(app.windows(), app.main(), app.timings().settings_reveal); !done) {
            log::line("[voxtera] single-instance reopen failed: {}", done.error());
        }
    };
    add_forwarded_hotkey_requests(requests, state_for_forwarded_hotkeys);
    fw::SingleInstance::Role role = fw::SingleInstance::Role::Primary;
    auto instance = fw::SingleInstance::acquire(context->identifier, gtk.platform().main, std::move(requests), &role);
    if (!instance) fail_start("[voxtera] Cannot start: " + instance.error());
    if (role == fw::SingleInstance::Role::Secondary) end_process(0);

    telemetry::set_app_version(build::app_version);
    const Config config = config::load_config();
    if (const int removed = config::remove_stale_temporary_copies(); removed > 0) {
        log::line("[voxtera] Removed {} temporary copies of config.toml left by an interrupted save", removed);
    }
    commands::resync_autostart_after_interrupted_save(gtk.platform().autostart);
    // The keeper is started only when the application quits, to keep the clipboard: without it
    // the clipboard goes with the application, and pastes are not affected.
    if (const auto keeper = fw::current_executable().parent_path() / kClipboardKeeper;
        ::access(keeper.c_str(), X_OK) != 0) {
        log::line("[paste] {} cannot be run ({}): the clipboard will not be kept after Voxtera quits; pastes are "
                  "not affected",
                  keeper.string(), std::strerror(errno));
    }
    telemetry::flush(config.transcription_endpoint, config.api_token);

    auto [commands_tx, commands_rx] = dictation::channel<EngineCommand>();
    AppState state(std::move(commands_tx), EngineSnapshot::from_config(config, "Starting..."),
                   stt::parakeet::ParakeetStt::create(), config.macos_onboarding_completed);
    LiveLevel live_level = make_live_level();
    state_for_forwarded_hotkeys.store(&state);

    // Every long-lived loop, listed as it starts, and the shared executor.
    Runtime runtime(shared_executor(), kQuitWaitForBackgroundWork);
    runtime.add_step("microphone meter", [&state] { (void)commands::stop_mic_meter(state); });
    // The loops whose owners are process-wide and outlive the runtime's stop; `end_process`
    // ends them, after the clipboard hand-over.
    runtime.list_owned_elsewhere(
        "speech front idle unload",
        "the process's end, after the clipboard hand-over (the engine that used it has stopped)");
    runtime.list_owned_elsewhere(
        "speech engine optimised copies",
        "the process's end, after the clipboard hand-over (each copy is made by a process of its own, which "
        "finishes it; a copy cut short leaves a temporary file that the next load removes)");
    runtime.list_owned_elsewhere(
        "telemetry upload", "the process's end, after the clipboard hand-over (every event is in the queue's file)");
    runtime.list_owned_elsewhere("PulseAudio loop",
                                 "the process's end, after the clipboard hand-over (the engine closed its streams)");
    runtime.list_owned_elsewhere("clipboard service", "the process's end, after it served the clipboard hand-over");
    runtime.list_owned_elsewhere(
        "single-instance listener",
        "the process's end, after the clipboard hand-over (the instance lock is held until then)");

    Services services = default_services();
    DesktopRoutesOptions desktop_options;
    desktop_options.app_id = context->identifier;
    desktop_options.token_file = paths::config_dir() / "remote-desktop-token";
    DesktopRoutes desktop(session, desktop_session::desktop_family(session_env),
                          find_capabilities(session, session_env), std::move(desktop_options));
    services.desktop = desktop.state();
    if (session == desktop_session::SessionKind::Wayland) {
        // Opened now or once the portal answers.
        runtime.list_owned_elsewhere(portal::kRemoteDesktopLoopName,
                                     "the process's end (leaving the session bus ends the session)");
        runtime.list_owned_elsewhere(portal::kRemoteDesktopBusLoopName,
                                     "the process's end, with the remote-desktop portal session");
        runtime.list_owned_elsewhere(portal::kGlobalShortcutsLoopName,
                                     "the process's end (leaving the session bus ends the session)");
        runtime.list_owned_elsewhere(portal::kGlobalShortcutsBusLoopName,
                                     "the process's end, with the global-shortcuts portal session");
        runtime.list_owned_elsewhere(portal::kPresenceBusLoopName, "the desktop portal loop, which it serves");
    }

    fw::App app(gtk.platform(), *context);
    fw::ThreadPool settings_pool(1);
    SettingsWorker settings_worker(settings_pool);
    AppHandle handle(app, state, std::move(services), settings_worker);
    // Where the session's hotkey goes through the desktop's shortcut portal, it is bound there
    // (in the background) when the setup step applies the configuration; the routes follow the
    // portal from then on.
    desktop.attach(handle);

    // Quitting (the tray, SIGTERM) lets a save in flight finish and answer its page first, for a
    // few seconds at most; the loop keeps running meanwhile, as the save needs the main thread.
    int exit_status = 0;
    bool quitting = false;
    auto quit = [&](int status) {
        if (quitting) return;
        quitting = true;
        exit_status = status;
        if (settings_worker.idle()) {
            fw::quit_main_loop();
            return;
        }
        log::line("[voxtera] Waiting for the settings being saved before quitting");
        const bool waiting = shared_executor().submit([&settings_worker, &handle] {
            if (!settings_worker.wait_idle(kQuitWaitForSave)) {
                log::line("[voxtera] The settings save did not end in time; quitting anyway");
            }
            handle.main().post([] { fw::quit_main_loop(); });
        });
        if (!waiting) fw::quit_main_loop();
    };
    app.platform().shortcuts.set_handler([&handle](const std::string& accelerator, fw::KeyEdge edge) {
        handle_global_shortcut(handle, accelerator, edge);
    });
    commands::register_page_commands(handle);
    handle_for_second_launch = &handle;
    fw::on_termination_signal([&quit](int) { quit(0); });

    app.main().post([&] {
        if (auto ready = setup(handle, std::move(commands_rx), config, live_level, runtime, desktop,
                                   [&quit] { quit(0); });
            !ready) {
            log::line("[voxtera] {}", ready.error());
            end_process(1);
        }
    });
    fw::run_main_loop();
    finish(runtime, exit_status);
}

}  // namespace voxtera::desktop
