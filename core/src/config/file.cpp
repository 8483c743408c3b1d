// The settings file config.toml: its text form, reading, first start, corrupt files, saving, and
// the normalisation applied on load and save.
#include "voxtera/config.hpp"

#include <sys/stat.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <unordered_set>

#include "config/file_edit.hpp"
#include "config/slashes.hpp"
#include "voxtera/build_config.hpp"
#include "voxtera/fsutil.hpp"
#include "voxtera/hotkey.hpp"
#include "voxtera/http.hpp"
#include "voxtera/log.hpp"
#include "voxtera/paths.hpp"
#include "voxtera/text.hpp"

namespace voxtera::config {

namespace fs = std::filesystem;

// ---- The settings file -------------------------------------------------------------------

namespace {

// Trims valid UTF-8; other bytes are read leniently first so a caller's bad text never crashes.
std::string trim_text(std::string_view s) {
    if (!text::is_valid_utf8(s)) return std::string(text::trim(text::decode_lossy(s)));
    return std::string(text::trim(s));
}

// A TOML basic string that reads back as `s` (valid UTF-8).
std::string toml_string(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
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

std::string key_line(std::string_view key, std::string_view value) { return fmt::format("{} = {}\n", key, value); }

std::string_view flag_text(bool b) { return b ? "true" : "false"; }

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
        const std::string_view context = description.substr(prefix.size(), description.find(':') - prefix.size());
        bool plain = !context.empty() && context.size() < 40;
        for (char c : context) {
            if (!((c >= 'a' && c <= 'z') || c == ' ' || c == '-')) plain = false;
        }
        if (plain) reason = fmt::format("invalid TOML in {}", context);
    }
    if (description.find("redefine") != std::string_view::npos) reason += " (a key or table is defined twice)";
    return reason;
}

bool read_string(const toml::table& root, std::string_view key, std::string& out, expected<void, std::string>& error) {
    const toml::node* node = root.get(key);
    if (node == nullptr) return false;
    if (const auto* s = node->as_string()) {
        out = s->get();
        return true;
    }
    error = unexpected(fmt::format("{}: `{}` must be a string", position_text(node->source()), key));
    return false;
}

void read_flag(const toml::table& root, std::string_view key, bool& out, expected<void, std::string>& error) {
    const toml::node* node = root.get(key);
    if (node == nullptr) return;
    if (const auto* b = node->as_boolean()) {
        out = b->get();
        return;
    }
    error = unexpected(fmt::format("{}: `{}` must be true or false", position_text(node->source()), key));
}

// Reads a Config from the document's root table, or the first error met. Errors name the position
// and a generic reason, never the file's content.
expected<void, std::string> read_record(const toml::table& root, Config& c) {
    expected<void, std::string> error;
    std::string s;
    if (read_string(root, "mic_device", s, error)) c.mic_device = s;
    if (read_string(root, "privacy_mode", s, error)) c.privacy_mode = PrivacyMode::parse_lenient(s);
    if (read_string(root, "prompt_mode", s, error)) c.prompt_mode = PromptMode::parse_lenient(s);
    if (read_string(root, "last_translate_mode", s, error)) c.last_translate_mode = PromptMode::parse_lenient(s);
    if (read_string(root, "transcription_endpoint", s, error)) c.transcription_endpoint = s;
    if (const toml::node* node = root.get("dictionary_terms")) {
        const auto* array = node->as_array();
        if (array == nullptr) {
            error = unexpected(
                fmt::format("{}: `dictionary_terms` must be an array of strings", position_text(node->source())));
        } else {
            for (const auto& element : *array) {
                const auto* term = element.as_string();
                if (term == nullptr) {
                    error = unexpected(fmt::format("{}: `dictionary_terms` must be an array of strings",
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
expected<Config, std::string> parse_config_text(std::string_view content) {
    toml::table root;
    try {
        root = toml::parse(content);
    } catch (const toml::parse_error& e) {
        return unexpected(fmt::format("{}: {}", position_text(e.source()), generic_parse_reason(e.description())));
    }
    Config c = missing_key_record();
    if (auto read = read_record(root, c); !read) return unexpected(std::move(read).error());
    return c;
}

// Where the first byte that is not UTF-8 lies, as the reader's errors say it.
std::string not_utf8_reason(std::string_view content) {
    std::size_t line = 1, column = 1, pos = 0;
    while (pos < content.size()) {
        if (content[pos] == '\n') {
            ++line;
            column = 1;
            ++pos;
            continue;
        }
        std::size_t len = 1;
        while (len <= 4 && pos + len <= content.size() && !text::is_valid_utf8(content.substr(pos, len))) ++len;
        if (len > 4 || pos + len > content.size()) break;
        pos += len;
        ++column;
    }
    return fmt::format("line {}, column {}: the file is not valid UTF-8 text", line, column);
}

// Why a settings path that is a symbolic link to nothing cannot be read; nothing otherwise.
std::optional<std::string> dangling_link_text(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
    std::error_code ec;
    const auto target = fs::read_symlink(path, ec);
    return fmt::format("it is a symbolic link to {}, which does not exist",
                       ec ? std::string("a missing file") : target.string());
}

Config defaults_for_load() { return normalize_loaded_config(default_config()); }

void handle_corrupt_file(const std::filesystem::path& path, std::string_view content, const std::string& reason,
                         const clock::Clock& clock) {
    const auto copy = corrupt_copy_path();
    log::line("[voxtera] Failed to parse config: {} — using defaults; original left at {}; copy at {}", reason,
              path.string(), copy.string());
    (void)fsutil::write_file_atomic(copy, content, 0600);
    const auto since_epoch = clock.now().time_since_epoch();
    const long long seconds =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    (void)fsutil::write_file_atomic(corrupt_marker_path(), fmt::format("corrupt parse at {}: {}\n", seconds, reason),
                                    0600);
}

}  // namespace

std::filesystem::path config_path() {
    const auto dir = paths::config_dir();
    if (dir.empty()) return {};  // no home folder: see no_settings_folder_text()
    return dir / "config.toml";
}

std::filesystem::path corrupt_copy_path() {
    auto path = config_path();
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

Config first_run_config() {
    auto parsed = parse_config_text(first_run_text());
    return parsed ? normalize_loaded_config(std::move(parsed).value()) : defaults_for_load();
}

std::string first_run_text() {
    std::string out = "# Voxtera configuration\n";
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

expected<std::string, std::string> serialize_config(const Config& c) {
    auto invalid = [](std::string_view key) {
        return unexpected(fmt::format("failed to serialize config: `{}` is not valid UTF-8", key));
    };
    if (c.mic_device && !text::is_valid_utf8(*c.mic_device)) return invalid("mic_device");
    if (!text::is_valid_utf8(c.transcription_endpoint)) return invalid("transcription_endpoint");
    for (const auto& t : c.dictionary_terms) {
        if (!text::is_valid_utf8(t)) return invalid("dictionary_terms");
    }
    if (!text::is_valid_utf8(c.hotkey)) return invalid("hotkey");
    if (!text::is_valid_utf8(c.api_token)) return invalid("api_token");

    std::string out;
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

Config load_config(const clock::Clock& clock) {
    const auto path = config_path();
    if (path.empty()) {
        log::line("[voxtera] Failed to read config: {} — using defaults", no_settings_folder_text());
        return defaults_for_load();
    }

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (auto dangling = dangling_link_text(path)) {
            // A link whose target is not there yet (a dotfiles folder not mounted): the settings
            // are behind it, so the link stays and nothing is written in its place.
            log::line("[voxtera] Failed to read config at {}: {} — using defaults (file left untouched)", path.string(),
                      *dangling);
            return defaults_for_load();
        }
        if (err != ENOENT) {
            // Not reachable is not "missing": never write the first-run text over a file we
            // merely failed to look at.
            log::line("[voxtera] Failed to read config at {}: {} — using defaults (file left untouched)", path.string(),
                      fsutil::errno_text(err));
            return defaults_for_load();
        }
        const auto dir = path.parent_path();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::create_directories(dir, ec);
        if (ec) log::line("[voxtera] Failed to create config directory {}: {}", dir.string(), ec.message());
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
    auto parsed = text::is_valid_utf8(content) ? parse_config_text(content)
                                               : expected<Config, std::string>(unexpected(not_utf8_reason(content)));
    if (parsed) return normalize_loaded_config(std::move(parsed).value());

    handle_corrupt_file(path, content, parsed.error(), clock);
    return defaults_for_load();
}

namespace {
expected<std::string, std::string> saved_text_over(const Config& given, const std::string* current);
}  // namespace

namespace {
expected<void, std::string> save_config_noting(const Config& given, BeforeWrite* before_write);
}  // namespace

expected<void, std::string> save_config(const Config& given) { return save_config_noting(given, nullptr); }

expected<void, std::string> save_config(const Config& given, BeforeWrite& before_write) {
    return save_config_noting(given, &before_write);
}

namespace {

expected<void, std::string> save_config_noting(const Config& given, BeforeWrite* before_write) {
    const auto path = config_path();
    if (path.empty()) return unexpected(no_settings_folder_text());
    const auto marker = corrupt_marker_path();

    struct stat st {};
    if (::lstat(marker.c_str(), &st) == 0) {
        return unexpected(fmt::format("config at {} is corrupt; fix or delete it (and {}) before saving", path.string(),
                                      marker.string()));
    }

    if (auto dangling = dangling_link_text(path)) {
        return unexpected(
            fmt::format("config at {} cannot be read: {}; fix the link before saving", path.string(), *dangling));
    }
    // A file that is there but cannot be read (permissions, an I/O error, a FIFO) is never
    // replaced: the settings it holds were not loaded, so this record would overwrite them.
    std::string current, read_error;
    bool missing = false;
    if (!fsutil::read_file(path, current, read_error, &missing) && !missing) {
        return unexpected(
            fmt::format("config at {} cannot be read: {}; fix or delete it before saving", path.string(), read_error));
    }

    const auto dir = path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            return unexpected(fmt::format("failed to create config directory {}: {}", dir.string(), ec.message()));
        }
    }

    auto serialized = saved_text_over(given, missing ? nullptr : &current);
    if (!serialized) return unexpected(serialized.error());
    // Copies a killed save left behind hold the settings (the token too): not kept.
    (void)fsutil::remove_stale_temporaries(path);

    // A settings file that is a symbolic link keeps being one: its target is replaced.
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(path, ec)) {
        if (auto resolved = fs::canonical(path, ec); !ec) target = resolved;
    }
    if (before_write) (*before_write)(serialized.value());
    const std::string written = fsutil::write_file_atomic(target, serialized.value(), 0600);
    if (!written.empty()) return unexpected(fmt::format("failed to write config at {}: {}", path.string(), written));
    return {};
}

}  // namespace

namespace {

// The record's keys with the text of their values, in file order; no microphone is the empty
// text, which loads as none.
std::vector<detail::KeyValue> value_texts(const Config& c) {
    return {
        {"mic_device", toml_string(c.mic_device.value_or(""))},
        {"privacy_mode", toml_string(c.privacy_mode.text())},
        {"prompt_mode", toml_string(c.prompt_mode.text())},
        {"last_translate_mode", toml_string(c.last_translate_mode.text())},
        {"transcription_endpoint", toml_string(c.transcription_endpoint)},
        {"dictionary_terms", terms_value(c.dictionary_terms)},
        {"hotkey_mode", toml_string(c.hotkey_mode.text())},
        {"hotkey", toml_string(c.hotkey)},
        {"api_token", toml_string(c.api_token)},
        {"macos_onboarding_completed", std::string(flag_text(c.macos_onboarding_completed))},
        {"show_dictation_indicator", std::string(flag_text(c.show_dictation_indicator))},
    };
}

// The settings file as it is with the record laid over it: only the lines of the keys whose
// (loaded) value differs change; comments, keys and tables this version does not know, their
// order and spacing stay. A file that is missing or does not read as settings gets the written
// form of the record alone.
expected<std::string, std::string> text_over(const Config& record, const std::string* current) {
    if (current == nullptr || !text::is_valid_utf8(*current)) return serialize_config(record);
    auto parsed = parse_config_text(*current);
    if (!parsed) return serialize_config(record);
    if (auto checked = serialize_config(record); !checked) return checked;  // text that is not UTF-8
    const auto stored = value_texts(normalize_loaded_config(std::move(parsed).value()));
    const auto wanted = value_texts(record);
    std::vector<detail::KeyValue> changed;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i].second != stored[i].second) changed.push_back(wanted[i]);
    }
    if (changed.empty()) return *current;
    auto edited = detail::set_top_level_keys(*current, changed);
    if (!edited) return serialize_config(record);
    return std::move(edited).value();
}

expected<Config, std::string> record_to_save(const Config& given) {
    Config c = given;
    auto endpoint = validate_transcription_endpoint(given.transcription_endpoint);
    if (!endpoint) return unexpected(endpoint.error());
    c.transcription_endpoint = std::move(endpoint).value();
    c.last_translate_mode = remember_translate_mode(given.prompt_mode, given.last_translate_mode);
    // Text that is not UTF-8 cannot be stored: report it rather than store a guess.
    auto serialized_check = serialize_config(given);
    if (!serialized_check) return unexpected(serialized_check.error());
    c.dictionary_terms = normalize_dictionary_terms(given.dictionary_terms);
    c.hotkey = normalize_hotkey(given.hotkey);
    c.api_token = trim_text(given.api_token);
    return c;
}

expected<std::string, std::string> saved_text_over(const Config& given, const std::string* current) {
    auto record = record_to_save(given);
    if (!record) return unexpected(record.error());
    return text_over(record.value(), current);
}

}  // namespace

expected<std::string, std::string> saved_text(const Config& given) {
    const auto path = config_path();
    std::string current, error;
    const bool read = !path.empty() && fsutil::read_file(path, current, error);
    return saved_text_over(given, read ? &current : nullptr);
}

int remove_stale_temporary_copies() {
    const auto path = config_path();
    return path.empty() ? 0 : fsutil::remove_stale_temporaries(path);
}

Config normalize_loaded_config(Config c) {
    if (c.mic_device && c.mic_device->empty()) c.mic_device.reset();

    c.last_translate_mode = remember_translate_mode(c.prompt_mode, c.last_translate_mode);

    const std::string trimmed = trim_text(c.transcription_endpoint);
    const std::string api_base = text::ascii_lower(fmt::format("https://{}", build::api_host));
    const std::string lowered = text::ascii_lower(trimmed);
    if (lowered == api_base || lowered == api_base + "/" || trimmed.empty()) {
        c.transcription_endpoint = default_endpoint_url();
    } else if (const std::string_view stripped = strip_trailing_slashes(trimmed); stripped.empty()) {
        c.transcription_endpoint = default_endpoint_url();
    } else if (auto endpoint = validate_transcription_endpoint(stripped)) {
        c.transcription_endpoint = std::move(endpoint).value();
    } else {
        log::line("[voxtera] Invalid transcription_endpoint `{}`: {} — using default",
                  text::excerpt(http::without_userinfo(stripped)), endpoint.error());
        c.transcription_endpoint = default_endpoint_url();
    }

    c.dictionary_terms = normalize_dictionary_terms(c.dictionary_terms);
    c.hotkey = normalize_hotkey(c.hotkey);
    c.api_token = trim_text(c.api_token);
    return c;
}

std::vector<std::string> normalize_dictionary_terms(const std::vector<std::string>& terms) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& term : terms) {
        std::string trimmed = trim_text(term);
        if (trimmed.empty()) continue;
        if (!seen.insert(text::ascii_lower(trimmed)).second) continue;
        out.push_back(std::move(trimmed));
    }
    return out;
}

std::string normalize_hotkey(std::string_view hotkey) {
    auto display = hotkey::normalize_hotkey_input(hotkey);
    if (display) return std::move(display).value();
    log::line("[voxtera] Invalid hotkey `{}`: {}", text::excerpt(hotkey), display.error());
    return default_hotkey();
}
}  // namespace voxtera::config
