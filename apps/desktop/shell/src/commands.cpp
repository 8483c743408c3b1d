#include <shell/commands.hpp>

#include <shell/account.hpp>
#include <shell/commands/external_links.hpp>
#include <shell/commands/mic_meter.hpp>
#include <shell/commands/records.hpp>
#include <shell/commands/settings_save.hpp>
#include <shell/hotkeys.hpp>
#include <shell/page_commands.hpp>

#include <framework/app_windows.hpp>
#include <voxtera/history.hpp>
#include <voxtera/log.hpp>

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <string>

namespace voxtera::desktop::commands {

namespace {

using fw::ArgSpec;
using fw::Invocation;
using fw::Json;
using fw::Reply;
using JsonOutcome = expected<Json, std::string>;

constexpr std::size_t default_history_limit = 50;

// What the home page says when a dictation's record cannot be stored (the paste goes on), or
// null.
Json history_problem_text() {
    const auto problem = history::save_problem();
    if (!problem) return Json(nullptr);
    return Json(fmt::format(
        "Os ditados continuam sendo colados, mas o histórico não pode ser salvo: não é possível gravar em {}.",
        *problem));
}

// Every command is installed under its declared name with its declared arguments
// (shell/page_commands.hpp, generated from apps/desktop/protocol/page_commands.json).
std::vector<ArgSpec> declared_args(const protocol::Command& command) {
    std::vector<ArgSpec> out;
    for (const protocol::Arg& a : command.args) out.push_back({std::string(a.key), a.type, a.required});
    return out;
}

void add(fw::CommandRouter& router, const protocol::Command& command, fw::CommandRouter::SyncHandler handler) {
    router.add(std::string(command.name), declared_args(command), std::move(handler));
}

void add_async(fw::CommandRouter& router, const protocol::Command& command, fw::CommandRouter::AsyncHandler handler) {
    router.add_async(std::string(command.name), declared_args(command), std::move(handler));
}

void answer(const Reply& reply, const JsonOutcome& result) {
    if (result) {
        reply.resolve(*result);
    } else {
        reply.reject(result.error());
    }
}

voxtera::expected<Json, std::string> to_result(const JsonOutcome& result) {
    if (result) return *result;
    return voxtera::unexpected(result.error());
}

template <typename T>
JsonOutcome as_json(const expected<T, std::string>& result) {
    if (!result) return unexpected(result.error());
    return Json(*result);
}

JsonOutcome as_json(const expected<void, std::string>& status) {
    if (!status) return unexpected(status.error());
    return Json(nullptr);
}

template <typename T>
JsonOutcome record_json(const expected<T, std::string>& result) {
    if (!result) return unexpected(result.error());
    return to_json(*result);
}

// What a job that ended abnormally (it threw) answers, from the exception's description.
using AbnormalEnd = std::function<JsonOutcome(const std::string& description)>;

AbnormalEnd failure_text(std::string pattern) {
    return [pattern = std::move(pattern)](const std::string& description) -> JsonOutcome {
        return unexpected(fmt::format(fmt::runtime(pattern), description));
    };
}

// Runs `job` on `pool` and answers the page from there. A job that throws still answers: with
// `on_abnormal_end`, or with the description itself should that throw too.
void answer_off_main(fw::BlockingPool& pool, Reply reply, std::function<JsonOutcome()> job,
                     AbnormalEnd on_abnormal_end) {
    pool.run([reply = std::move(reply), job = std::move(job), on_abnormal_end = std::move(on_abnormal_end)] {
        std::string description;
        try {
            answer(reply, job());
            return;
        } catch (const std::exception& e) {
            description = e.what();
        } catch (...) {
            description = "unknown failure";
        }
        try {
            answer(reply, on_abnormal_end(description));
        } catch (...) {
            reply.reject(description);
        }
    });
}

void register_settings_commands(const AppHandle& app, fw::CommandRouter& router) {
    add_async(router, protocol::get_settings_state, [&app](const Invocation& inv, Reply reply) {
        const bool refresh = fw::bool_arg(inv.args, protocol::arg::refreshMicrophones).value_or(false);
        answer_off_main(
            app.platform().pool, std::move(reply),
            [&app, refresh] { return record_json(get_settings_state(app, refresh)); }, failure_text("{}"));
    });

    add_async(router, protocol::save_settings, [&app](const Invocation& inv, Reply reply) {
        // A member of the wrong type refuses the call before anything runs.
        auto input = read_save_settings_input(inv.args.at(std::string(protocol::arg::input)), inv.command);
        if (!input) {
            reply.reject(input.error());
            return;
        }
        answer_off_main(
            app.settings_worker(), std::move(reply),
            [&app, in = std::move(input).value()] { return record_json(save_settings(app, in)); }, failure_text("{}"));
    });

    add(router, protocol::get_engine_snapshot, [&app](const Invocation&) -> voxtera::expected<Json, std::string> {
        return Json(app.state().snapshot->copy().to_json());
    });

    add(router, protocol::set_dictation_hotkeys_paused,
        [&app](const Invocation& inv) -> voxtera::expected<Json, std::string> {
            const bool paused = fw::bool_arg(inv.args, protocol::arg::paused).value_or(false);
            app.state().hotkeys_paused->store(paused);
            wake_hotkey_reader(app.state());
            // The onboarding resumes the hotkeys as its last steps show (the practice one among
            // them): a dictation is near, so the model is loaded now rather than at the key press.
            if (!paused) app.state().stt->preload_ahead();
            return Json(nullptr);
        });

    add(router, protocol::open_external_url, [&app](const Invocation& inv) {
        return to_result(
            as_json(open_external_url(app.platform().opener, fw::text_arg(inv.args, protocol::arg::url).value_or(""))));
    });

    add_async(router, protocol::get_account_status, [&app](const Invocation&, Reply reply) {
        answer_off_main(
            app.platform().pool, std::move(reply), [&app] { return record_json(get_account_status(app)); },
            failure_text("Não foi possível verificar a conta: {}"));
    });
}

void register_onboarding_commands(const AppHandle& app, fw::CommandRouter& router) {
    // These never fail: a probe that ends abnormally answers the status without it.
    auto status_without_probe = [&app](const std::string&) {
        return JsonOutcome(to_json(get_onboarding_status(app, false)));
    };
    add_async(router, protocol::get_onboarding_status,
              [&app, status_without_probe](const Invocation& inv, Reply reply) {
                  if (!fw::bool_arg(inv.args, protocol::arg::probe).value_or(false)) {
                      reply.resolve(to_json(get_onboarding_status(app, false)));
                      return;
                  }
                  // The probe opens the microphone for a moment: not on the main thread.
                  answer_off_main(
                      app.platform().pool, std::move(reply),
                      [&app] { return JsonOutcome(to_json(get_onboarding_status(app, true))); }, status_without_probe);
              });

    add_async(router, protocol::request_macos_permissions,
              [&app, status_without_probe](const Invocation&, Reply reply) {
                  answer_off_main(
                      app.platform().pool, std::move(reply),
                      [&app] { return JsonOutcome(to_json(request_macos_permissions(app))); }, status_without_probe);
              });

    add_async(router, protocol::start_mic_meter, [&app](const Invocation& inv, Reply reply) {
        answer_off_main(
            app.platform().pool, std::move(reply),
            [&app, device = fw::text_arg(inv.args, protocol::arg::deviceName)] {
                return as_json(start_mic_meter(app, device));
            },
            failure_text("Não foi possível abrir o microfone: {}"));
    });

    add(router, protocol::stop_mic_meter,
        [&app](const Invocation&) { return to_result(as_json(stop_mic_meter(app.state()))); });

    add(router, protocol::get_mic_meter_level,
        [&app](const Invocation&) { return to_result(as_json(get_mic_meter_level(app.state()))); });
}

void register_history_and_model_commands(const AppHandle& app, fw::CommandRouter& router) {
    add(router, protocol::get_transcript_history, [](const Invocation& inv) {
        const auto limit = fw::unsigned_arg(inv.args, protocol::arg::limit).value_or(default_history_limit);
        return to_result(as_json(history::list_recent(static_cast<std::size_t>(limit))));
    });

    add(router, protocol::get_history_stats,
        [](const Invocation&) { return to_result(as_json(history::compute_stats())); });

    add(router, protocol::get_history_problem, [](const Invocation&) -> voxtera::expected<Json, std::string> {
        return history_problem_text();
    });

    add(router, protocol::local_stt_model_ready, [&app](const Invocation&) -> voxtera::expected<Json, std::string> {
        // Asked when the settings window's pages and the onboarding show: with the model here,
        // it starts loading ahead of the user's next dictation.
        const bool ready = app.state().stt->is_ready();
        if (ready) app.state().stt->preload_ahead();
        return Json(ready);
    });

    add_async(router, protocol::prepare_local_stt_model, [&app](const Invocation&, Reply reply) {
        answer_off_main(
            app.platform().pool, std::move(reply),
            [speech = app.state().stt]() -> JsonOutcome {
                // The page shows what happened and what to do; the front's own text goes to the log.
                // A failure of no known cause keeps the front's text.
                if (auto prepared = speech->prepare_model(); !prepared) {
                    const stt::ModelFailure& failure = prepared.error();
                    if (failure.problem == stt::ModelProblem::Other) return unexpected(failure.message);
                    log::line("[voxtera] model preparation failed: {}", failure.message);
                    return unexpected(stt::user_text(failure));
                }
                // The onboarding's first dictation is a few steps away.
                speech->preload_ahead();
                return Json(nullptr);
            },
            failure_text("Falha ao baixar o modelo: {}"));
    });
}

}  // namespace

expected<SettingsPayload, std::string> get_settings_state(const AppHandle& app, bool refresh_microphones) {
    SettingsPayload p;
    if (auto enabled = app.platform().autostart.is_enabled()) {
        p.start_with_windows = *enabled;
    } else {
        log::line("[voxtera] Failed to read auto-start state: {}", enabled.error());
    }
    // Listing the devices may take a while: done before the snapshot is read, holding no lock.
    p.microphones = list_input_devices_cached(app, refresh_microphones);
    p.snapshot = app.state().snapshot->copy();
    return p;
}

void release_page_holds(const AppHandle& app, std::string_view window_label) {
    if (window_label != fw::settings_window_label) return;
    (void)stop_mic_meter(app.state());
    app.state().hotkeys_paused->store(false);
    wake_hotkey_reader(app.state());
}

void register_page_commands(const AppHandle& app) {
    fw::CommandRouter& router = app.app().commands();
    register_settings_commands(app, router);
    register_onboarding_commands(app, router);
    register_history_and_model_commands(app, router);
    app.app().on_page_loaded([&app](const std::string& label) { release_page_holds(app, label); });
}

}  // namespace voxtera::desktop::commands
