#include <shell/hotkey_forwarding.hpp>

#include <shell/engine.hpp>

#include <voxtera/log.hpp>

#include <memory>

namespace voxtera::desktop {

namespace {

constexpr std::string_view kOption = "--hotkey";
constexpr std::string_view kRequestPrefix = "hotkey ";
// How long a forwarding launch waits for the running instance's answer (which it gives as soon
// as the word is on the engine's channel).
constexpr std::chrono::seconds kAnswerWait{3};

constexpr ForwardedHotkey kAll[] = {ForwardedHotkey::Press, ForwardedHotkey::Release, ForwardedHotkey::Toggle};

std::string request_line(ForwardedHotkey hotkey) {
    return std::string(kRequestPrefix) + std::string(forwarded_hotkey_word(hotkey));
}

bool send_or_log(AppState& state, EngineCommand command) {
    auto sent = send_engine_command(state, std::move(command));
    if (!sent) log::line("[voxtera] {}", sent.error());
    return static_cast<bool>(sent);
}

}  // namespace

std::optional<ForwardedHotkey> parse_forwarded_hotkey(std::string_view word) {
    for (const ForwardedHotkey h : kAll) {
        if (word == forwarded_hotkey_word(h)) return h;
    }
    return std::nullopt;
}

std::string_view forwarded_hotkey_word(ForwardedHotkey hotkey) {
    switch (hotkey) {
        case ForwardedHotkey::Press: return "press";
        case ForwardedHotkey::Release: return "release";
        case ForwardedHotkey::Toggle: return "toggle";
    }
    return {};
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
    // args[0] is the program; anything else without the option is left to the toolkit, as before.
    bool asked = false;
    for (std::size_t i = 1; i < args.size(); ++i) asked = asked || args[i] == kOption;
    if (!asked) return StartApplication{};
    const std::string usage = "takes one word: press, release or toggle";
    if (args.size() < 3 || args[1] != kOption) {
        return UsageError{"[voxtera] --hotkey " + usage + " (voxtera_desktop --hotkey press)"};
    }
    if (args.size() > 3) return UsageError{"[voxtera] --hotkey " + usage + ", and nothing after it"};
    const auto hotkey = parse_forwarded_hotkey(args[2]);
    if (!hotkey) return UsageError{"[voxtera] --hotkey " + usage + ", not \"" + args[2] + "\""};
    return *hotkey;
}

int forward_hotkey(const std::string& identifier, ForwardedHotkey hotkey) {
    using Answer = fw::SingleInstance::Answer;
    const std::string_view word = forwarded_hotkey_word(hotkey);
    const auto answer = fw::SingleInstance::tell_running(identifier, request_line(hotkey), kAnswerWait);
    if (!answer) {
        log::line("[voxtera] --hotkey {}: cannot reach the running Voxtera: {}", word, answer.error());
        return 1;
    }
    switch (*answer) {
        case Answer::Taken: return 0;
        case Answer::NotRunning:
            log::line("[voxtera] --hotkey {}: Voxtera is not running; start it first", word);
            return 1;
        case Answer::Refused:
            log::line(
                "[voxtera] --hotkey {}: the running Voxtera did not take it (still starting, or its engine "
                "stopped)",
                word);
            return 1;
        case Answer::NotUnderstood:
            log::line("[voxtera] --hotkey {}: the running Voxtera does not know this request (another version)", word);
            return 1;
        case Answer::NoAnswer: log::line("[voxtera] --hotkey {}: the running Voxtera did not answer", word); return 1;
    }
    return 1;
}

bool handle_forwarded_hotkey(AppState& state, ForwardedKey& key, ForwardedHotkey hotkey) {
    std::optional<EngineCommand> command;
    const bool toggle_mode = config::normalize_hotkey_mode(state.hotkey_runtime->copy().mode) == "toggle";
    switch (hotkey) {
        case ForwardedHotkey::Press:
            if (key.down) return true;  // the desktop repeating the key
            key.down = true;
            if (toggle_mode) {
                command = HotkeyToggle{};
            } else {
                command = HotkeyPressed{};
            }
            break;
        case ForwardedHotkey::Release:
            if (!key.down) return true;
            key.down = false;
            if (!toggle_mode) command = HotkeyReleased{};
            break;
        case ForwardedHotkey::Toggle: command = HotkeyToggle{}; break;
    }
    if (!command || state.hotkeys_paused->load()) return true;
    return send_or_log(state, std::move(*command));
}

void add_forwarded_hotkey_requests(fw::InstanceRequests& requests, const std::atomic<AppState*>& state) {
    // One key state for the three words, used by the listener thread alone.
    auto key = std::make_shared<ForwardedKey>();
    for (const ForwardedHotkey h : kAll) {
        requests.others[request_line(h)] = [&state, key, h] {
            AppState* s = state.load();
            return s && handle_forwarded_hotkey(*s, *key, h);
        };
    }
}

}  // namespace voxtera::desktop
