// What the shell's handlers, commands and threads share: `AppState` with one lock or atomic per
// member, the live input level beside it, the engine channel's messages and the small records
// kept in the state, and the page records that cross the bridge.
#pragma once

#include <voxtera/audio/capture.hpp>
#include <voxtera/config.hpp>
#include <voxtera/dictation.hpp>
#include <voxtera/dictation/channel.hpp>
#include <voxtera/guarded.hpp>
#include <voxtera/hotkey.hpp>
#include <voxtera/expected.hpp>
#include <voxtera/stt.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace voxtera::desktop {

using audio::capture::InputLevel;
using config::Config;
using dictation::EngineSnapshot;

using voxtera::Guarded;
using voxtera::Watched;

// ---- The engine channel ------------------------------------------------------------------

// The engine's answer to a new configuration: its new snapshot, or its error text.
using EngineReply = expected<EngineSnapshot, std::string>;

// Who answers one configuration request. The engine thread takes it before applying; a
// requester that stops waiting abandons it, and an abandoned request is never applied. Once the
// engine thread has taken it, the requester waits for that answer.
class ApplyTicket {
public:
    // Engine thread: true when the request still stands (it is now the engine's to answer).
    bool take() { return advance(Taken); }
    // Requester: true when the engine thread had not taken it (it will skip it).
    bool abandon() { return advance(Abandoned); }

private:
    enum State { Pending, Taken, Abandoned };
    bool advance(State to) {
        int expected = Pending;
        return state_.compare_exchange_strong(expected, to);
    }
    std::atomic<int> state_{Pending};
};

struct ApplyConfig {
    Config config;
    dictation::Sender<EngineReply> reply;
    std::shared_ptr<ApplyTicket> ticket;
};
struct HotkeyToggle {};
struct HotkeyPressed {};
struct HotkeyReleased {};

// The engine thread's messages, in the order of their kinds.
using EngineCommand = std::variant<ApplyConfig, HotkeyToggle, HotkeyPressed, HotkeyReleased>;

// ---- Records kept in the state ----------------------------------------------------------

struct RuntimeHotkeyConfig {
    std::string mode;  // "hold" or "toggle"; empty before the first configuration
    hotkey::HotkeyBinding binding;
    // True exactly when the binding has a system-wide shortcut form and it is registered.
    bool has_global_shortcut = false;
};

struct MicMeterControl {
    // Present while a meter started by a page may be running; sending (or dropping it) stops it.
    std::optional<dictation::Sender<bool>> stop;
    InputLevel level;  // what the page reads; 0 while idle
    // Counts the stops: a start that is still opening its capture when a stop (or another start)
    // comes does not install its meter afterwards.
    std::uint64_t generation = 0;
};

struct AccountTierCache {
    struct Entry {
        std::string token;    // trimmed, never empty
        bool answer = false;  // true: the account service recognised the token
    };
    std::optional<Entry> entry;
};

// The last list of input device names read; nothing before the first read (an empty list is a
// read that found no device).
using MicrophoneCache = std::optional<std::vector<std::string>>;

struct AppState {
    AppState(dictation::Sender<EngineCommand> commands, EngineSnapshot first_snapshot,
             std::shared_ptr<stt::SpeechToText> speech, bool onboarding_completed);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    Guarded<dictation::Sender<EngineCommand>> engine_commands;
    std::shared_ptr<Guarded<EngineSnapshot>> snapshot;
    std::shared_ptr<stt::SpeechToText> stt;
    std::shared_ptr<Guarded<RuntimeHotkeyConfig>> hotkey_runtime;
    std::shared_ptr<Guarded<bool>> onboarding_completed;
    Guarded<MicMeterControl> mic_meter;
    std::shared_ptr<std::atomic<bool>> hotkeys_paused;
    // Wakes the hotkey reader for a pass (set by the reader while it runs): called after a
    // change of `hotkey_runtime` or `hotkeys_paused`, which the reader otherwise sees only at
    // the next key event.
    std::shared_ptr<Guarded<std::function<void()>>> hotkey_reader_wake;
    std::shared_ptr<Guarded<AccountTierCache>> account_tier_cache;
    std::shared_ptr<Guarded<MicrophoneCache>> microphones;
};

// The level of whichever capture the engine has open; empty while it has none. The audio-level
// thread waits on it.
using LiveLevel = std::shared_ptr<Watched<std::optional<InputLevel>>>;
LiveLevel make_live_level();

// ---- Page records -----------------------------------------------------------------------

// A settings change sent by a page: every member optional; an absent member leaves its setting
// unchanged. `mic_device` has three states: absent (unchanged), null (the system default
// device) or a name.
struct SaveSettingsInput {
    std::optional<std::optional<std::string>> mic_device;
    std::optional<config::PromptMode> prompt_mode;  // read leniently from the page's text
    std::optional<std::string> transcription_endpoint;
    std::optional<std::vector<std::string>> dictionary_terms;
    std::optional<config::HotkeyMode> hotkey_mode;  // read leniently from the page's text
    std::optional<std::string> hotkey;
    std::optional<std::string> api_token;
    std::optional<bool> show_dictation_indicator;
    std::optional<bool> start_with_windows;  // launch at login; not stored in config.toml
    std::optional<bool> onboarding_completed;

    bool operator==(const SaveSettingsInput&) const = default;
};

struct SettingsPayload {
    EngineSnapshot snapshot;
    std::vector<std::string> microphones;
    bool start_with_windows = false;
};

struct OnboardingStatus {
    bool is_macos = false;  // false on this platform
    bool completed = false;
    bool accessibility_trusted = false;
    bool microphone_granted = false;
    // What does not work in this desktop session and what to do (written only when there is any).
    std::vector<std::string> desktop_notices = {};
    std::optional<std::string> hotkey_hint = {};  // for the settings' shortcut section
    // Where the paste keystroke needs the desktop's consent (its remote-desktop service): "asking",
    // "given", "refused", "expired", "unavailable" or "failed". None elsewhere.
    std::optional<std::string> desktop_consent = std::nullopt;
    // Holding the hotkey cannot record on this desktop (written only then).
    bool hold_works = true;
    // The last failed paste that the desktop kept from happening, and what it means for the user.
    std::optional<std::string> paste_failure = std::nullopt;
    std::optional<std::string> paste_failure_notice = std::nullopt;
    bool operator==(const OnboardingStatus&) const = default;
};

struct AccountStatus {
    bool connected = false;
    std::optional<std::string> email;
    std::optional<std::string> name;
    bool operator==(const AccountStatus&) const = default;
};

}  // namespace voxtera::desktop
