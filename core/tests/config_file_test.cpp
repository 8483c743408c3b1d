#include "voxtera/build_config.hpp"
#include "voxtera/config.hpp"
#include "voxtera/fsutil.hpp"
#include "voxtera/paths.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "other_user.hpp"
#include "temp_dir.hpp"

using namespace voxtera;
using namespace voxtera::config;
namespace fs = std::filesystem;

namespace {

class FixedClock final : public clock::Clock {
public:
    explicit FixedClock(long long seconds) : seconds_(seconds) {}
    std::chrono::system_clock::time_point now() const override {
        return std::chrono::system_clock::time_point(std::chrono::seconds(seconds_));
    }

private:
    long long seconds_;
};

std::string read(const fs::path& p) {
    std::string out, err;
    EXPECT_TRUE(fsutil::read_file(p, out, err)) << p << ": " << err;
    return out;
}

void write(const fs::path& p, std::string_view bytes) { ASSERT_EQ(fsutil::write_file_atomic(p, bytes), ""); }

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

const std::string kDefaultUrl(build::default_endpoint_url);
const std::string kApiBase = fmt::format("https://{}", build::api_host);

// A load with standard error captured.
struct Loaded {
    Config config;
    std::string log;
};

Loaded load(const clock::Clock& clock = clock::system()) {
    testing::internal::CaptureStderr();
    Config c = load_config(clock);
    return {std::move(c), testing::internal::GetCapturedStderr()};
}

expected<void, std::string> save(const Config& c, std::string* log = nullptr) {
    testing::internal::CaptureStderr();
    expected<void, std::string> s = save_config(c);
    const std::string captured = testing::internal::GetCapturedStderr();
    if (log) *log = captured;
    return s;
}

class ConfigFile : public testing::Test {
protected:
    testutil::ScopedXdgHome xdg;
    fs::path path() const { return xdg.app_dir() / "config.toml"; }
    fs::path copy() const { return xdg.app_dir() / "config.toml.corrupt"; }
    fs::path marker() const { return xdg.app_dir() / "config.toml.corrupt-marker"; }
};

TEST_F(ConfigFile, PathsFollowXdgConfigHome) {
    EXPECT_EQ(config_path(), path());
    EXPECT_EQ(corrupt_copy_path(), copy());
    EXPECT_EQ(corrupt_marker_path(), marker());
    testutil::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    testutil::ScopedEnv no_home("HOME", std::nullopt);
    // Without either variable the user's home comes from the password database, never the
    // working folder.
    const struct passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(config_path(), fs::path(entry->pw_dir) / ".config" / "voxtera" / "config.toml");
}

// A user the password database does not know, with neither HOME nor XDG_CONFIG_HOME: nothing is
// written anywhere, the load says why, and a save is refused with the reason.
TEST_F(ConfigFile, WithoutAnyHomeFolderNothingIsWrittenAndSavesAreRefused) {
    if (!testutil::running_as_root()) GTEST_SKIP() << "needs to become a user without a password entry";
    testutil::TempDir work;
    ::chmod(work.path().c_str(), 0777);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("HOME");
        if (::chdir(work.path().c_str()) != 0 || ::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(10);
        if (::getpwuid(54321) != nullptr) ::_exit(0);  // the uid exists here after all: nothing to check
        if (!config_path().empty() || !paths::config_dir().empty()) ::_exit(11);
        if (load_config() != normalize_loaded_config(default_config())) ::_exit(12);
        auto saved = save_config(default_config());
        if (saved || saved.error() != no_settings_folder_text()) ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::is_empty(work.path())) << "something was written into the working folder";
}

// A settings file that is a link to a folder not mounted yet: the link stays, the reason is
// said, and a save refuses rather than put defaults in its place.
TEST_F(ConfigFile, ADanglingLinkStaysAndSaysWhy) {
    const fs::path target = xdg.config_home() / "dotfiles-not-mounted" / "voxtera.toml";
    fs::create_directories(xdg.app_dir());
    fs::create_symlink(target, path());
    const auto loaded = load();
    EXPECT_EQ(loaded.config, default_config());
    EXPECT_EQ(loaded.log, fmt::format("[voxtera] Failed to read config at {}: it is a symbolic link to {}, which does "
                                      "not exist — using defaults (file left untouched)\n",
                                      path().string(), target.string()));
    EXPECT_TRUE(fs::is_symlink(path()));
    auto saved = save(default_config());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), fmt::format("config at {} cannot be read: it is a symbolic link to {}, which does not "
                                         "exist; fix the link before saving",
                                         path().string(), target.string()));
    EXPECT_TRUE(fs::is_symlink(path()));
    EXPECT_FALSE(fs::exists(target.parent_path()));

    // Once the folder is there, the settings behind the link are read.
    write(target, "prompt_mode = \"yoda\"\n");
    EXPECT_EQ(load().config.prompt_mode, PromptMode::Yoda);
}

TEST_F(ConfigFile, FirstStartWritesFirstRunTextAndUsesIt) {
    const auto first = load();
    const std::string expected =
        "# Voxtera configuration\n"
        "mic_device = \"\"\n"
        "privacy_mode = \"high\"\n"
        "prompt_mode = \"fast\"\n"
        "last_translate_mode = \"translate_en\"\n"
        "transcription_endpoint = \"" +
        kDefaultUrl +
        "\"\n"
        "dictionary_terms = []\n"
        "hotkey_mode = \"hold\"\n"
        "hotkey = \"Right Ctrl\"\n"
        "api_token = \"\"\n"
        "macos_onboarding_completed = false\n"
        "show_dictation_indicator = true\n";
    EXPECT_EQ(read(path()), expected);
    EXPECT_EQ(mode_of(path()), 0600u);
    EXPECT_EQ(first.log, fmt::format("[voxtera] Config created at: {}\n"
                                     "[voxtera] Edit it to choose your microphone, then restart.\n",
                                     path().string()));
    EXPECT_EQ(first.config.hotkey, "Right Ctrl");
    EXPECT_FALSE(first.config.mic_device);
    EXPECT_EQ(first.config, first_run_config());

    // The second start reads exactly what the first one used: the hotkey does not change.
    const auto second = load();
    EXPECT_EQ(second.log, "");
    EXPECT_EQ(second.config, first.config);
    EXPECT_EQ(second.config.transcription_endpoint, kDefaultUrl);
    Config expected_settings = default_config();
    expected_settings.hotkey = "Right Ctrl";
    EXPECT_EQ(first.config, expected_settings);
}

TEST_F(ConfigFile, FirstStartWhenTheFolderCannotBeCreated) {
    testutil::ScopedEnv xdg_proc("XDG_CONFIG_HOME", "/proc/self");
    const auto loaded = load();
    EXPECT_NE(loaded.log.find("[voxtera] Failed to create config directory /proc/self/voxtera: "), std::string::npos)
        << loaded.log;
    EXPECT_NE(loaded.log.find("[voxtera] Failed to create config at /proc/self/voxtera/config.toml: "),
              std::string::npos);
    EXPECT_EQ(loaded.log.find("Config created"), std::string::npos);
    EXPECT_EQ(loaded.config, first_run_config());

    auto saved = save(default_config());
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("failed to create config directory /proc/self/voxtera: ")) << saved.error();
}

TEST_F(ConfigFile, OnlyAMissingFileIsAFirstStart) {
    // A file that exists but cannot be looked at (here a symbolic link loop) is not replaced by
    // the first-run text.
    fs::create_directories(xdg.app_dir());
    fs::create_symlink("config.toml", path());
    const auto loaded = load();
    EXPECT_EQ(loaded.config, default_config());
    EXPECT_TRUE(loaded.log.starts_with(fmt::format("[voxtera] Failed to read config at {}: ", path().string())))
        << loaded.log;
    EXPECT_NE(loaded.log.find("— using defaults (file left untouched)"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(path()));
    EXPECT_FALSE(fs::exists(copy()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker())));
}

TEST_F(ConfigFile, UnreadableFolderIsNotAFirstStart) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    write(path(), "prompt_mode = \"yoda\"\n");
    fs::permissions(xdg.app_dir(), fs::perms::none);
    const auto loaded = load();
    fs::permissions(xdg.app_dir(), fs::perms::owner_all);
    EXPECT_NE(loaded.log.find("Failed to read config at"), std::string::npos) << loaded.log;
    EXPECT_EQ(read(path()), "prompt_mode = \"yoda\"\n");
}

TEST_F(ConfigFile, FolderInPlaceOfTheFileIsAReadError) {
    fs::create_directories(path());
    const auto loaded = load();
    EXPECT_EQ(loaded.config, default_config());
    EXPECT_NE(loaded.log.find("Failed to read config at"), std::string::npos);
    EXPECT_FALSE(fs::exists(marker()));
}

// Something that is there but does not read as the settings file is never replaced by a save
// (its settings were not loaded, so the save would put defaults over them), and a FIFO is not
// waited on.
TEST_F(ConfigFile, UnreadableFileBlocksSaves) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string reason;
        fs::file_type stays;
    } cases[] = {
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file",
         fs::file_type::fifo},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, std::strerror(EISDIR), fs::file_type::directory},
        {"link loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, std::strerror(ELOOP),
         fs::file_type::symlink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(xdg.app_dir());
        fs::create_directories(xdg.app_dir());
        c.make(path());
        const auto loaded = load();
        EXPECT_EQ(loaded.config, default_config());
        EXPECT_EQ(loaded.log, fmt::format("[voxtera] Failed to read config at {}: {} — using defaults (file left "
                                          "untouched)\n",
                                          path().string(), c.reason));
        Config changed = loaded.config;
        changed.prompt_mode = PromptMode::Formal;
        auto saved = save(changed);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), fmt::format("config at {} cannot be read: {}; fix or delete it before saving",
                                             path().string(), c.reason));
        EXPECT_EQ(fs::symlink_status(path()).type(), c.stays);
        EXPECT_FALSE(fs::exists(fs::symlink_status(marker())));
        // Once it is gone, saving works again.
        fs::remove_all(path());
        EXPECT_TRUE(save(changed));
    }
}

// A settings file the user cannot read (here another user's file in a folder the user may write
// to; as root the step runs as `nobody`) is left whole until it reads again.
TEST_F(ConfigFile, AFileThatCannotBeReadIsNeverReplaced) {
    const std::string original = "prompt_mode = \"formal\"\napi_token = \"secret\"\n";
    write(path(), original);
    testutil::give_to_other_user(xdg.app_dir(), xdg.config_home().parent_path());
    if (!testutil::running_as_root()) fs::permissions(path(), fs::perms::none);

    auto load_change_save = [](std::string& out) {
        testing::internal::CaptureStderr();
        Config c = load_config();
        c.hotkey = "Ctrl + K";
        const expected<void, std::string> saved = save_config(c);
        out = saved ? "saved" : saved.error();
        out += "\n" + testing::internal::GetCapturedStderr();
        return 0;
    };
    const auto refused = testutil::run_as_other_user(load_change_save);
    ASSERT_TRUE(refused.exited);
    ASSERT_EQ(refused.status, 0);
    const std::string denied = std::strerror(EACCES);
    EXPECT_EQ(refused.output,
              fmt::format("config at {0} cannot be read: {1}; fix or delete it before saving\n"
                          "[voxtera] Failed to read config at {0}: {1} — using defaults (file left untouched)\n",
                          path().string(), denied));
    EXPECT_EQ(read(path()), original);

    // Readable again: the save goes through, over the settings the file holds.
    fs::permissions(path(), testutil::running_as_root() ? fs::perms::owner_read | fs::perms::owner_write |
                                                              fs::perms::group_read | fs::perms::others_read
                                                        : fs::perms::owner_read | fs::perms::owner_write);
    const auto saved = testutil::run_as_other_user(load_change_save);
    EXPECT_EQ(saved.output, "saved\n");
    const Config now = load().config;
    EXPECT_EQ(now.api_token, "secret");
    EXPECT_EQ(now.prompt_mode, PromptMode::Formal);
    EXPECT_EQ(now.hotkey, "Ctrl + K");
    EXPECT_EQ(mode_of(path()), 0600u);
}

TEST_F(ConfigFile, OnlyPromptModeGiven) {
    write(path(), "prompt_mode = \"EN\"\n");
    const auto loaded = load();
    EXPECT_EQ(loaded.log, "");
    Config expected = default_config();
    expected.prompt_mode = PromptMode::TranslateEn;
    expected.last_translate_mode = PromptMode::TranslateEn;
    EXPECT_EQ(loaded.config, expected);
}

TEST_F(ConfigFile, UnknownKeysAndTablesAreIgnoredQuietly) {
    write(path(),
          "Prompt_Mode = 5\n"
          "extra = [1, 2]\n"
          "hotkey_mode = \" Toggle \"\n"
          "privacy_mode = \"LOW\"\n"
          "[window]\n"
          "prompt_mode = 7\n");
    const auto loaded = load();
    EXPECT_EQ(loaded.log, "");
    EXPECT_EQ(loaded.config.hotkey_mode, HotkeyMode::Toggle);
    EXPECT_EQ(loaded.config.privacy_mode, PrivacyMode::Low);
    EXPECT_EQ(loaded.config.prompt_mode, PromptMode::Fast);
}

TEST_F(ConfigFile, EveryKeyIsRead) {
    write(path(),
          "mic_device = \" USB Mic \"\n"
          "privacy_mode = \"low\"\n"
          "prompt_mode = \"yoda\"\n"
          "last_translate_mode = \"fr\"\n"
          "transcription_endpoint = \"http://127.0.0.1:9000/\"\n"
          "dictionary_terms = [\"  Ana \", \"ana\", \"\", \"ÁGUA\", \"água\"]\n"
          "hotkey_mode = \"toggle\"\n"
          "hotkey = \"ctrl+shift+k\"\n"
          "api_token = \"  tok  \"\n"
          "macos_onboarding_completed = true\n"
          "show_dictation_indicator = false\n");
    const auto loaded = load();
    EXPECT_EQ(loaded.log, "");
    const Config& c = loaded.config;
    EXPECT_EQ(c.mic_device, " USB Mic ");
    EXPECT_EQ(c.privacy_mode, PrivacyMode::Low);
    EXPECT_EQ(c.prompt_mode, PromptMode::Yoda);
    EXPECT_EQ(c.last_translate_mode, PromptMode::TranslateFr);
    EXPECT_EQ(c.transcription_endpoint, "http://127.0.0.1:9000");
    EXPECT_EQ(c.dictionary_terms, (std::vector<std::string>{"Ana", "ÁGUA", "água"}));
    EXPECT_EQ(c.hotkey_mode, HotkeyMode::Toggle);
    EXPECT_EQ(c.hotkey, "Ctrl + Shift + K");
    EXPECT_EQ(c.api_token, "tok");
    EXPECT_TRUE(c.macos_onboarding_completed);
    EXPECT_FALSE(c.show_dictation_indicator);
}

TEST_F(ConfigFile, EmptyMicDeviceLoadsAsAbsentAndSavesAsWritten) {
    write(path(), "mic_device = \"\"\n");
    EXPECT_FALSE(load().config.mic_device);
    Config c = default_config();
    c.mic_device = "";
    ASSERT_TRUE(save(c));
    EXPECT_TRUE(read(path()).starts_with("mic_device = \"\"\n"));
    // No microphone is what the empty text already says: the line stays.
    c.mic_device.reset();
    ASSERT_TRUE(save(c));
    EXPECT_TRUE(read(path()).starts_with("mic_device = \"\"\n"));
    EXPECT_FALSE(load().config.mic_device);
}

TEST_F(ConfigFile, InvalidStoredHotkeyFallsBackToRightAlt) {
    write(path(), "hotkey = \"fn\"\n");
    const auto loaded = load();
    EXPECT_EQ(loaded.config.hotkey, "Right Alt");
    EXPECT_EQ(loaded.log, "[voxtera] Invalid hotkey `fn`: Unsupported key `fn`.\n");
}

// ---- Files that do not parse --------------------------------------------------------------

struct CorruptCase {
    const char* name;
    const char* content;
};

class CorruptFile : public ConfigFile, public testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptFile, CopyMarkerAndBlockedSaves) {
    const std::string content = GetParam().content;
    write(path(), content);
    const auto loaded = load(FixedClock(1700000000));
    EXPECT_EQ(loaded.config, default_config());

    // The reader's error names a position and a reason, never the file's content.
    const std::regex log_line(fmt::format(
        "\\[voxtera\\] Failed to parse config: line [0-9]+, column [0-9]+: [^\n]+ — using defaults; original left at "
        "{}; copy at {}\n",
        path().string(), copy().string()));
    EXPECT_TRUE(std::regex_match(loaded.log, log_line)) << loaded.log;
    EXPECT_EQ(loaded.log.find("SECRET"), std::string::npos) << loaded.log;

    EXPECT_EQ(read(path()), content);
    EXPECT_EQ(read(copy()), content);
    const std::string marker_text = read(marker());
    const std::regex marker_line("corrupt parse at 1700000000: line [0-9]+, column [0-9]+: [^\n]+\n");
    EXPECT_TRUE(std::regex_match(marker_text, marker_line)) << marker_text;
    EXPECT_EQ(marker_text.find("SECRET"), std::string::npos) << marker_text;
    EXPECT_EQ(mode_of(copy()), 0600u);
    EXPECT_EQ(mode_of(marker()), 0600u);

    auto blocked = save(default_config());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), fmt::format("config at {} is corrupt; fix or delete it (and {}) before saving",
                                           path().string(), marker().string()));
    EXPECT_EQ(read(path()), content);

    // Repairing the file alone does not lift the block; deleting the marker does.
    write(path(), "prompt_mode = \"fast\"\n");
    EXPECT_FALSE(save(default_config()));
    fs::remove(marker());
    EXPECT_TRUE(save(default_config()));
    EXPECT_TRUE(fs::exists(copy()));
}

INSTANTIATE_TEST_SUITE_P(
    Unreadable, CorruptFile,
    testing::Values(CorruptCase{"NumberForText", "api_token = \"SECRET\"\nprompt_mode = 5\n"},
                    CorruptCase{"SyntaxError", "api_token = SECRET-TOKEN\n"},
                    CorruptCase{"UnterminatedString", "api_token = \"SECRET\nhotkey = \"k\"\n"},
                    CorruptCase{"BadEscape", "api_token = \"SECRET\\q\"\n"},
                    CorruptCase{"DuplicateKey", "api_token = \"SECRET\"\napi_token = \"SECRET2\"\n"},
                    CorruptCase{"StringForFlag", "show_dictation_indicator = \"SECRET\"\n"},
                    CorruptCase{"FlagForText", "hotkey = true\n"},
                    CorruptCase{"ArrayWithNumber", "dictionary_terms = [\"SECRET\", 3]\n"},
                    CorruptCase{"TextForArray", "dictionary_terms = \"SECRET\"\n"},
                    CorruptCase{"TableForText", "[prompt_mode]\nSECRET = \"x\"\n"},
                    CorruptCase{"DottedKey", "mic_device.SECRET = \"x\"\n"},
                    // An editor's other encoding: the token and the terms must survive it.
                    CorruptCase{"NotUtf8", "api_token = \"SECRET\"\nprompt_mode = \"yoda\xff\"\n"},
                    CorruptCase{"Latin1Term", "api_token = \"SECRET\"\ndictionary_terms = [\"S\xe3o Paulo\"]\n"},
                    CorruptCase{"TruncatedAtTheEnd", "api_token = \"SECRET\"\n\xc3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigFile, CorruptMarkerTimeIsZeroBeforeTheEpoch) {
    write(path(), "prompt_mode = 5\n");
    (void)load(FixedClock(-5));
    EXPECT_TRUE(read(marker()).starts_with("corrupt parse at 0: ")) << read(marker());
}

TEST_F(ConfigFile, EveryLoadOfACorruptFileRefreshesCopyAndMarker) {
    write(path(), "prompt_mode = 5\n");
    (void)load(FixedClock(10));
    write(path(), "prompt_mode = 6\n");
    (void)load(FixedClock(20));
    EXPECT_EQ(read(copy()), "prompt_mode = 6\n");
    EXPECT_TRUE(read(marker()).starts_with("corrupt parse at 20: "));
}

// ---- Normalisation on load ------------------------------------------------------------------

struct EndpointLoadCase {
    std::string stored;
    std::string loaded;
    bool logged;
};

TEST_F(ConfigFile, EndpointNormalisationOnLoad) {
    std::string upper_base = kApiBase;
    for (auto& ch : upper_base) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const EndpointLoadCase cases[] = {
        {kApiBase, kDefaultUrl, false},
        {upper_base + "/", kDefaultUrl, false},
        {"  " + kApiBase + "  ", kDefaultUrl, false},
        {kApiBase + "//", kApiBase, false},
        {"", kDefaultUrl, false},
        {" // / ", kDefaultUrl, false},  // trimmed to "// /": slashes removed leave "// " -> rule
        {"///", kDefaultUrl, false},
        {"http://localhost:8787/", "http://localhost:8787", false},
        {"http://example.com", kDefaultUrl, true},
    };
    for (const auto& c : cases) {
        write(path(), fmt::format("transcription_endpoint = \"{}\"\n", c.stored));
        const auto loaded = load();
        EXPECT_EQ(loaded.config.transcription_endpoint, c.loaded) << c.stored;
        EXPECT_EQ(!loaded.log.empty(), c.logged) << c.stored << ": " << loaded.log;
    }
    write(path(), "transcription_endpoint = \"http://example.com/\"\n");
    EXPECT_EQ(load().log,
              "[voxtera] Invalid transcription_endpoint `http://example.com`: transcription endpoint "
              "must be https (or localhost for dev) — using default\n");
    // A user name and password in the address are never logged.
    write(path(), "transcription_endpoint = \"https://alice:s3cr3t@evil.example/x\"\n");
    EXPECT_EQ(load().log,
              "[voxtera] Invalid transcription_endpoint `https://evil.example/x`: transcription endpoint "
              "host `evil.example` is not allowlisted — using default\n");
}

TEST_F(ConfigFile, ApiBaseSavedIsReadBackAsTheDefault) {
    Config c = default_config();
    c.transcription_endpoint = kApiBase + "/";
    ASSERT_TRUE(save(c));
    EXPECT_NE(read(path()).find(fmt::format("transcription_endpoint = \"{}\"\n", kApiBase)), std::string::npos);
    EXPECT_EQ(load().config.transcription_endpoint, kDefaultUrl);
}

// ---- Saving ---------------------------------------------------------------------------------

TEST_F(ConfigFile, SaveWritesTheNormalisedRecordInTheWrittenForm) {
    Config c = default_config();
    c.mic_device = "Built-in \"Mic\"";
    c.privacy_mode = PrivacyMode::Low;
    c.prompt_mode = PromptMode::TranslateDe;
    c.last_translate_mode = PromptMode::Yoda;
    c.transcription_endpoint = " https://eu.worker.voxtera.app/ ";
    c.dictionary_terms = {"  Ana ", "ana", "", "ÁGUA", "água"};
    c.hotkey_mode = HotkeyMode::Toggle;
    c.hotkey = "ctrl + shift + k";
    c.api_token = "\t tok-123 \n";
    c.macos_onboarding_completed = true;
    c.show_dictation_indicator = false;
    const Config before = c;

    ASSERT_TRUE(save(c));
    EXPECT_EQ(c, before);
    EXPECT_EQ(read(path()),
              "mic_device = \"Built-in \\\"Mic\\\"\"\n"
              "privacy_mode = \"low\"\n"
              "prompt_mode = \"translate_de\"\n"
              "last_translate_mode = \"translate_de\"\n"
              "transcription_endpoint = \"https://eu.worker.voxtera.app\"\n"
              "dictionary_terms = [\n"
              "    \"Ana\",\n"
              "    \"ÁGUA\",\n"
              "    \"água\",\n"
              "]\n"
              "hotkey_mode = \"toggle\"\n"
              "hotkey = \"Ctrl + Shift + K\"\n"
              "api_token = \"tok-123\"\n"
              "macos_onboarding_completed = true\n"
              "show_dictation_indicator = false\n");
    EXPECT_EQ(mode_of(path()), 0600u);

    const auto loaded = load();
    EXPECT_EQ(loaded.log, "");
    EXPECT_EQ(loaded.config.dictionary_terms, (std::vector<std::string>{"Ana", "ÁGUA", "água"}));
    EXPECT_EQ(loaded.config.api_token, "tok-123");
    EXPECT_EQ(loaded.config.mic_device, "Built-in \"Mic\"");
}

TEST_F(ConfigFile, DictionaryTermsLayout) {
    const struct {
        std::vector<std::string> terms;
        const char* line;
    } cases[] = {
        {{}, "dictionary_terms = []\n"},
        {{"Voxtera"}, "dictionary_terms = [\"Voxtera\"]\n"},
        {{"a", "b"}, "dictionary_terms = [\n    \"a\",\n    \"b\",\n]\n"},
    };
    for (const auto& c : cases) {
        Config config = default_config();
        config.dictionary_terms = c.terms;
        ASSERT_TRUE(save(config));
        EXPECT_NE(read(path()).find(c.line), std::string::npos) << read(path());
        EXPECT_EQ(load().config.dictionary_terms, c.terms);
    }
}

TEST_F(ConfigFile, TextsRoundTripThroughTheWriter) {
    Config c = default_config();
    c.mic_device = "quote\" back\\slash tab\t nl\n cr\r bell\x07 del\x7f ção 日本 \u0085";
    c.dictionary_terms = {"'single'", "\"\"\"", "a#b", "x = y"};
    c.api_token = "t\"o\\k";
    ASSERT_TRUE(save(c));
    const auto loaded = load();
    EXPECT_EQ(loaded.log, "");
    EXPECT_EQ(loaded.config.mic_device, c.mic_device);
    EXPECT_EQ(loaded.config.dictionary_terms, c.dictionary_terms);
    EXPECT_EQ(loaded.config.api_token, c.api_token);
}

TEST_F(ConfigFile, SaveRefusals) {
    write(path(), "prompt_mode = \"yoda\"\n");
    const struct {
        const char* name;
        void (*change)(Config&);
        const char* error_start;
    } cases[] = {
        {"plain http", [](Config& c) { c.transcription_endpoint = "http://example.com"; },
         "transcription endpoint must be https (or localhost for dev)"},
        {"host", [](Config& c) { c.transcription_endpoint = "https://evil.example"; },
         "transcription endpoint host `evil.example` is not allowlisted"},
        {"token not UTF-8", [](Config& c) { c.api_token = "tok\xc3"; }, "failed to serialize config: "},
        {"term not UTF-8",
         [](Config& c) {
             c.dictionary_terms = {"ok", "\xff"};
         },
         "failed to serialize config: "},
    };
    for (const auto& c : cases) {
        Config config = default_config();
        c.change(config);
        auto result = save(config);
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(result.error().starts_with(c.error_start)) << c.name << ": " << result.error();
        EXPECT_EQ(read(path()), "prompt_mode = \"yoda\"\n") << c.name;
    }
}

TEST_F(ConfigFile, SaveReplacesAnInvalidHotkeyWithRightAlt) {
    Config c = default_config();
    c.hotkey = "ctrl+ctrl";
    std::string log;
    ASSERT_TRUE(save(c, &log));
    EXPECT_EQ(log, "[voxtera] Invalid hotkey `ctrl+ctrl`: `Ctrl` appears more than once.\n");
    EXPECT_NE(read(path()).find("hotkey = \"Right Alt\"\n"), std::string::npos);
}

TEST_F(ConfigFile, FailedWriteLeavesTheOldFileIntact) {
    // A file-size limit makes the write fail part-way, as a full disk would.
    Config c = default_config();
    ASSERT_TRUE(save(c));
    const std::string old = read(path());
    for (int i = 0; i < 200; ++i) c.dictionary_terms.push_back(fmt::format("term number {}", i));

    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = save(c);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(fmt::format("failed to write config at {}: ", path().string())))
        << result.error();
    EXPECT_EQ(read(path()), old);
    EXPECT_EQ(mode_of(path()), 0600u);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(xdg.app_dir())) ++entries;
    EXPECT_EQ(entries, 1) << "a temporary file was left behind";
}

// A file edited by hand, or written by a newer version: a save rewrites the lines of the keys
// whose value changes and keeps every other byte (comments, unknown keys, tables, order,
// spacing); keys it must add go after the last top-level line, above the first table.
TEST_F(ConfigFile, ASaveChangesOnlyTheLinesOfTheKeysThatChanged) {
    const std::string original =
        "# Voxtera configuration\n"
        "# my notes: the USB mic hums\n"
        "\n"
        "  prompt_mode   =   \"FAST\"   # change it for e-mails\n"
        "hotkey = \"ctrl+shift+k\"\n"
        "future_key = { nested = [1, 2] }  # written by a newer version\n"
        "dictionary_terms = [ \"Ana\",\n"
        "  \"Kubernetes\" ]\n"
        "api_token=\"tok\"\n"
        "\n"
        "# the table below is someone else's\n"
        "[extra]\n"
        "prompt_mode = \"yoda\"\n"
        "\n"
        "[[plugins]]\n"
        "name = \"x\"\n";
    write(path(), original);
    fs::permissions(path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // Nothing changed (the loaded values are saved as they are): not a byte differs.
    const Config loaded = load().config;
    EXPECT_EQ(loaded.prompt_mode, PromptMode::Fast);
    EXPECT_EQ(loaded.hotkey, "Ctrl + Shift + K");
    ASSERT_TRUE(save(loaded));
    EXPECT_EQ(read(path()), original);
    EXPECT_EQ(mode_of(path()), 0600u);

    Config c = loaded;
    c.prompt_mode = PromptMode::Formal;
    c.dictionary_terms = {"Ana", "Kubernetes", "Docker"};
    c.show_dictation_indicator = false;
    c.mic_device = "USB Mic";
    ASSERT_TRUE(save(c));
    EXPECT_EQ(read(path()),
              "# Voxtera configuration\n"
              "# my notes: the USB mic hums\n"
              "\n"
              "  prompt_mode   =   \"formal\"   # change it for e-mails\n"
              "hotkey = \"ctrl+shift+k\"\n"
              "future_key = { nested = [1, 2] }  # written by a newer version\n"
              "dictionary_terms = [\n"
              "    \"Ana\",\n"
              "    \"Kubernetes\",\n"
              "    \"Docker\",\n"
              "]\n"
              "api_token=\"tok\"\n"
              "\n"
              "mic_device = \"USB Mic\"\n"
              "show_dictation_indicator = false\n"
              "# the table below is someone else's\n"
              "[extra]\n"
              "prompt_mode = \"yoda\"\n"
              "\n"
              "[[plugins]]\n"
              "name = \"x\"\n");
    EXPECT_EQ(mode_of(path()), 0600u);
    const Config again = load().config;
    EXPECT_EQ(again, c);

    // A file without a table or a final line break gets the new keys at its end.
    write(path(), "# mine\napi_token = \"tok\"");
    Config plain = load().config;
    plain.hotkey_mode = HotkeyMode::Toggle;
    ASSERT_TRUE(save(plain));
    EXPECT_EQ(read(path()), "# mine\napi_token = \"tok\"\nhotkey_mode = \"toggle\"\n");
}

TEST_F(ConfigFile, SaveKeepsOwnerOnlyModeOverAWiderFile) {
    write(path(), "prompt_mode = \"fast\"\n");
    fs::permissions(path(),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(save(default_config()));
    EXPECT_EQ(mode_of(path()), 0600u);
}

TEST_F(ConfigFile, SaveThroughASymbolicLinkReplacesItsTarget) {
    const fs::path real = xdg.config_home() / "dotfiles" / "voxtera.toml";
    write(real, "prompt_mode = \"fast\"\n");
    fs::create_directories(xdg.app_dir());
    fs::create_symlink(real, path());
    Config c = default_config();
    c.prompt_mode = PromptMode::Yoda;
    ASSERT_TRUE(save(c));
    EXPECT_TRUE(fs::is_symlink(path()));
    EXPECT_NE(read(real).find("prompt_mode = \"yoda\"\n"), std::string::npos);
    EXPECT_EQ(mode_of(real), 0600u);
    EXPECT_EQ(load().config.prompt_mode, PromptMode::Yoda);
}

// Copies a killed save left behind hold the settings, the token included: the next save (and the
// application's start) removes them, but never a copy another writer is filling right now, nor
// anything else in the folder.
TEST_F(ConfigFile, TemporaryCopiesOfKilledSavesAreRemoved) {
    write(path(), "api_token = \"SECRET\"\n");
    const struct {
        const char* name;
        bool locked;  // a writer holds it
        bool removed;
    } cases[] = {
        {"config.toml.tmp-abcdefghij", false, true}, {"config.toml.tmp-0123456789", false, true},
        {"config.toml.tmp-beingwritt", true, false}, {"history.jsonl.tmp-abcdefghij", false, false},
        {"config.toml.corrupt", false, false},       {"notes.txt", false, false},
    };
    std::vector<int> held;
    for (const auto& c : cases) {
        const int fd = ::open((xdg.app_dir() / c.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_EQ(::write(fd, "api_token = \"SECRET\"\n", 21), 21);
        if (c.locked) {
            ASSERT_EQ(::flock(fd, LOCK_EX), 0);
            held.push_back(fd);
        } else {
            ::close(fd);
        }
    }
    ASSERT_TRUE(save(default_config()));
    for (const auto& c : cases) EXPECT_EQ(fs::exists(xdg.app_dir() / c.name), !c.removed) << c.name;
    for (int fd : held) ::close(fd);
    // Once its writer is gone, the last one goes as well.
    EXPECT_EQ(remove_stale_temporary_copies(), 1);
    EXPECT_FALSE(fs::exists(xdg.app_dir() / "config.toml.tmp-beingwritt"));
    EXPECT_EQ(remove_stale_temporary_copies(), 0);
}

// ---- Dictionary terms and the endpoint rule -------------------------------------------------

TEST(DictionaryTerms, TrimmedUniqueIgnoringAsciiCase) {
    EXPECT_EQ(normalize_dictionary_terms({"  Ana ", "ana", "", "ÁGUA", "água", " \u3000 ", "ANA", "Bob"}),
              (std::vector<std::string>{"Ana", "ÁGUA", "água", "Bob"}));
}

struct RuleCase {
    std::string input;
    std::string result;  // stored endpoint, or the error text
    bool accepted;
};

class EndpointRule : public testing::TestWithParam<RuleCase> {};

TEST_P(EndpointRule, AcceptsOrRefuses) {
    const auto& c = GetParam();
    auto r = validate_transcription_endpoint(c.input);
    if (c.accepted) {
        ASSERT_TRUE(r) << c.input << ": " << r.error();
        EXPECT_EQ(r.value(), c.result);
    } else {
        ASSERT_FALSE(r) << c.input << " was accepted";
        EXPECT_EQ(r.error(), c.result);
    }
}

const std::string kWorkerHost = std::string(build::default_endpoint_url).substr(std::string("https://").size());
const std::string kMustBeHttps = "transcription endpoint must be https (or localhost for dev)";
std::string not_allowlisted(const std::string& host) {
    return fmt::format("transcription endpoint host `{}` is not allowlisted", host);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, EndpointRule,
    testing::Values(
        RuleCase{"http://localhost:8787/", "http://localhost:8787", true},
        RuleCase{"  http://127.0.0.1:9/api//  ", "http://127.0.0.1:9/api", true}, RuleCase{"", kDefaultUrl, true},
        RuleCase{" / ", kDefaultUrl, true}, RuleCase{kDefaultUrl, kDefaultUrl, true},
        RuleCase{"https://eu." + kWorkerHost, "https://eu." + kWorkerHost, true},
        RuleCase{"https://a.b." + std::string(build::api_host), "https://a.b." + std::string(build::api_host), true},
        RuleCase{"https://user:pw@" + std::string(build::api_host) + ":8443/v1",
                 "https://user:pw@" + std::string(build::api_host) + ":8443/v1", true},
        RuleCase{"HTTPS://" + std::string(build::api_host) + "/X", "HTTPS://" + std::string(build::api_host) + "/X",
                 true},
        RuleCase{"https://" + kWorkerHost + "?next=evil.example", "https://" + kWorkerHost + "?next=evil.example",
                 true},
        RuleCase{"https://" + kWorkerHost + "#frag", "https://" + kWorkerHost + "#frag", true},
        RuleCase{"https://localhost", "https://localhost", true}, RuleCase{"http://example.com", kMustBeHttps, false},
        RuleCase{"ftp://localhost", kMustBeHttps, false}, RuleCase{"https://", kMustBeHttps, false},
        RuleCase{"localhost:8787", kMustBeHttps, false},
        RuleCase{"https://evil" + std::string(build::api_host), not_allowlisted("evil" + std::string(build::api_host)),
                 false},
        RuleCase{"https://:443", not_allowlisted(""), false},
        RuleCase{"http://localhost.evil.example", not_allowlisted("localhost.evil.example"), false},
        RuleCase{"http://localhost@evil.example", not_allowlisted("evil.example"), false},
        RuleCase{"https://evil.example/" + kWorkerHost, not_allowlisted("evil.example"), false},
        RuleCase{"https://" + kWorkerHost + ".evil.example", not_allowlisted(kWorkerHost + ".evil.example"), false},
        RuleCase{"https://EVIL.Example", not_allowlisted("evil.example"), false},
        // The host libcurl connects to must be the host the rule approved.
        RuleCase{"http://localhost\\@127.0.0.2:8787",
                 "transcription endpoint host is ambiguous: `localhost` or `127.0.0.2`", false},
        RuleCase{"https://" + kWorkerHost + "\\@evil.example",
                 "transcription endpoint host is ambiguous: `" + kWorkerHost + "` or `evil.example`", false},
        RuleCase{"https://" + kWorkerHost + "\\path", "transcription endpoint is not a valid URL", false},
        RuleCase{"https://" + kWorkerHost + ":99999", "transcription endpoint is not a valid URL", false},
        // Control characters never pass, wherever they are.
        RuleCase{"https://" + kWorkerHost + "/a\nb", "transcription endpoint must not contain control characters",
                 false},
        RuleCase{"https://" + kWorkerHost + "\r\nX-Evil: 1",
                 "transcription endpoint must not contain control characters", false},
        RuleCase{std::string("https://") + kWorkerHost + std::string("/\0x", 3),
                 "transcription endpoint must not contain control characters", false},
        RuleCase{"https://" + kWorkerHost + "/\u0085x", "transcription endpoint must not contain control characters",
                 false},
        // An address the rule itself refuses keeps the rule's text, control characters or not.
        RuleCase{"http://example.com/a\nb", kMustBeHttps, false},
        RuleCase{"https://evil.example/a\tb", not_allowlisted("evil.example"), false},
        RuleCase{"https://" + kWorkerHost + "/\xff", "transcription endpoint is not valid UTF-8 text", false}));

}  // namespace
