// The closed value sets (styles, privacy, hotkey modes) with their parsers and labels, the
// in-code defaults, and the rules built on the styles (remembered translation, tray entries,
// account gate).
#include "voxtera/config.hpp"

#include "voxtera/build_config.hpp"
#include "voxtera/text.hpp"

namespace voxtera::config {

namespace {

// One style: text is the key that parsing compares and text() returns, label is the wording
// label() returns.
struct ModeInfo {
    std::string_view text;
    std::string_view label;
};

// The row number is the enum value: parse_lenient casts an index to Value, and text() and label()
// index with value_. Moving a row without moving its enumerator would swap styles silently. Keys
// must be lower case, since they are compared with a lowered key. From TranslateEn on, each row
// must begin with "translate_", because the short-code loop cuts that many characters off.
constexpr std::array<ModeInfo, PromptMode::count> mode_table{{
    {"fast", "Rápido"},
    {"formal", "Formal"},
    {"casual", "Casual"},
    {"relaxado", "Relaxado"},
    {"yoda", "Yoda"},
    {"translate_en", "Traduzir para inglês"},
    {"translate_es", "Traduzir para espanhol"},
    {"translate_fr", "Traduzir para francês"},
    {"translate_de", "Traduzir para alemão"},
    {"translate_it", "Traduzir para italiano"},
    {"translate_pt", "Traduzir para português"},
    {"translate_ja", "Traduzir para japonês"},
    {"translate_zh", "Traduzir para chinês"},
    {"translate_ko", "Traduzir para coreano"},
    {"translate_ru", "Traduzir para russo"},
}};

constexpr std::string_view account_block_reason = "Conecte-se para usar estilos com IA.";

// Common first step of the lenient parsers: trim Unicode white space, lower-case ASCII letters.
std::string lenient_key(std::string_view text) {
    // Broken UTF-8 is decoded before trimming, so the trim works on whole characters. The
    // parameter does not get in the way of text::, as a name before :: is looked up only among
    // namespaces and types.
    if (!text::is_valid_utf8(text)) return text::ascii_lower(text::trim(text::decode_lossy(text)));
    return text::ascii_lower(text::trim(text));
}

}  // namespace

// ---- Modes ---------------------------------------------------------------------------------

PromptMode PromptMode::parse_lenient(std::string_view input) {
    // The order is exact key, then the two aliases, then bare language codes. For example " JA "
    // becomes "ja", matches no full key or alias, and then equals "translate_ja" without its first
    // 10 characters, giving the Japanese row. Unknown input ends as Fast, the one style that needs
    // no account.
    const std::string key = lenient_key(input);
    if (key.empty()) return Fast;
    for (std::size_t i = 0; i < mode_table.size(); ++i) {
        if (mode_table[i].text == key) return static_cast<Value>(i);
    }
    if (key == "cleanup") return Formal;
    if (key == "translate") return TranslateEn;
    for (std::size_t i = TranslateEn; i < mode_table.size(); ++i) {
        if (mode_table[i].text.substr(std::string_view("translate_").size()) == key) return static_cast<Value>(i);
    }
    return Fast;
}

// Built on the first call in enum order and kept for the life of the program, so callers may hold
// the reference.
const std::array<PromptMode, PromptMode::count>& PromptMode::all() {
    static const std::array<PromptMode, count> values = [] {
        std::array<PromptMode, count> out{};
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<Value>(i);
        return out;
    }();
    return values;
}

std::string_view PromptMode::text() const { return mode_table[value_].text; }

std::string_view PromptMode::label() const { return mode_table[value_].label; }

// Anything but "low" gives High, so a damaged value does not select the mode in which the engine
// keeps a microphone stream open.
PrivacyMode PrivacyMode::parse_lenient(std::string_view text) { return lenient_key(text) == "low" ? Low : High; }

HotkeyMode HotkeyMode::parse_lenient(std::string_view text) { return lenient_key(text) == "toggle" ? Toggle : Hold; }

Config default_config() { return Config{}; }

std::string default_hotkey() { return "Right Alt"; }

std::string default_endpoint_url() { return std::string(build::default_endpoint_url); }

// The result is a key of the table whatever comes in: "Cleanup" gives "formal", an unknown word
// gives "fast".
std::string normalize_prompt_mode(std::string_view mode) { return std::string(PromptMode::parse_lenient(mode).text()); }

std::string normalize_hotkey_mode(std::string_view mode) { return std::string(HotkeyMode::parse_lenient(mode).text()); }

bool is_translate_mode(std::string_view mode) { return PromptMode::parse_lenient(mode).is_translation(); }

// A misspelt mode parses as Fast and so counts as needing no cloud step.
bool mode_requires_cloud_transform(std::string_view mode) {
    return PromptMode::parse_lenient(mode) != PromptMode::Fast;
}

std::string prompt_mode_label(std::string_view mode) { return std::string(PromptMode::parse_lenient(mode).label()); }

// A translation just chosen wins, then the remembered one, then English, so the result is a
// translation in all cases. Choosing Formal with French remembered keeps French.
PromptMode remember_translate_mode(PromptMode chosen, PromptMode remembered) {
    if (chosen.is_translation()) return chosen;
    if (remembered.is_translation()) return remembered;
    return PromptMode::TranslateEn;
}

std::string remember_translate_mode(std::string_view chosen, std::string_view remembered) {
    return std::string(
        remember_translate_mode(PromptMode::parse_lenient(chosen), PromptMode::parse_lenient(remembered)).text());
}

// The menu has one translation slot, filled by the remembering rule: current "casual" with last
// "translate_ja" puts Japanese fifth, before Yoda.
std::vector<PromptModeOption> tray_prompt_mode_options(std::string_view current, std::string_view last_translate) {
    const PromptMode translation =
        remember_translate_mode(PromptMode::parse_lenient(current), PromptMode::parse_lenient(last_translate));
    std::vector<PromptModeOption> out;
    // The explicit PromptMode(...) gives the list one element type; mixed with translation, bare
    // enumerators would not deduce.
    for (PromptMode m : {PromptMode(PromptMode::Fast), PromptMode(PromptMode::Formal), PromptMode(PromptMode::Casual),
                         PromptMode(PromptMode::Relaxado), translation, PromptMode(PromptMode::Yoda)}) {
        out.push_back({std::string(m.text()), std::string(m.label())});
    }
    return out;
}

// A token made only of white space counts as not set.
bool account_token_set(std::string_view token) { return !text::trim(text::decode_lossy(token)).empty(); }

bool mode_allowed_for_account(PromptMode mode, bool account_recognised) {
    return account_recognised || mode == PromptMode::Fast;
}

bool mode_allowed_for_account(std::string_view mode, bool account_recognised) {
    return mode_allowed_for_account(PromptMode::parse_lenient(mode), account_recognised);
}

// An empty string means the style is allowed; otherwise the text is what the user is told.
std::string mode_account_block_reason(PromptMode mode, bool account_recognised) {
    return mode_allowed_for_account(mode, account_recognised) ? std::string() : std::string(account_block_reason);
}

std::string mode_account_block_reason(std::string_view mode, bool account_recognised) {
    return mode_account_block_reason(PromptMode::parse_lenient(mode), account_recognised);
}

}  // namespace voxtera::config
