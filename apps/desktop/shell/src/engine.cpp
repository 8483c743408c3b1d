/*
 * Runs the dictation engine on one thread that the rest of the app reaches through a command
 * channel. EngineLoop passes hotkey commands and new settings to the engine and publishes the
 * resulting snapshots; store_snapshot puts each one in the shared slot, emits it to the pages and
 * decides what the indicator window does. The engine object stays on that thread, other code reads
 * the slot, and window work is posted to the main thread. apply_engine_config waits for an answer,
 * while send_engine_command only queues.
 */
#include <shell/engine.hpp>

#include <framework/app_windows.hpp>
#include <voxtera/error.hpp>
#include <voxtera/log.hpp>
#include <voxtera/text.hpp>

#include <algorithm>
#include <deque>
#include <type_traits>

namespace voxtera::desktop {

namespace {

// Gone means the channel refused the command, Silent means it was accepted but the channel closed
// without an answer, and Busy means the engine had not begun the request in time.
constexpr const char* kEngineGone = "Engine thread is unavailable.";
constexpr const char* kEngineSilent = "Engine thread stopped responding.";
constexpr const char* kEngineBusy = "Engine is busy (transcription in progress). Try again in a moment.";

// Recording and the processing after it count as one active stretch, so going from one to the
// other does not hide the indicator.
bool is_active(const EngineSnapshot& s) { return s.is_recording || s.is_processing; }

// Runs on the main thread after the "app-state" delivery that precedes it.
enum class IndicatorStep { None, Hide, ShowAndOpen, Show, PreHide, Failure };

// `failure`: the text the Failure step shows.
void post_indicator_step(const AppHandle& app, IndicatorStep step, std::string failure = {}) {
    if (step == IndicatorStep::None) return;
    app.main().post([&app, step, failure = std::move(failure)] {
        fw::Window* indicator = app.windows().find(fw::indicator_window_label);
        // Looked up when the task runs, not when it was posted, so a window that is gone by then
        // is simply skipped.
        if (!indicator) return;
        switch (step) {
            case IndicatorStep::Hide: (void)indicator->hide(); break;
            case IndicatorStep::ShowAndOpen:
                // back to the pill's own size after a failure's message
                if (auto sized = fw::resize_indicator(app.windows(), *indicator,
                                                      fw::indicator_window_description().inner_size);
                    !sized) {
                    log::line("[voxtera] indicator size: {}", sized.error());
                }
                (void)indicator->show();
                app.events().emit(kIndicatorOpenEvent, nullptr);
                break;
            case IndicatorStep::Show: (void)indicator->show(); break;
            case IndicatorStep::PreHide: app.events().emit(kIndicatorPreHideEvent, nullptr); break;
            case IndicatorStep::Failure:
                // the whole message is read: the window grows to hold it
                if (auto monitor = app.windows().primary_monitor()) {
                    // Without a monitor the window keeps its size, and the message is still shown
                    // and sent.
                    const fw::Size size = fw::indicator_size_for_message(*monitor, text::char_count(failure));
                    if (auto sized = fw::resize_indicator(app.windows(), *indicator, size); !sized) {
                        log::line("[voxtera] indicator size: {}", sized.error());
                    }
                }
                (void)indicator->show();
                app.events().emit(kIndicatorFailureEvent, failure);
                break;
            case IndicatorStep::None: break;
        }
    });
}

// The engine thread's state between messages.
class EngineLoop {
public:
    // Only stores its arguments. The engine is created in run(), and so on the thread that will
    // use it.
    EngineLoop(const AppHandle& app, std::shared_ptr<Guarded<EngineSnapshot>> slot, Config startup,
               std::shared_ptr<stt::SpeechToText> stt, LiveLevel live_level)
        : app_(app),
          slot_(std::move(slot)),
          startup_(std::move(startup)),
          stt_(std::move(stt)),
          live_(std::move(live_level)) {}

    // Each pass waits for a command or a deadline, handles what came and then carries out the
    // hides that are due. It ends on a stop request or when the channel is closed.
    void run(dictation::Receiver<EngineCommand>& commands, const std::stop_token& stop) {
        create_at_start();
        while (!stop.stop_requested()) {
            std::optional<EngineCommand> message;
            const auto result = commands.recv_until(next_wake(), message, stop);
            if (result == dictation::TryRecv::Closed) break;
            if (result == dictation::TryRecv::Value) {
                // The overload is chosen by the command's type: ApplyConfig has its own, and the
                // hotkey commands share the template.
                std::visit([this](auto& m) { handle(m); }, *message);
            } else if (engine_ && engine_->poll_job()) {
                // Reached when the wait ended without a command. A snapshot is published only if
                // poll_job reports something new, so idle wake-ups send nothing.
                sync_level();
                publish(engine_->snapshot());
            }
            // Also runs after a command, so a steady flow of commands cannot hold back a hide.
            run_due_hides();
        }
        // Dropping the engine closes its captures and tones.
        engine_.reset();
        // With the engine gone this clears the level, so readers do not keep the last value of a
        // closed capture.
        sync_level();
    }

private:
    // While a job runs, its texts are looked for every processing period; otherwise nothing
    // changes without a message, and the thread sleeps until one comes (or a hide is due).
    std::chrono::steady_clock::time_point next_wake() const {
        auto wake = engine_ && engine_->is_processing()
                        ? std::chrono::steady_clock::now() + app_.timings().engine_wait_processing
                        : std::chrono::steady_clock::time_point::max();
        // The list is sorted, so its front is the earliest. If the next poll were 100 ms away and
        // a hide 40 ms away, the thread would wake after 40 ms.
        if (!hides_due_.empty() && hides_due_.front() < wake) wake = hides_due_.front();
        return wake;
    }

    void run_due_hides() {
        const auto now = std::chrono::steady_clock::now();
        while (!hides_due_.empty() && hides_due_.front() <= now) {
            hides_due_.pop_front();
            // A due hide is checked again at this point: if a new recording has started since it
            // was planned, the indicator stays.
            hide_indicator_if_idle(app_, *slot_);
        }
    }

    void publish(EngineSnapshot snapshot, bool not_started = false) {
        // A failed dictation stays on the indicator long enough to be read.
        const auto delay = snapshot.failure ? app_.timings().indicator_failure_hide : app_.timings().indicator_hide;
        if (store_snapshot(app_, *slot_, std::move(snapshot), not_started)) {
            const auto due = std::chrono::steady_clock::now() + delay;
            // Failures and normal endings wait for different times, so due times can arrive out of
            // order. With a 5 s wait begun at 0 s and a 1 s wait begun at 2 s, the second is due
            // at 3 s and must go in front of the one due at 5 s.
            hides_due_.insert(std::upper_bound(hides_due_.begin(), hides_due_.end(), due), due);
        }
    }

    void sync_level() { sync_live_level(*live_, engine_.get()); }

    // stt_ is copied, not moved, because a failed creation can be tried again with later settings.
    expected<std::unique_ptr<dictation::DictationEngine>, std::string> create(Config config) {
        auto options =
            app_.services().engine_options ? app_.services().engine_options() : dictation::default_engine_options();
        return dictation::DictationEngine::create(std::move(config), stt_, std::move(options));
    }

    void create_at_start() {
        auto created = create(startup_);
        if (created) {
            engine_ = std::move(created.value());
            publish(engine_->snapshot());
        } else {
            // A failed creation does not end the thread. The reason is kept for the next hotkey
            // press, and a later ApplyConfig tries again.
            creation_error_ = created.error();
            publish(EngineSnapshot::from_config(startup_, "Startup failed: " + created.error()));
        }
    }

    // Handles toggle, press and release alike. Without an engine it answers from the stored
    // snapshot; otherwise it runs the operation and publishes the state that follows, whether or
    // not it succeeded.
    template <typename Hotkey>
    void handle(Hotkey&) {
        if (!engine_) {
            sync_level();
            EngineSnapshot stored = current_snapshot_or_default(*slot_);
            // A press finds no microphone to record from: said as a recording that could not
            // start is (the stored status keeps the creation's error).
            const bool starts = !std::is_same_v<Hotkey, HotkeyReleased>;
            // A release adds no failure, so one attempt with the key does not show the message
            // twice.
            if (starts) stored.failure = error::recording_start_user_text(creation_error_);
            publish(std::move(stored), starts);
            return;
        }
        // Called on the spot, so that the three operations give one result and only the branch for
        // this command's type is compiled.
        expected<EngineSnapshot, std::string> result = [&] {
            if constexpr (std::is_same_v<Hotkey, HotkeyToggle>)
                return engine_->handle_hotkey_toggle();
            else if constexpr (std::is_same_v<Hotkey, HotkeyPressed>)
                return engine_->handle_hotkey_press();
            else
                return engine_->handle_hotkey_release();
        }();
        if (!result) log::line("[voxtera] {}", result.error());
        sync_level();
        EngineSnapshot now = engine_->snapshot();
        // The one failure of a hotkey operation the engine gives the user a text for: the
        // recording could not start. Shown now, as a failed dictation is at its end.
        const bool not_started = !result && now.failure && !now.is_recording && !now.is_processing;
        // When a recording cannot start, the state is idle both before and after, so
        // store_snapshot sees no change of activity. This flag is what makes it show the failure.
        publish(std::move(now), not_started);
    }

    // Once a request is taken, each path publishes the snapshot before it replies, so the slot is
    // already up to date when the sender gets its answer.
    void handle(ApplyConfig& request) {
        // A request its sender gave up on stays unapplied.
        if (request.ticket && !request.ticket->take()) return;
        if (engine_) {
            // A job that has just finished is published by itself first, so its ending reaches the
            // indicator and the pages before the new settings do.
            if (engine_->poll_job()) {
                sync_level();
                publish(engine_->snapshot());
            }
            auto applied = engine_->apply_config(request.config);
            sync_level();
            if (applied) {
                publish(applied.value());
                request.reply.send(std::move(applied.value()));
            } else {
                // The engine remains after a refused configuration, and its own snapshot is
                // published instead of the requested settings.
                publish(engine_->snapshot());
                request.reply.send(unexpected(applied.error()));
            }
            return;
        }
        // With no engine yet, new settings are another chance to create one, for example after a
        // failed start.
        auto created = create(request.config);
        if (created) {
            creation_error_.clear();
            engine_ = std::move(created.value());
            EngineSnapshot s = engine_->snapshot();
            sync_level();
            publish(s);
            request.reply.send(std::move(s));
        } else {
            // Replaces the older reason, so the next press explains the latest failure.
            creation_error_ = created.error();
            sync_level();
            publish(EngineSnapshot::from_config(request.config, created.error()));
            request.reply.send(unexpected(created.error()));
        }
    }

    // Held by reference, so the handle has to outlive the engine thread.
    const AppHandle& app_;
    std::shared_ptr<Guarded<EngineSnapshot>> slot_;
    Config startup_;
    std::shared_ptr<stt::SpeechToText> stt_;
    LiveLevel live_;
    // Null until a creation succeeds; the handlers check it before use.
    std::unique_ptr<dictation::DictationEngine> engine_;
    std::string creation_error_;  // why there is no engine
    // Kept in ascending order by publish; next_wake and run_due_hides look only at the front.
    std::deque<std::chrono::steady_clock::time_point> hides_due_;
};

}  // namespace

// Blocks until the loop ends, so it must be called on the thread meant for the engine.
void run_engine_thread(const AppHandle& app, std::shared_ptr<Guarded<EngineSnapshot>> snapshot,
                       dictation::Receiver<EngineCommand> commands, Config startup,
                       std::shared_ptr<stt::SpeechToText> stt, LiveLevel live_level, std::stop_token stop) {
    EngineLoop loop(app, std::move(snapshot), std::move(startup), std::move(stt), std::move(live_level));
    loop.run(commands, stop);
}

StoppableLoop start_engine_thread(const AppHandle& app, dictation::Receiver<EngineCommand> commands, Config startup,
                                  LiveLevel live_level) {
    // The lambda is mutable because it moves its captures onwards, which also means its body can
    // run only once.
    return StoppableLoop("engine", [&app, commands = std::move(commands), startup = std::move(startup),
                                    live_level = std::move(live_level)](std::stop_token stop) mutable {
        run_engine_thread(app, app.state().snapshot, std::move(commands), std::move(startup), app.state().stt,
                          std::move(live_level), std::move(stop));
    });
}

// Sends the settings and blocks until the engine answers or the time limit passes. The engine
// thread must not call it, as it would be waiting for itself.
EngineReply apply_engine_config(const AppHandle& app, Config config) {
    auto [reply_tx, reply_rx] = dictation::channel<EngineReply>();
    auto ticket = std::make_shared<ApplyTicket>();
    const bool sent = app.state().engine_commands.with_lock([&](dictation::Sender<EngineCommand>& commands) {
        return commands.send(ApplyConfig{std::move(config), std::move(reply_tx), ticket});
    });
    if (!sent) return unexpected(std::string(kEngineGone));
    std::optional<EngineReply> reply;
    auto got = reply_rx.recv_for(app.timings().engine_reply, reply);
    if (got == dictation::TryRecv::Empty) {
        // The ticket lets only one side win. If abandon() succeeds, the engine will skip the
        // request, so Busy means nothing was applied. If it fails, the engine has already taken
        // it, and giving up now would let the caller roll back settings that are about to take
        // effect.
        if (ticket->abandon()) return unexpected(std::string(kEngineBusy));
        // The engine thread is applying it now: its answer is on the way.
        got = reply_rx.recv_until(std::chrono::steady_clock::time_point::max(), reply);
    }
    if (got == dictation::TryRecv::Value) return std::move(*reply);
    return unexpected(std::string(kEngineSilent));
}

// Success means the command was queued, not that it was carried out; the outcome shows in a later
// snapshot.
expected<void, std::string> send_engine_command(AppState& state, EngineCommand command) {
    const bool sent = state.engine_commands.with_lock(
        [&](dictation::Sender<EngineCommand>& commands) { return commands.send(std::move(command)); });
    if (!sent) return unexpected(std::string(kEngineGone));
    return {};
}

// Returns true when the caller should plan a hide. Idle to active opens the indicator, active to
// active shows it again, and active to idle sends either the failure or the pre-hide event and
// returns true.
bool store_snapshot(const AppHandle& app, Guarded<EngineSnapshot>& slot, EngineSnapshot snapshot,
                    bool recording_not_started) {
    // The old activity is read and the new snapshot stored under one lock, so no other write can
    // slip in between and blur the transition.
    const bool was_active = slot.with_lock([&](EngineSnapshot& stored) {
        const bool active = is_active(stored);
        stored = snapshot;
        return active;
    });
    // A paste the desktop kept from happening is explained in the user's words (the pages show
    // that beside the failure).
    if (was_active && !is_active(snapshot) && snapshot.failure) app.services().desktop->note_failure(*snapshot.failure);
    app.events().emit(kAppStateEvent, snapshot.to_json());
    // With the indicator switched off, the window is hidden at once, failures are not shown on it
    // and no later hide is needed.
    if (!snapshot.show_dictation_indicator) {
        post_indicator_step(app, IndicatorStep::Hide);
        return false;
    }
    const bool now_active = is_active(snapshot);
    // Covers only a recording that never began. If the state was active before, the branches below
    // handle the ending.
    if (recording_not_started && !was_active && !now_active && snapshot.failure) {
        post_indicator_step(app, IndicatorStep::Failure, *snapshot.failure);
        return true;
    }
    if (!was_active && now_active) post_indicator_step(app, IndicatorStep::ShowAndOpen);
    if (was_active && now_active) post_indicator_step(app, IndicatorStep::Show);
    if (was_active && !now_active) {
        if (snapshot.failure) {
            post_indicator_step(app, IndicatorStep::Failure, *snapshot.failure);
        } else {
            post_indicator_step(app, IndicatorStep::PreHide);
        }
        return true;
    }
    return false;
}

void hide_indicator_if_idle(const AppHandle& app, Guarded<EngineSnapshot>& slot) {
    // The hide is queued while the lock is held: a recording published after this check is
    // queued after the hide, and its show wins.
    slot.with_lock([&](const EngineSnapshot& stored) {
        if (!is_active(stored)) post_indicator_step(app, IndicatorStep::Hide);
    });
}

// No engine means no level, which is published as an empty value.
void sync_live_level(Watched<std::optional<InputLevel>>& live_level, const dictation::DictationEngine* engine) {
    live_level.set(engine ? engine->input_level() : std::nullopt);
}

// The snapshot's settings are laid over the file's configuration. Onboarding is passed in
// separately because the app keeps it outside the snapshot.
Config config_from_snapshot(const EngineSnapshot& s, bool onboarding_completed) {
    Config c = s.settings_over(config::load_config());
    c.macos_onboarding_completed = onboarding_completed;
    return c;
}

EngineSnapshot current_snapshot_or_default(const Guarded<EngineSnapshot>& slot) { return slot.copy(); }

}  // namespace voxtera::desktop
