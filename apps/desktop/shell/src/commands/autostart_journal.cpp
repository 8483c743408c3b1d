/*
 * Keeps a small note on disk while launch at login is being changed along with a settings save, so
 * that an interrupted save can be settled later. The note holds the state before, the state wanted
 * and a fingerprint of the new settings text. It must be written before the change and removed
 * after it: a note still present at resync is taken as an interruption, and the settings file on
 * disk decides which of the two states wins.
 */
#include <shell/commands/autostart_journal.hpp>

#include <voxtera/config.hpp>
#include <voxtera/fsutil.hpp>
#include <voxtera/log.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <system_error>

namespace voxtera::desktop::commands {

namespace {

// A fingerprint of the settings text, so that the note never holds the settings (the token).
std::string fingerprint(std::string_view text) {
    // The product wraps modulo 2^64, which unsigned arithmetic defines. Reading bytes as unsigned
    // char keeps those above 127 from sign-extending into the high bits.
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    // Sixteen hex digits, then the length: a 120-byte text ends in ":120", so texts of different
    // sizes never match.
    return fmt::format("{:016x}:{}", h, text.size());
}

std::string_view state_text(bool on) { return on ? "on" : "off"; }

}  // namespace

std::filesystem::path autostart_journal_path() {
    const auto config = config::config_path();
    return config.empty() ? config : config.parent_path() / "autostart-pending.json";
}

void begin_autostart_change(bool before, bool wanted, std::string_view new_file_text) {
    const auto path = autostart_journal_path();
    if (path.empty()) return;
    const nlohmann::json note = {{"before", before}, {"wanted", wanted}, {"settings", fingerprint(new_file_text)}};
    // A failed write is only logged, so the caller goes on without a note to recover from.
    if (auto err = fsutil::write_file_atomic(path, note.dump() + "\n", 0600); !err.empty()) {
        log::line("[voxtera] Failed to note the launch-at-login change: {}", err);
    }
}

void end_autostart_change() {
    const auto path = autostart_journal_path();
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(path, ec);
}

void resync_autostart_after_interrupted_save(fw::Autostart& autostart) {
    const auto path = autostart_journal_path();
    if (path.empty()) return;
    // Copies of a note whose writing a kill cut short.
    if (const int removed = fsutil::remove_stale_temporaries(path); removed > 0) {
        log::line("[voxtera] Removed {} temporary copies of {} left by an interrupted save", removed,
                  path.filename().string());
    }
    std::string text, error;
    bool missing = false;
    if (!fsutil::read_file(path, text, error, &missing)) {
        if (!missing) log::line("[voxtera] Failed to read {}: {}", path.string(), error);
        return;
    }
    // Parsing without exceptions gives a discarded value on bad text, which is_object() then
    // refuses.
    const auto note = nlohmann::json::parse(text, nullptr, false);
    if (!note.is_object() || !note.value("before", nlohmann::json()).is_boolean() ||
        !note.value("wanted", nlohmann::json()).is_boolean() || !note.value("settings", nlohmann::json()).is_string()) {
        log::line("[voxtera] Ignoring {}: not a launch-at-login note", path.string());
        end_autostart_change();
        return;
    }
    std::string settings;
    (void)fsutil::read_file(config::config_path(), settings, error);
    // With before false and wanted true, a matching fingerprint targets on; any other settings
    // text targets off.
    const bool saved = fingerprint(settings) == note["settings"].get<std::string>();
    const bool target = saved ? note["wanted"].get<bool>() : note["before"].get<bool>();

    auto enabled = autostart.is_enabled();
    if (!enabled || *enabled != target) {
        if (auto done = target ? autostart.enable() : autostart.disable(); !done) {
            log::line("[voxtera] A settings save was interrupted; failed to turn launch at login {}: {}",
                      state_text(target), done.error());
            // The note stays, so a later resync can try again.
            return;
        }
    }
    log::line("[voxtera] A settings save was interrupted; launch at login is {}, as the saved settings say",
              state_text(target));
    end_autostart_change();
}

}  // namespace voxtera::desktop::commands
