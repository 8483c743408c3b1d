#pragma once
// The user's settings record `Config`, its three closed value sets (output style, privacy mode,
// hotkey mode) with their lenient parsers and labels, and the settings file `config.toml`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "voxtera/build_config.hpp"
#include "voxtera/clock.hpp"
#include "voxtera/hotkey.hpp"
#include "voxtera/expected.hpp"

namespace voxtera::config {

// The output style applied after local transcription. "fast" means no cloud rewriting.
class PromptMode {
public:
    enum Value : std::uint8_t {
        Fast,
        Formal,
        Casual,
        Relaxado,
        Yoda,
        TranslateEn,
        TranslateEs,
        TranslateFr,
        TranslateDe,
        TranslateIt,
        TranslatePt,
        TranslateJa,
        TranslateZh,
        TranslateKo,
        TranslateRu,
    };
    static constexpr std::size_t count = 15;

    constexpr PromptMode(Value value = Fast) : value_(value) {}  // NOLINT(google-explicit-constructor)
    constexpr operator Value() const { return value_; }          // NOLINT(google-explicit-constructor)

    // Trimmed, ASCII case-insensitive; aliases "cleanup", "translate" and bare language codes;
    // anything else is "fast". Never fails.
    static PromptMode parse_lenient(std::string_view text);
    // All fifteen values in order.
    static const std::array<PromptMode, count>& all();

    Value value() const { return value_; }
    // "fast", "formal", ..., "translate_ru".
    std::string_view text() const;
    // "Rápido", "Formal", ..., "Traduzir para russo".
    std::string_view label() const;
    // One of the ten "translate_*" styles.
    bool is_translation() const { return value_ >= TranslateEn; }

private:
    Value value_;
};

// Whether the microphone stays open between recordings: "high" (default) or "low".
class PrivacyMode {
public:
    enum Value : std::uint8_t { High, Low };
    constexpr PrivacyMode(Value value = High) : value_(value) {}  // NOLINT(google-explicit-constructor)
    constexpr operator Value() const { return value_; }           // NOLINT(google-explicit-constructor)
    // Exactly "low" (after trimming and ASCII lower-casing) is low; anything else high.
    static PrivacyMode parse_lenient(std::string_view text);
    Value value() const { return value_; }
    std::string_view text() const { return value_ == Low ? "low" : "high"; }

private:
    Value value_;
};

// How the hotkey drives a recording: "hold" (default) or "toggle".
class HotkeyMode {
public:
    enum Value : std::uint8_t { Hold, Toggle };
    constexpr HotkeyMode(Value value = Hold) : value_(value) {}  // NOLINT(google-explicit-constructor)
    constexpr operator Value() const { return value_; }          // NOLINT(google-explicit-constructor)
    // Exactly "toggle" (after trimming and ASCII lower-casing) is toggle; anything else hold.
    static HotkeyMode parse_lenient(std::string_view text);
    Value value() const { return value_; }
    std::string_view text() const { return value_ == Toggle ? "toggle" : "hold"; }

private:
    Value value_;
};

// The settings of the one user, in the order of the keys of config.toml. Copied whole wherever a
// second owner needs it. The member defaults are the in-code defaults (`default_config`).
struct Config {
    std::optional<std::string> mic_device;  // absent: the system's default input device
    PrivacyMode privacy_mode = PrivacyMode::High;
    PromptMode prompt_mode = PromptMode::Fast;
    PromptMode last_translate_mode = PromptMode::TranslateEn;
    std::string transcription_endpoint = std::string(build::default_endpoint_url);
    std::vector<std::string> dictionary_terms;
    HotkeyMode hotkey_mode = HotkeyMode::Hold;
    std::string hotkey = "Right Alt";
    std::string api_token;  // empty: not connected. Never log or show it.
    bool macos_onboarding_completed = false;
    bool show_dictation_indicator = true;

    bool operator==(const Config&) const = default;
};

// One entry of the tray's style submenu.
struct PromptModeOption {
    std::string value;  // the style's text form
    std::string label;
    bool operator==(const PromptModeOption&) const = default;
};

// ---- Values and style modes --------------------------------------------------------------

// The in-code defaults.
Config default_config();
// "Right Alt".
std::string default_hotkey();
// The HTTPS origin of the default worker host, carried by the build.
std::string default_endpoint_url();
// The host of the default endpoint URL.
std::string default_worker_host();

// The host of an address as the endpoint rule and the link rule read it: what follows the first
// "://" up to the first "/", "?", "#" or backslash, after the last "@", before the first ":", with
// ASCII letters lowered. Nothing when there is no "://" or the result is empty.
std::optional<std::string> parse_url_host(std::string_view address);
// True when `host` (lower case) is `domain` or ends with "." followed by it (ASCII case of
// `domain` ignored).
bool host_in_domain(std::string_view host, std::string_view domain);
// True when every reader of the address lands on the host `parse_url_host` gives: its authority
// (what follows the first "://" up to the first "/", "?" or "#") holds no backslash, the host no
// percent sign, and libcurl's URL parser reads the same host. Browsers, text-mode browsers and
// libcurl disagree on such addresses, so a checked host could differ from the one opened.
bool url_host_unambiguous(std::string_view address);

// The canonical text form of the text's style.
std::string normalize_prompt_mode(std::string_view mode);
// "toggle" or "hold".
std::string normalize_hotkey_mode(std::string_view mode);
// True when the text reads as one of the ten translation styles.
bool is_translate_mode(std::string_view mode);
// True when the text reads as anything but "fast".
bool mode_requires_cloud_transform(std::string_view mode);
// The label of the text's style.
std::string prompt_mode_label(std::string_view mode);

// The translation style to remember after `chosen` was chosen with `remembered` remembered.
PromptMode remember_translate_mode(PromptMode chosen, PromptMode remembered);
std::string remember_translate_mode(std::string_view chosen, std::string_view remembered);

// The six entries of the tray's style submenu, in menu order.
std::vector<PromptModeOption> tray_prompt_mode_options(std::string_view current, std::string_view last_translate);

// Whether an account token counts as set: anything is left once its bytes are read as text
// (bytes that are not UTF-8 read as U+FFFD, never as white space) and Unicode white space is
// trimmed from both ends.
bool account_token_set(std::string_view token);

// The account gate: a style other than "fast" needs a recognised account token.
bool mode_allowed_for_account(PromptMode mode, bool account_recognised);
bool mode_allowed_for_account(std::string_view mode, bool account_recognised);
// Empty when allowed, otherwise "Conecte-se para usar estilos com IA.".
std::string mode_account_block_reason(PromptMode mode, bool account_recognised);
std::string mode_account_block_reason(std::string_view mode, bool account_recognised);

// A hotkey sent by a page, checked and put in its display form (from the hotkey grammar).
using hotkey::normalize_hotkey_input;

// ---- The settings file -------------------------------------------------------------------

// $XDG_CONFIG_HOME/voxtera/config.toml (computed anew on each call).
std::filesystem::path config_path();
// The copy kept of a file that does not parse, and the marker that blocks saving.
std::filesystem::path corrupt_copy_path();
std::filesystem::path corrupt_marker_path();
// Why there is no settings path (config_path() is empty): no home folder to put it in.
std::string no_settings_folder_text();

// The text written to a missing settings file on first start.
std::string first_run_text();
// The settings that text holds, normalised: what the first start uses.
Config first_run_config();
// The file form of a record, written as given (no normalisation). Fails on text that is not
// valid UTF-8.
expected<std::string, std::string> serialize_config(const Config& config);

// Reads config.toml anew and gives a normalised record; never fails (problems are logged and
// the in-code defaults used). Writes the first-run text when the file does not exist, and the
// corrupt copy and marker when it does not parse.
Config load_config(const clock::Clock& clock = clock::system());

// Normalises and validates a copy of `config` and writes it atomically (mode 0600). Refused while
// the corrupt marker exists. Of a settings file that reads, only the lines of the keys whose
// value changes are rewritten: comments, keys and tables this version does not know, the order
// and the spacing stay as they were.
expected<void, std::string> save_config(const Config& config);
// Told the exact text a save writes, once every check has passed, just before it is written (a
// caller that must note what the file will hold does it there: the text is computed once, over
// the file as it is then).
class BeforeWrite {
public:
    virtual ~BeforeWrite() = default;
    virtual void operator()(std::string_view text) = 0;
};
expected<void, std::string> save_config(const Config& config, BeforeWrite& before_write);

// The exact text save_config writes for a record (normalised and validated) over config.toml as
// it is now, or its error text.
expected<std::string, std::string> saved_text(const Config& config);

// Removes the temporary copies of config.toml that a killed save left behind; how many.
int remove_stale_temporary_copies();

// Normalisation applied on every load.
Config normalize_loaded_config(Config config);
// Trimmed, non-empty, unique ignoring ASCII case; first-seen form and order kept.
std::vector<std::string> normalize_dictionary_terms(const std::vector<std::string>& terms);
// The display form of a valid hotkey, otherwise "Right Alt" (logged).
std::string normalize_hotkey(std::string_view hotkey);
// The endpoint rule: the endpoint to store, or one error text.
expected<std::string, std::string> validate_transcription_endpoint(std::string_view endpoint);

}  // namespace voxtera::config

// Styles and modes print as their text forms.
template <>
struct fmt::formatter<voxtera::config::PromptMode> : fmt::formatter<std::string_view> {
    auto format(voxtera::config::PromptMode m, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(m.text(), ctx);
    }
};
template <>
struct fmt::formatter<voxtera::config::PrivacyMode> : fmt::formatter<std::string_view> {
    auto format(voxtera::config::PrivacyMode m, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(m.text(), ctx);
    }
};
template <>
struct fmt::formatter<voxtera::config::HotkeyMode> : fmt::formatter<std::string_view> {
    auto format(voxtera::config::HotkeyMode m, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(m.text(), ctx);
    }
};
