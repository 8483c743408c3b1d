/*
 * Builds the state shared across the shell. Most members are shared pointers to guarded values, so
 * other threads can hold one without holding AppState. The snapshot and the onboarding flag start
 * from the arguments; hotkeys start unpaused, so shortcut events are acted on from the beginning.
 */
#include <shell/state.hpp>

namespace voxtera::desktop {

AppState::AppState(dictation::Sender<EngineCommand> commands, EngineSnapshot first_snapshot,
                   std::shared_ptr<stt::SpeechToText> speech, bool onboarding)
    : engine_commands(std::move(commands)),
      snapshot(std::make_shared<Guarded<EngineSnapshot>>(std::move(first_snapshot))),
      stt(std::move(speech)),
      hotkey_runtime(std::make_shared<Guarded<RuntimeHotkeyConfig>>()),
      onboarding_completed(std::make_shared<Guarded<bool>>(onboarding)),
      hotkeys_paused(std::make_shared<std::atomic<bool>>(false)),
      hotkey_reader_wake(std::make_shared<Guarded<std::function<void()>>>()),
      account_tier_cache(std::make_shared<Guarded<AccountTierCache>>()),
      microphones(std::make_shared<Guarded<MicrophoneCache>>()) {}

LiveLevel make_live_level() { return std::make_shared<Watched<std::optional<InputLevel>>>(); }

}  // namespace voxtera::desktop
