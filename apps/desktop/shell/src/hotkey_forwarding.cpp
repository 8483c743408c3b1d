#include <shell/hotkey_forwarding.hpp>

#include <shell/engine.hpp>

#include <voxtera/log.hpp>

#include <memory>

namespace voxtera::desktop {

namespace {

constexpr std::string_view kOption = "--hotkey";

constexpr ForwardedHotkey kAll[] = {ForwardedHotkey::Press, ForwardedHotkey::Release, ForwardedHotkey::Toggle};

// A moment further ahead than this is no moment a launch of this machine made: it counts as now
// (it would otherwise hold back every later press and release).
constexpr std::uint64_t kMostAheadNs = 1'000'000'000;

bool send_or_log(AppState& state, EngineCommand command) {
    auto sent = send_engine_command(state, std::move(command));
    if (!sent) log::line("[voxtera] {}", sent.error());
    return static_cast<bool>(sent);
}

}  // namespace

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

int forward_hotkey(const std::string& identifier, ForwardedHotkey hotkey, std::optional<std::uint64_t> made_ns) {
    return forwarder::forward_hotkey(identifier, hotkey, "--hotkey " + std::string(forwarded_hotkey_word(hotkey)),
                                     made_ns.value_or(forwarder::monotonic_now_ns()));
}

bool handle_forwarded_hotkey(AppState& state, ForwardedKey& key, ForwardedHotkey hotkey, std::uint64_t made_ns) {
    std::optional<EngineCommand> command;
    const bool toggle_mode = config::normalize_hotkey_mode(state.hotkey_runtime->copy().mode) == "toggle";
    if (hotkey != ForwardedHotkey::Toggle) {
        // An edge made before one already applied: the key has moved on since.
        if (key.last_edge_ns && made_ns < *key.last_edge_ns) {
            log::line("[voxtera] --hotkey {} made {} ms before the last key edge: dropped",
                      forwarded_hotkey_word(hotkey), (*key.last_edge_ns - made_ns) / 1'000'000);
            return true;
        }
        key.last_edge_ns = made_ns;
    }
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
        requests.with_argument[forwarder::hotkey_request_name(h)] = [&state, key, h](std::string_view argument) {
            const std::uint64_t now = forwarder::monotonic_now_ns();
            std::uint64_t made = now;
            if (!argument.empty()) {
                const auto moment = forwarder::parse_hotkey_moment(argument);
                if (!moment) {
                    log::line("[voxtera] --hotkey {}: not a moment: \"{}\"", forwarded_hotkey_word(h),
                              log::one_line(argument));
                    return false;
                }
                if (*moment <= now + kMostAheadNs) made = *moment;
            }
            AppState* s = state.load();
            return s && handle_forwarded_hotkey(*s, *key, h, made);
        };
    }
}

}  // namespace voxtera::desktop
