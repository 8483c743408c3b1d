/*
 * Carries one hotkey word from the command line to the running instance and turns its answer into
 * an exit status. forwarder_main checks the argument count and the word, then forward_hotkey sends
 * the line built by hotkey_request_line and waits for the answer. Every outcome but Taken gives 1,
 * with a line on standard error for each known cause. parse_hotkey_moment is the reverse of the
 * line's last part. Nothing here keeps state between calls.
 */
#include <forwarder/forward.hpp>

#include <framework/desktop.hpp>
#include <framework/log.hpp>

#include <charconv>
#include <chrono>
#include <ctime>

namespace voxtera::forwarder {

namespace fw = voxtera::framework;

namespace {

// Ends in a space because the word is appended directly: Press made at 1500 becomes "hotkey press
// 1500".
constexpr std::string_view kRequestPrefix = "hotkey ";
// How long a forwarding launch waits for the running instance's answer (which it gives as soon
// as the word is on the engine's channel).
constexpr std::chrono::seconds kAnswerWait{3};

// Parsing searches only this list, so a new enumerator has to be added here as well as in the
// switch of forwarded_hotkey_word.
constexpr ForwardedHotkey kAll[] = {ForwardedHotkey::Press, ForwardedHotkey::Release, ForwardedHotkey::Toggle};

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

std::uint64_t monotonic_now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Both parts are widened before the arithmetic: 2 s and 5 ns give 2000000005.
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::string hotkey_request_name(ForwardedHotkey hotkey) {
    return std::string(kRequestPrefix) + std::string(forwarded_hotkey_word(hotkey));
}

std::string hotkey_request_line(ForwardedHotkey hotkey, std::uint64_t made_ns) {
    return hotkey_request_name(hotkey) + " " + std::to_string(made_ns);
}

std::optional<std::uint64_t> parse_hotkey_moment(std::string_view argument) {
    std::uint64_t value = 0;
    const char* end = argument.data() + argument.size();
    const auto [at, error] = std::from_chars(argument.data(), end, value);
    // The whole argument has to be digits. from_chars reports an overflow or a missing number
    // through `error`, while "12x" parses as 12 but stops before `end` and is refused here.
    if (argument.empty() || error != std::errc() || at != end) return std::nullopt;
    return value;
}

int forward_hotkey(const std::string& identifier, ForwardedHotkey hotkey, const std::string& label,
                   std::uint64_t made_ns) {
    using Answer = fw::SingleInstance::Answer;
    // A lost press or toggle leaves the user speaking to nobody: they are told where they look.
    const bool starts_dictation = hotkey != ForwardedHotkey::Release;
    auto failed = [&](Failure failure) {
        // The log line is already out when this runs, so a slow notification service cannot delay
        // it. Whether the notification was shown does not change the status.
        if (starts_dictation) notify_key_lost(failure);
        return 1;
    };
    const auto answer = fw::SingleInstance::tell_running(identifier, hotkey_request_line(hotkey, made_ns), kAnswerWait);
    if (!answer) {
        fw::log::line("[voxtera] {}: cannot reach the running Voxtera: {}", label, answer.error());
        return failed(Failure::NotTaken);
    }
    switch (*answer) {
        case Answer::Taken: return 0;
        case Answer::NotRunning:
            fw::log::line("[voxtera] {}: Voxtera is not running; start it first", label);
            return failed(Failure::NotRunning);
        case Answer::Refused:
            fw::log::line("[voxtera] {}: the running Voxtera did not take it (still starting, or its engine stopped)",
                          label);
            return failed(Failure::NotTaken);
        case Answer::NotUnderstood:
            fw::log::line("[voxtera] {}: the running Voxtera does not know this request (another version)", label);
            return failed(Failure::NotTaken);
        case Answer::NoAnswer:
            fw::log::line("[voxtera] {}: the running Voxtera did not answer", label);
            return failed(Failure::NotTaken);
    }
    return 1;
}

int forwarder_main(int argc, char** argv, const std::string& identifier, std::uint64_t made_ns) {
    const std::string usage = "[voxtera] voxtera_hotkey takes one word: press, release or toggle";
    // argv[1] may be read only past this check.
    if (argc != 2) {
        fw::log::write_line(usage + (argc < 2 ? " (voxtera_hotkey press)" : ", and nothing after it"));
        return kUsageExitStatus;
    }
    const auto hotkey = parse_forwarded_hotkey(argv[1]);
    if (!hotkey) {
        fw::log::write_line(usage + ", not \"" + argv[1] + "\"");
        return kUsageExitStatus;
    }
    return forward_hotkey(identifier, *hotkey, "voxtera_hotkey " + std::string(argv[1]), made_ns);
}

}  // namespace voxtera::forwarder
