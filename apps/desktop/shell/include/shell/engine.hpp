// The engine thread: the one owner of the DictationEngine. Other parts of the shell talk to it
// through EngineCommand messages; it publishes every new snapshot (stored in AppState, sent to
// the pages as "app-state", the indicator window shown or hidden) and keeps the live level
// pointed at the engine's open capture.
#pragma once

#include <shell/app_handle.hpp>
#include <shell/state.hpp>

#include <voxtera/threads.hpp>

#include <stop_token>

namespace voxtera::desktop {

// Event names sent to the pages.
inline constexpr const char* kAppStateEvent = "app-state";
inline constexpr const char* kIndicatorOpenEvent = "indicator-open";
inline constexpr const char* kIndicatorPreHideEvent = "indicator-pre-hide";
// A dictation failed: the indicator shows the failure's text (the payload) until it is hidden.
inline constexpr const char* kIndicatorFailureEvent = "indicator-failure";

// The thread's body: creates the engine from `startup`, then serves the channel until every
// sender is gone or `stop` is asked for. Between messages it sleeps, waking only while a job runs
// (to take its texts) and when an indicator hide is due.
void run_engine_thread(const AppHandle& app, std::shared_ptr<Guarded<EngineSnapshot>> snapshot,
                       dictation::Receiver<EngineCommand> commands, Config startup,
                       std::shared_ptr<stt::SpeechToText> stt, LiveLevel live_level, std::stop_token stop = {});

// Starts run_engine_thread as the loop "engine" (std::system_error when no thread can be
// started).
StoppableLoop start_engine_thread(const AppHandle& app, dictation::Receiver<EngineCommand> commands, Config startup,
                                  LiveLevel live_level);

// Hands a configuration to the engine and waits at most the engine-reply limit for its new
// snapshot or its error text. A request given up on is never applied later.
EngineReply apply_engine_config(const AppHandle& app, Config config);

// Queues a hotkey message; never waits for the engine.
expected<void, std::string> send_engine_command(AppState& state, EngineCommand command);

// Stores a new snapshot and publishes it: "app-state" to the pages, then the indicator shown
// ("indicator-open" after it) or, once nothing is active any more, "indicator-pre-hide" (or
// "indicator-failure" with the text when the dictation failed). With `recording_not_started`
// (a hotkey found no microphone to record from), the indicator shows the snapshot's failure
// text at once.
// Returns true when the indicator is to be hidden after the hide delay (the caller runs
// hide_indicator_if_idle then).
bool store_snapshot(const AppHandle& app, Guarded<EngineSnapshot>& slot, EngineSnapshot snapshot,
                    bool recording_not_started = false);

// The end of the hide delay: hides the indicator unless a recording or its processing is under
// way by then.
void hide_indicator_if_idle(const AppHandle& app, Guarded<EngineSnapshot>& slot);

// Points the live level at the engine's open capture (none without an engine or a capture).
void sync_live_level(Watched<std::optional<InputLevel>>& live_level, const dictation::DictationEngine* engine);

// The settings the engine last reported, with the account token and the remembered translation
// style read from config.toml (the snapshot does not carry them).
Config config_from_snapshot(const EngineSnapshot& snapshot, bool onboarding_completed);

// A copy of the stored snapshot.
EngineSnapshot current_snapshot_or_default(const Guarded<EngineSnapshot>& slot);

}  // namespace voxtera::desktop
