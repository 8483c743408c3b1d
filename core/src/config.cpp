/*
 * Loads, repairs, checks and saves the settings file, and turns mode names and endpoint addresses
 * into checked values. Loading is forgiving: load_config parses the TOML, reads unknown mode names
 * as defaults and passes the record through normalize_loaded_config, so the caller gets a usable
 * Config even when the file is bad. Saving is stricter: save_config refuses a bad endpoint or text
 * that is not UTF-8. The two share state on disk: a file that does not parse makes load_config
 * leave a marker, and save_config refuses while that marker exists. Both directions pass the
 * endpoint through validate_transcription_endpoint.
 */
#include "voxtera/config.hpp"

#include <curl/curl.h>
#include <sys/stat.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <unordered_set>

#include "voxtera/build_config.hpp"
#include "voxtera/fsutil.hpp"
#include "voxtera/hotkey.hpp"
#include "voxtera/http.hpp"
#include "voxtera/log.hpp"
#include "voxtera/paths.hpp"
#include "voxtera/text.hpp"

namespace voxtera::config {

namespace fs = std::filesystem;

namespace {

// text is the spelling that the parser matches and the settings file stores; label is for display
// and is not matched when parsing.
struct ModeInfo {
    std::string_view text;
    std::string_view label;
};

// Indexed by the numeric value of PromptMode, so the rows must stay in the order of its
// enumerators. The translation rows must come last and start with "translate_", because
// parse_lenient cuts that prefix off every row from TranslateEn on. An enumerator added without a
// row would get empty texts.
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
    if (!text::is_valid_utf8(text)) return text::ascii_lower(text::trim(text::decode_lossy(text)));
    return text::ascii_lower(text::trim(text));
}

}  // namespace

// ---- Modes ---------------------------------------------------------------------------------

PromptMode PromptMode::parse_lenient(std::string_view input) {
    // Tries the exact stored text first, then two aliases, then a bare language code, and falls
    // back to Fast, so no input is an error. For example " Translate_ES " becomes "translate_es"
    // and matches row 6 directly, while "es" reaches the same row through the last loop.
    const std::string key = lenient_key(input);
    if (key.empty()) return Fast;
    for (std::size_t i = 0; i < mode_table.size(); ++i) {
        if (mode_table[i].text == key) return static_cast<Value>(i);
    }
    if (key == "cleanup") return Formal;
    if (key == "translate") return TranslateEn;
    // Starting at TranslateEn keeps substr valid: the prefix is 10 characters long, and cutting 10
    // from a shorter text such as "fast" would throw std::out_of_range.
    for (std::size_t i = TranslateEn; i < mode_table.size(); ++i) {
        if (mode_table[i].text.substr(std::string_view("translate_").size()) == key) return static_cast<Value>(i);
    }
    return Fast;
}

const std::array<PromptMode, PromptMode::count>& PromptMode::all() {
    // Filled once, on the first call, in enumerator order. Callers get a reference to this static
    // array, so it stays valid after the call.
    static const std::array<PromptMode, count> values = [] {
        std::array<PromptMode, count> out{};
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<Value>(i);
        return out;
    }();
    return values;
}

// The lookup is not range-checked: value_ must be below count.
std::string_view PromptMode::text() const { return mode_table[value_].text; }

std::string_view PromptMode::label() const { return mode_table[value_].label; }

// Only "low" lowers the privacy level; an empty, misspelt or unknown text gives High.
PrivacyMode PrivacyMode::parse_lenient(std::string_view text) {
    return lenient_key(text) == "low" ? Low : High;
}

// Anything but "toggle" reads as Hold, including empty text.
HotkeyMode HotkeyMode::parse_lenient(std::string_view text) {
    return lenient_key(text) == "toggle" ? Toggle : Hold;
}

Config default_config() { return Config{}; }

// The replacement that normalize_hotkey returns when a hotkey cannot be parsed.
std::string default_hotkey() { return "Right Alt"; }

std::string default_endpoint_url() { return std::string(build::default_endpoint_url); }

// Goes through the enum and back, so aliases come out in the stored spelling: "cleanup" gives
// "formal" and "fr" gives "translate_fr".
std::string normalize_prompt_mode(std::string_view mode) {
    return std::string(PromptMode::parse_lenient(mode).text());
}

std::string normalize_hotkey_mode(std::string_view mode) {
    return std::string(HotkeyMode::parse_lenient(mode).text());
}

bool is_translate_mode(std::string_view mode) { return PromptMode::parse_lenient(mode).is_translation(); }

// An unknown mode parses as Fast and so gives false here.
bool mode_requires_cloud_transform(std::string_view mode) {
    return PromptMode::parse_lenient(mode) != PromptMode::Fast;
}

std::string prompt_mode_label(std::string_view mode) {
    return std::string(PromptMode::parse_lenient(mode).label());
}

// The result is a translation mode whatever comes in. Choosing Formal with TranslateFr remembered
// gives TranslateFr; if neither is a translation, English is used.
PromptMode remember_translate_mode(PromptMode chosen, PromptMode remembered) {
    if (chosen.is_translation()) return chosen;
    if (remembered.is_translation()) return remembered;
    return PromptMode::TranslateEn;
}

std::string remember_translate_mode(std::string_view chosen, std::string_view remembered) {
    return std::string(
        remember_translate_mode(PromptMode::parse_lenient(chosen), PromptMode::parse_lenient(remembered)).text());
}

// Offers a single translation entry instead of one per language: the current mode if it
// translates, else the remembered one. With "fast" and "ja" the list is fast, formal, casual,
// relaxado, translate_ja, yoda.
std::vector<PromptModeOption> tray_prompt_mode_options(std::string_view current, std::string_view last_translate) {
    const PromptMode translation =
        remember_translate_mode(PromptMode::parse_lenient(current), PromptMode::parse_lenient(last_translate));
    std::vector<PromptModeOption> out;
    // The enumerators are wrapped in PromptMode because translation already has that type, and the
    // braced list needs one common element type.
    for (PromptMode m : {PromptMode(PromptMode::Fast), PromptMode(PromptMode::Formal), PromptMode(PromptMode::Casual),
                         PromptMode(PromptMode::Relaxado), translation, PromptMode(PromptMode::Yoda)}) {
        out.push_back({std::string(m.text()), std::string(m.label())});
    }
    return out;
}

// Without a recognised account only Fast is allowed. Text that matches no mode also passes, since
// it parses as Fast.
bool mode_allowed_for_account(std::string_view mode, bool account_recognised) {
    return account_recognised || PromptMode::parse_lenient(mode) == PromptMode::Fast;
}

// An empty result means the mode is allowed, so callers can test the text itself.
std::string mode_account_block_reason(std::string_view mode, bool account_recognised) {
    return mode_allowed_for_account(mode, account_recognised) ? std::string() : std::string(account_block_reason);
}

// ---- The settings file -------------------------------------------------------------------

namespace {

constexpr std::string_view must_be_https = "transcription endpoint must be https (or localhost for dev)";

// Trims valid UTF-8; other bytes are read leniently first so a caller's bad text never crashes.
std::string trim_text(std::string_view s) {
    if (!text::is_valid_utf8(s)) return std::string(text::trim(text::decode_lossy(s)));
    return std::string(text::trim(s));
}

// Returns a view into the caller's text, which must outlive it. Text made only of slashes comes
// out empty, a case that normalize_loaded_config and validate_transcription_endpoint both handle.
std::string_view strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// Host of an address as the endpoint rule reads it; empty when it has none.
std::string rule_host(std::string_view address) { return parse_url_host(address).value_or(std::string()); }

}  // namespace

// Narrows the address from the outside in. After the scheme, "u@Host:8443/x" becomes
// "u@Host:8443", then "Host:8443", then "Host", and is returned as "host". Without "://" or with
// nothing left there is no host.
std::optional<std::string> parse_url_host(std::string_view address) {
    const auto scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string_view rest = address.substr(scheme_end + 3);
    // The authority is cut off before the search for '@', so an '@' in a path or query cannot move
    // the host: "host/a@b" still gives "host". A backslash ends the authority as well.
    rest = rest.substr(0, rest.find_first_of("/?#\\"));
    // The last '@' ends the user part, so "a@b@c" gives "c".
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    // The first colon ends the host, which drops a port. A bracketed IPv6 literal is therefore cut
    // down to "[".
    rest = rest.substr(0, rest.find(':'));
    if (rest.empty()) return std::nullopt;
    return text::ascii_lower(rest);
}

// Empty if the built-in endpoint has no host; host_in_domain then matches nothing against it.
std::string default_worker_host() { return parse_url_host(build::default_endpoint_url).value_or(std::string()); }

// True for the domain itself and its subdomains. The host must already be lower case, since only
// the domain is lowered here. Against "localhost", "app.localhost" passes because index 13 - 9 - 1
// = 3 holds a dot, while "mylocalhost" fails because index 1 holds 'y'.
bool host_in_domain(std::string_view host, std::string_view domain) {
    const std::string name = text::ascii_lower(domain);
    // An empty domain must be refused first: it would equal an empty host, and every text ends
    // with the empty string.
    if (name.empty()) return false;
    if (host == name) return true;
    return host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.';
}

namespace {

bool host_allowed(std::string_view host) {
    // Kept in a named variable because the list below holds only a view of it, which must stay
    // valid during the loop.
    const std::string worker = default_worker_host();
    for (std::string_view allowed : {build::api_host, std::string_view(worker), std::string_view("localhost"),
                                     std::string_view("127.0.0.1")}) {
        if (host_in_domain(host, allowed)) return true;
    }
    return false;
}

// The host libcurl will connect to for `url`, lower-cased; nothing when libcurl refuses the URL.
std::optional<std::string> curl_host(const std::string& url) {
    // The smart pointer releases the URL handle on every return path below.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle) return std::nullopt;
    // Guessing a missing scheme and accepting schemes this libcurl does not support keep the
    // scheme from being the reason for a refusal; what matters here is how the host is read.
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    char* host = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return std::nullopt;
    // The text belongs to libcurl's allocator, so it is copied first and then released with
    // curl_free.
    std::string out = text::ascii_lower(host);
    curl_free(host);
    return out;
}

// A TOML basic string that reads back as `s` (valid UTF-8).
std::string toml_string(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        // Plain char may be signed, and bytes from 0x80 up would then count as below 0x20. The
        // unsigned copy lets multi-byte UTF-8 characters pass through unescaped.
        const auto u = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    out += fmt::format("\\u{:04X}", u);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += '"';
    return out;
}

// The value is inserted as it is, so strings must have gone through toml_string and lists through
// terms_value first.
std::string key_line(std::string_view key, std::string_view value) { return fmt::format("{} = {}\n", key, value); }

std::string_view flag_text(bool b) { return b ? "true" : "false"; }

// No term or one term stays on a single line; from two on, each term gets its own line. The comma
// after the last one is valid in a TOML array.
std::string terms_value(const std::vector<std::string>& terms) {
    if (terms.empty()) return "[]";
    if (terms.size() == 1) return "[" + toml_string(terms[0]) + "]";
    std::string out = "[\n";
    for (const auto& t : terms) out += "    " + toml_string(t) + ",\n";
    out += "]";
    return out;
}

// What a key missing from the file reads as.
Config missing_key_record() {
    // An empty endpoint stands for a missing key; normalize_loaded_config later fills in the
    // built-in address. The other fields keep the defaults of Config.
    Config c;
    c.transcription_endpoint.clear();
    return c;
}

std::string position_text(const toml::source_region& where) {
    return fmt::format("line {}, column {}", where.begin.line, where.begin.column);
}

// toml++ descriptions look like "Error while parsing string: ... 'quoted source'"; keep only the
// fixed context words before the first colon, and say so when a key or table is defined twice.
std::string generic_parse_reason(std::string_view description) {
    constexpr std::string_view prefix = "Error while parsing ";
    std::string reason = "invalid TOML";
    if (description.starts_with(prefix)) {
        // The prefix holds no colon, so the subtraction cannot go below zero when one is found.
        // Without any colon, substr stops at the end of the text and the check below decides.
        // "Error while parsing string: ..." yields "string".
        const std::string_view context = description.substr(prefix.size(), description.find(':') - prefix.size());
        // The context is used only if it is short and made of lower-case letters, spaces and
        // hyphens, so a piece of the user's file does not slip into the log or the marker.
        // Otherwise the reason stays "invalid TOML".
        bool plain = !context.empty() && context.size() < 40;
        for (char c : context) {
            if (!((c >= 'a' && c <= 'z') || c == ' ' || c == '-')) plain = false;
        }
        if (plain) reason = fmt::format("invalid TOML in {}", context);
    }
    if (description.find("redefine") != std::string_view::npos) reason += " (a key or table is defined twice)";
    return reason;
}

// False means either a missing key or a wrong type, and only the wrong type sets error. In both
// cases out is left alone, so the caller keeps its default.
bool read_string(const toml::table& root, std::string_view key, std::string& out, Status& error) {
    const toml::node* node = root.get(key);
    if (node == nullptr) return false;
    if (const auto* s = node->as_string()) {
        out = s->get();
        return true;
    }
    error = fail(fmt::format("{}: `{}` must be a string", position_text(node->source()), key));
    return false;
}

// A missing key leaves the flag at its default. Only a real TOML boolean is accepted; the string
// "true" or the number 1 is an error.
void read_flag(const toml::table& root, std::string_view key, bool& out, Status& error) {
    const toml::node* node = root.get(key);
    if (node == nullptr) return;
    if (const auto* b = node->as_boolean()) {
        out = b->get();
        return;
    }
    error = fail(fmt::format("{}: `{}` must be true or false", position_text(node->source()), key));
}

// Reads a Config from the document's root table, or the first error met. Errors name the position
// and a generic reason, never the file's content.
Status read_record(const toml::table& root, Config& c) {
    Status error;
    // One buffer serves all string keys. It may still hold an earlier key's text, so it is used
    // only where read_string returned true.
    std::string s;
    if (read_string(root, "mic_device", s, error)) c.mic_device = s;
    if (read_string(root, "privacy_mode", s, error)) c.privacy_mode = PrivacyMode::parse_lenient(s);
    if (read_string(root, "prompt_mode", s, error)) c.prompt_mode = PromptMode::parse_lenient(s);
    if (read_string(root, "last_translate_mode", s, error)) c.last_translate_mode = PromptMode::parse_lenient(s);
    if (read_string(root, "transcription_endpoint", s, error)) c.transcription_endpoint = s;
    // A missing list is no error and leaves the terms as they are. Terms read before a bad element
    // stay in c, but parse_config_text drops the whole record once an error is set.
    if (const toml::node* node = root.get("dictionary_terms")) {
        const auto* array = node->as_array();
        if (array == nullptr) {
            error = fail(
                fmt::format("{}: `dictionary_terms` must be an array of strings", position_text(node->source())));
        } else {
            for (const auto& element : *array) {
                const auto* term = element.as_string();
                if (term == nullptr) {
                    error = fail(fmt::format("{}: `dictionary_terms` must be an array of strings",
                                             position_text(element.source())));
                    break;
                }
                c.dictionary_terms.push_back(term->get());
            }
        }
    }
    if (read_string(root, "hotkey_mode", s, error)) c.hotkey_mode = HotkeyMode::parse_lenient(s);
    if (read_string(root, "hotkey", s, error)) c.hotkey = s;
    if (read_string(root, "api_token", s, error)) c.api_token = s;
    read_flag(root, "macos_onboarding_completed", c.macos_onboarding_completed, error);
    read_flag(root, "show_dictation_indicator", c.show_dictation_indicator, error);
    return error;
}

// Parses the file's text (valid UTF-8) into a record, or gives the reader's error text.
Outcome<Config> parse_config_text(std::string_view content) {
    toml::table root;
    // toml++ reports syntax errors by throwing; they are turned into an Outcome here so that
    // callers need no exception handling.
    try {
        root = toml::parse(content);
    } catch (const toml::parse_error& e) {
        return fail(
            fmt::format("{}: {}", position_text(e.source()), generic_parse_reason(e.description())));
    }
    Config c = missing_key_record();
    // One key of the wrong type rejects the whole file, whereas an unknown mode name inside a
    // string is accepted by the lenient parsers.
    if (auto read = read_record(root, c); !read) return fail(std::move(read).error());
    return c;
}

// Where the first byte that is not UTF-8 lies, as the reader's errors say it.
std::string not_utf8_reason(std::string_view content) {
    // Columns count characters, not bytes. For 'a', a two-byte 'é' and then the byte 0xFF, the
    // result is column 3, although the bad byte is the fourth.
    std::size_t line = 1, column = 1, pos = 0;
    while (pos < content.size()) {
        if (content[pos] == '\n') {
            ++line;
            column = 1;
            ++pos;
            continue;
        }
        // Looks for the shortest valid piece at pos, from one byte up to four, the longest UTF-8
        // sequence.
        std::size_t len = 1;
        while (len <= 4 && pos + len <= content.size() && !text::is_valid_utf8(content.substr(pos, len))) ++len;
        // Either no length up to four was valid, or the text ended inside a character. Both leave
        // line and column at the offending place.
        if (len > 4 || pos + len > content.size()) break;
        pos += len;
        ++column;
    }
    return fmt::format("line {}, column {}: the file is not valid UTF-8 text", line, column);
}

// Why a settings path that is a symbolic link to nothing cannot be read; nothing otherwise.
std::optional<std::string> dangling_link_text(const std::filesystem::path& path) {
    // lstat looks at the link itself and stat at its target; a dangling link is one where the
    // first succeeds and the second fails with ENOENT. Other failures, such as a denied
    // permission, give nothing here and are left to the caller.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
    std::error_code ec;
    const auto target = fs::read_symlink(path, ec);
    return fmt::format("it is a symbolic link to {}, which does not exist",
                       ec ? std::string("a missing file") : target.string());
}

// Defaults take the same normalisation as a loaded file, so every result of load_config follows
// the same rules.
Config defaults_for_load() { return normalize_loaded_config(default_config()); }

// Leaves the original in place, saves a copy of its bytes and writes the marker that blocks
// save_config. Needs a non-empty config path, which load_config has checked. Failed writes are
// ignored, so loading goes on with the defaults.
void handle_corrupt_file(const std::filesystem::path& path, std::string_view content, const std::string& reason,
                         const clock::Clock& clock) {
    const auto copy = corrupt_copy_path();
    log::line("[voxtera] Failed to parse config: {} — using defaults; original left at {}; copy at {}", reason,
              path.string(), copy.string());
    (void)fsutil::write_file_atomic(copy, content, 0600);
    // A clock set before 1970 would give a negative count; it is written as 0 instead.
    const auto since_epoch = clock.now().time_since_epoch();
    const long long seconds = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    (void)fsutil::write_file_atomic(corrupt_marker_path(), fmt::format("corrupt parse at {}: {}\n", seconds, reason),
                                    0600);
}

}  // namespace

// An empty path means there is no settings folder. Callers must test for it before they touch the
// disk.
std::filesystem::path config_path() {
    const auto dir = paths::config_dir();
    if (dir.empty()) return {};  // no home folder: see no_settings_folder_text()
    return dir / "config.toml";
}

std::filesystem::path corrupt_copy_path() {
    auto path = config_path();
    // The extension is replaced, giving config.toml.corrupt. The empty path is passed on
    // unchanged, because replacing its extension would produce a relative file name in the working
    // directory.
    return path.empty() ? path : path.replace_extension(".toml.corrupt");
}

std::filesystem::path corrupt_marker_path() {
    auto path = config_path();
    return path.empty() ? path : path.replace_extension(".toml.corrupt-marker");
}

std::string no_settings_folder_text() {
    return "no folder for the settings: neither XDG_CONFIG_HOME nor HOME is set, and the user has no home folder in "
           "the password database";
}

// Parses the very text written to a new file, so the first run and the next start use the same
// settings.
Config first_run_config() {
    auto parsed = parse_config_text(first_run_text());
    return parsed ? normalize_loaded_config(std::move(parsed).value()) : defaults_for_load();
}

// The keys must be spelled as read_record expects them, since first_run_config reads this text
// back.
std::string first_run_text() {
    std::string out = "# Voxtera configuration\n";
    // Present but empty, so that the user finds the key to fill in; normalize_loaded_config turns
    // the empty text into no device.
    out += key_line("mic_device", toml_string(""));
    out += key_line("privacy_mode", toml_string("high"));
    out += key_line("prompt_mode", toml_string("fast"));
    out += key_line("last_translate_mode", toml_string("translate_en"));
    out += key_line("transcription_endpoint", toml_string(default_endpoint_url()));
    out += key_line("dictionary_terms", "[]");
    out += key_line("hotkey_mode", toml_string("hold"));
    out += key_line("hotkey", toml_string("Right Ctrl"));
    out += key_line("api_token", toml_string(""));
    out += key_line("macos_onboarding_completed", "false");
    out += key_line("show_dictation_indicator", "true");
    return out;
}

// Checks all free text before writing anything, because toml_string needs valid UTF-8. The mode
// texts come from fixed names and need no check. On failure the error names the key but not its
// content.
Outcome<std::string> serialize_config(const Config& c) {
    auto invalid = [](std::string_view key) {
        return fail(fmt::format("failed to serialize config: `{}` is not valid UTF-8", key));
    };
    if (c.mic_device && !text::is_valid_utf8(*c.mic_device)) return invalid("mic_device");
    if (!text::is_valid_utf8(c.transcription_endpoint)) return invalid("transcription_endpoint");
    for (const auto& t : c.dictionary_terms) {
        if (!text::is_valid_utf8(t)) return invalid("dictionary_terms");
    }
    if (!text::is_valid_utf8(c.hotkey)) return invalid("hotkey");
    if (!text::is_valid_utf8(c.api_token)) return invalid("api_token");

    std::string out;
    // An unset device is left out, since TOML has no null value; on loading, the missing key keeps
    // its default.
    if (c.mic_device) out += key_line("mic_device", toml_string(*c.mic_device));
    out += key_line("privacy_mode", toml_string(c.privacy_mode.text()));
    out += key_line("prompt_mode", toml_string(c.prompt_mode.text()));
    out += key_line("last_translate_mode", toml_string(c.last_translate_mode.text()));
    out += key_line("transcription_endpoint", toml_string(c.transcription_endpoint));
    out += key_line("dictionary_terms", terms_value(c.dictionary_terms));
    out += key_line("hotkey_mode", toml_string(c.hotkey_mode.text()));
    out += key_line("hotkey", toml_string(c.hotkey));
    out += key_line("api_token", toml_string(c.api_token));
    out += key_line("macos_onboarding_completed", flag_text(c.macos_onboarding_completed));
    out += key_line("show_dictation_indicator", flag_text(c.show_dictation_indicator));
    return out;
}

// Only a file that is really missing is created. A missing folder, a dangling link or an
// unreadable file gives defaults and writes nothing, and a file that does not parse is kept and
// guarded by the marker.
Config load_config(const clock::Clock& clock) {
    const auto path = config_path();
    if (path.empty()) {
        log::line("[voxtera] Failed to read config: {} — using defaults", no_settings_folder_text());
        return defaults_for_load();
    }

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Saved at once, because dangling_link_text makes system calls of its own that can change
        // errno.
        const int err = errno;
        if (auto dangling = dangling_link_text(path)) {
            // A link whose target is not there yet (a dotfiles folder not mounted): the settings
            // are behind it, so the link stays and nothing is written in its place.
            log::line("[voxtera] Failed to read config at {}: {} — using defaults (file left untouched)",
                      path.string(), *dangling);
            return defaults_for_load();
        }
        if (err != ENOENT) {
            // Not reachable is not "missing": never write the first-run text over a file we
            // merely failed to look at.
            log::line("[voxtera] Failed to read config at {}: {} — using defaults (file left untouched)",
                      path.string(), fsutil::errno_text(err));
            return defaults_for_load();
        }
        const auto dir = path.parent_path();
        std::error_code ec;
        // A failure here is only logged. The write below then reports its own error, and the run
        // still continues with the first-run settings.
        if (!dir.empty()) std::filesystem::create_directories(dir, ec);
        if (ec) log::line("[voxtera] Failed to create config directory {}: {}", dir.string(), ec.message());
        // write_file_atomic returns an error text that is empty on success. Mode 0600 keeps the
        // file private to the user, as it can hold the API token.
        const std::string written = fsutil::write_file_atomic(path, first_run_text(), 0600);
        if (!written.empty()) {
            log::line("[voxtera] Failed to create config at {}: {}", path.string(), written);
        } else {
            log::line("[voxtera] Config created at: {}", path.string());
            log::line("[voxtera] Edit it to choose your microphone, then restart.");
        }
        // This run uses what the file says, so nothing changes at the next start.
        return first_run_config();
    }

    std::string content, error;
    if (!fsutil::read_file(path, content, error)) {
        log::line("[voxtera] Failed to read config at {}: {} — using defaults (file left untouched)", path.string(),
                  error);
        return defaults_for_load();
    }
    // A file that is not UTF-8 holds settings all the same (an editor saved it in another
    // encoding): it is kept and guarded exactly like one that does not parse.
    auto parsed =
        text::is_valid_utf8(content) ? parse_config_text(content) : Outcome<Config>(fail(not_utf8_reason(content)));
    if (parsed) return normalize_loaded_config(std::move(parsed).value());

    // The marker written here makes save_config refuse, so the defaults returned below cannot
    // overwrite the settings the user still has in the file.
    handle_corrupt_file(path, content, parsed.error(), clock);
    return defaults_for_load();
}

// All refusals come before the settings file is replaced, so a failed check leaves it as it was.
// An error names the path and, where the user can act, what to fix.
Status save_config(const Config& given) {
    const auto path = config_path();
    if (path.empty()) return fail(no_settings_folder_text());
    const auto marker = corrupt_marker_path();

    struct stat st {};
    // Only the existence of the marker counts, not its content; lstat also finds one that is a
    // broken link. Neither load_config nor save_config removes it, so it must be deleted by hand
    // even after the file has been repaired.
    if (::lstat(marker.c_str(), &st) == 0) {
        return fail(fmt::format("config at {} is corrupt; fix or delete it (and {}) before saving",
                                path.string(), marker.string()));
    }

    if (auto dangling = dangling_link_text(path)) {
        return fail(fmt::format("config at {} cannot be read: {}; fix the link before saving", path.string(),
                                *dangling));
    }
    // A file that is there but cannot be read (permissions, an I/O error, a FIFO) is never
    // replaced: the settings it holds were not loaded, so this record would overwrite them.
    std::string current, read_error;
    // Separates a file that does not exist, which is fine for a first save, from one that exists
    // but cannot be read. The content read into current is not used further.
    bool missing = false;
    if (!fsutil::read_file(path, current, read_error, &missing) && !missing) {
        return fail(fmt::format("config at {} cannot be read: {}; fix or delete it before saving", path.string(),
                                read_error));
    }

    const auto dir = path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            return fail(fmt::format("failed to create config directory {}: {}", dir.string(), ec.message()));
        }
    }

    // The full text is built before anything is written, so a refused endpoint or bad UTF-8 ends
    // the save here.
    auto serialized = saved_text(given);
    if (!serialized) return fail(serialized.error());
    // Copies a killed save left behind hold the settings (the token too): not kept.
    (void)fsutil::remove_stale_temporaries(path);

    // A settings file that is a symbolic link keeps being one: its target is replaced.
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(path, ec)) {
        // canonical follows a whole chain of links to the final file. If it fails, target stays
        // the settings path itself.
        if (auto resolved = fs::canonical(path, ec); !ec) target = resolved;
    }
    const std::string written = fsutil::write_file_atomic(target, serialized.value(), 0600);
    if (!written.empty()) return fail(fmt::format("failed to write config at {}: {}", path.string(), written));
    return {};
}

Outcome<std::string> saved_text(const Config& given) {
    // Works on a copy, so the caller's record stays unchanged. A refused endpoint is an error
    // here, while normalize_loaded_config would replace it with the default; a hotkey that cannot
    // be parsed is replaced in both.
    Config c = given;
    auto endpoint = validate_transcription_endpoint(given.transcription_endpoint);
    if (!endpoint) return fail(endpoint.error());
    c.transcription_endpoint = std::move(endpoint).value();
    c.last_translate_mode = remember_translate_mode(given.prompt_mode, given.last_translate_mode);
    // Text that is not UTF-8 cannot be stored: report it rather than store a guess.
    auto serialized_check = serialize_config(given);
    // The check must run on given and not on c: trim_text decodes bad bytes leniently, so after it
    // a damaged token would look valid and be stored changed.
    if (!serialized_check) return fail(serialized_check.error());
    c.dictionary_terms = normalize_dictionary_terms(given.dictionary_terms);
    c.hotkey = normalize_hotkey(given.hotkey);
    c.api_token = trim_text(given.api_token);
    return serialize_config(c);
}

// Gives 0 when there is no settings folder to look in.
int remove_stale_temporary_copies() {
    const auto path = config_path();
    return path.empty() ? 0 : fsutil::remove_stale_temporaries(path);
}

// Repairs instead of refusing: each field that cannot be used gets a default, so this step has no
// error result. It is applied to parsed files, the first-run text and the plain defaults alike.
Config normalize_loaded_config(Config c) {
    if (c.mic_device && c.mic_device->empty()) c.mic_device.reset();

    c.last_translate_mode = remember_translate_mode(c.prompt_mode, c.last_translate_mode);

    // Must stay a named variable, because stripped below is a view into it and is used in the
    // later branches.
    const std::string trimmed = trim_text(c.transcription_endpoint);
    const std::string api_base = text::ascii_lower(fmt::format("https://{}", build::api_host));
    const std::string lowered = text::ascii_lower(trimmed);
    // The bare API address, in any letter case and with or without one final slash, is replaced by
    // the built-in endpoint, just like an empty value. The same host with a path goes on to
    // validation.
    if (lowered == api_base || lowered == api_base + "/" || trimmed.empty()) {
        c.transcription_endpoint = default_endpoint_url();
    } else if (const std::string_view stripped = strip_trailing_slashes(trimmed); stripped.empty()) {
        c.transcription_endpoint = default_endpoint_url();
    } else if (auto endpoint = validate_transcription_endpoint(stripped)) {
        c.transcription_endpoint = std::move(endpoint).value();
    } else {
        // Any user name and password in the address are removed before it is logged.
        log::line("[voxtera] Invalid transcription_endpoint `{}`: {} — using default", http::without_userinfo(stripped),
                  endpoint.error());
        c.transcription_endpoint = default_endpoint_url();
    }

    c.dictionary_terms = normalize_dictionary_terms(c.dictionary_terms);
    c.hotkey = normalize_hotkey(c.hotkey);
    c.api_token = trim_text(c.api_token);
    return c;
}

// Keeps the order and the first spelling of each term. {" Foo ", "foo", ""} gives {"Foo"}. Only
// ASCII letters are compared without case, so "É" and "é" remain two terms.
std::vector<std::string> normalize_dictionary_terms(const std::vector<std::string>& terms) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& term : terms) {
        std::string trimmed = trim_text(term);
        if (trimmed.empty()) continue;
        // insert reports false in second when the lower-cased form is already known. The set holds
        // its own copy, so the term can be moved out below.
        if (!seen.insert(text::ascii_lower(trimmed)).second) continue;
        out.push_back(std::move(trimmed));
    }
    return out;
}

// Returns the display form from the hotkey parser. Bad input is logged and replaced, so the caller
// always gets a hotkey to use.
std::string normalize_hotkey(std::string_view hotkey) {
    auto display = hotkey::normalize_hotkey_input(hotkey);
    if (display) return std::move(display).value();
    log::line("[voxtera] Invalid hotkey `{}`: {}", hotkey, display.error());
    return default_hotkey();
}

// Returns the cleaned address or the reason for refusing it. The checks run from cheap text tests
// to libcurl's own parsing, and an address must pass all of them.
Outcome<std::string> validate_transcription_endpoint(std::string_view endpoint) {
    if (!text::is_valid_utf8(endpoint)) return fail("transcription endpoint is not valid UTF-8 text");
    const std::string address(strip_trailing_slashes(text::trim(endpoint)));
    // Empty input, or nothing but slashes and white space, selects the built-in endpoint and is
    // not an error.
    if (address.empty()) return default_endpoint_url();

    const std::string lowered = text::ascii_lower(address);
    // This only tests how the text begins, so a plain http address on "localhostx" gets through
    // here. host_allowed refuses it below, as "localhostx" neither equals "localhost" nor ends in
    // ".localhost".
    if (!lowered.starts_with("https://") && !lowered.starts_with("http://localhost") &&
        !lowered.starts_with("http://127.0.0.1")) {
        return fail(std::string(must_be_https));
    }
    const std::string host = rule_host(address);
    // Control characters are refused anywhere, also on an approved host. The rule's own texts
    // come first, except that a host holding one is never quoted back.
    constexpr std::string_view control = "transcription endpoint must not contain control characters";
    if (text::has_control_character(host)) return fail(std::string(control));
    // An address without a host arrives here as empty text, which matches no entry and is refused
    // too.
    if (!host_allowed(host)) return fail(fmt::format("transcription endpoint host `{}` is not allowlisted", host));
    if (text::has_control_character(address)) return fail(std::string(control));

    // The host checked above must be the host the HTTP client will connect to, also once a
    // request path is appended; otherwise the bearer token could reach another host.
    for (const std::string& url : {address, address + "/transform"}) {
        const auto client_host = curl_host(url);
        if (!client_host) return fail("transcription endpoint is not a valid URL");
        // Both sides are lower case, so a difference means the two parsers really read different
        // hosts, not just different spelling.
        if (*client_host != host) {
            return fail(fmt::format("transcription endpoint host is ambiguous: `{}` or `{}`", host, *client_host));
        }
    }
    // Trimmed and without trailing slashes, so a path such as "/transform" can be appended
    // directly. The letter case of the input is kept, since paths may depend on it.
    return address;
}

}  // namespace voxtera::config
