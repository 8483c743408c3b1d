// The running application end to end: the real executable under a private X server (with
// XTEST), the test PulseAudio (a pipe source as the microphone) and the session bus, with the
// speech engine's synthetic tone model. Each test gives the application user folders of its own
// and stops it by its PID.
#include "app_process.hpp"

#include <shell/commands/autostart_journal.hpp>

#include <voxtera/config.hpp>
#include <voxtera/history.hpp>
#include <voxtera/stt/parakeet.hpp>

#include "pipe_microphone.hpp"
#include "private_xvfb.hpp"
#include "temp_dir.hpp"
#include "test_env.hpp"
#include "tone_wav.hpp"

#include "support/dbus_menu.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <cmath>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

// Last: Xlib's macros would break the headers above.
#include "paste_target.hpp"
#undef Status

namespace {

using voxtera::testutil::eventually;

using namespace voxtera;
using namespace voxtera::desktop::shelltest;
using namespace std::chrono_literals;
namespace fwt = voxtera::framework::testing;

[[maybe_unused]] auto* const g_display =
    ::testing::AddGlobalTestEnvironment(new testutil::PrivateDisplayEnvironment(true));

bool services_present() {
    return std::getenv("DISPLAY") && std::getenv("PULSE_SERVER") && std::getenv("DBUS_SESSION_BUS_ADDRESS") &&
           testutil::have_tool("pactl") && testutil::have_tool("xdotool") && testutil::have_tool("xclip");
}

#define REQUIRE_SERVICES()                                                                             \
    do {                                                                                               \
        if (!services_present()) {                                                                     \
            if (testutil::services_required()) FAIL() << "needs X, PulseAudio, D-Bus, xdotool, xclip"; \
            GTEST_SKIP() << "run under scripts/with-test-services.sh";                                 \
        }                                                                                              \
    } while (0)

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The window id of the visible settings window, or "".
std::string visible_settings_window() {
    return trimmed(testutil::run_command(
        "xdotool search --onlyvisible --classname '^com\\.quorvandel\\.voxtera$' 2>/dev/null | head -n1"));
}

std::string focused_window() { return trimmed(testutil::run_command("xdotool getwindowfocus 2>/dev/null")); }

void xdotool(const std::string& args) {
    const std::string cmd = "xdotool " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The clipboard as a user put it there: xclip keeps serving it from the background.
void set_clipboard(const std::string& text) {
    const std::string cmd = "printf %s '" + text + "' | xclip -selection clipboard -i";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}
std::string clipboard() { return testutil::run_command("xclip -selection clipboard -o 2>/dev/null"); }

// One user of the application, with settings written before it starts.
struct User {
    explicit User(const config::Config& c) {
        folders.root = dir.path();
        folders.create();
        std::filesystem::create_directories(folders.app_files());
        auto text = config::serialize_config(c);
        EXPECT_TRUE(text) << text.error();
        std::ofstream(folders.app_files() / "config.toml") << text.value();
    }
    std::map<std::string, std::string> env() const {
        return {{stt::parakeet::kModelDirEnv, testutil::synthetic_model_dir("tone").string()}};
    }
    std::unique_ptr<AppProcess> start() const {
        return std::make_unique<AppProcess>(desktop_executable(), folders, env());
    }
    std::vector<std::string> history_texts() const {
        std::vector<std::string> texts;
        std::ifstream in(folders.app_files() / "history.jsonl");
        for (std::string line; std::getline(in, line);) {
            history::HistoryEntry e;
            if (history::parse_entry(line, e)) texts.push_back(e.text);
        }
        return texts;
    }
    testutil::TempDir dir;
    UserFolders folders;
};

config::Config dictation_config(const std::string& mic) {
    config::Config c = config::default_config();
    c.mic_device = mic;
    c.macos_onboarding_completed = true;
    return c;
}

// The application's windows as the accessibility bus shows them (pages included), and their
// buttons pressed as a screen reader would press them.
struct Accessibility {
    pid_t pid;
    static std::string script() { return std::string(VOXTERA_SHELL_TEST_SUPPORT_DIR) + "/atspi.py"; }
    // One line per element: depth, role, name, text, checked, x, y, w, h (tab-separated).
    std::string dump() const {
        return testutil::run_command("/usr/bin/python3 " + script() + " dump " + std::to_string(pid) + " 2>/dev/null");
    }
    bool has(const std::string& role, const std::string& name, const std::string& more = "") const {
        return dump().find(role + "\t" + name + "\t" + more) != std::string::npos;
    }
    bool press(const std::string& role, const std::string& name) const {
        return std::system(("/usr/bin/python3 " + script() + " press " + std::to_string(pid) + " '" + role + "' '" +
                            name + "' 2>/dev/null")
                               .c_str()) == 0;
    }
};

// A pipe source of the test sound server, standing in for the user's microphone.
struct TestMicrophone {
    testutil::TempDir dir;
    testutil::PipeMicrophone mic{dir.path(), 16000};
};

// Once the recording has started: the four-tone phrase into the microphone.
void speak(AppProcess& app, testutil::PipeMicrophone& mic) {
    ASSERT_TRUE(app.wait_for_line("Capture started")) << app.output();
    mic.play(testutil::four_tone_samples());
    std::this_thread::sleep_for(800ms);  // the stream delivers what the source read
}

// Right Alt held while the phrase is spoken.
void hold_to_dictate(AppProcess& app, testutil::PipeMicrophone& mic) {
    xdotool("keydown Alt_R");
    speak(app, mic);
    xdotool("keyup Alt_R");
}

// The process that keeps the clipboard after the application quit, as its last lines name it.
pid_t keeper_pid(const std::string& output) {
    std::smatch m;
    if (!std::regex_search(output, m, std::regex(R"(process ([0-9]+) keeps the clipboard)"))) return -1;
    return static_cast<pid_t>(std::stol(m[1]));
}

// Running (a process that ended but was not reaped yet counts as ended).
bool process_running(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

long resident_kib(pid_t pid) {
    std::smatch m;
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    return std::regex_search(status, m, std::regex(R"(VmRSS:\s+([0-9]+) kB)")) ? std::stol(m[1]) : -1;
}

// Waits for the settings window to be shown (by its page or the reveal), then lets a paste target
// take the focus from it.
void wait_for_settings_window() {
    ASSERT_TRUE(eventually(20s, [] { return !visible_settings_window().empty(); }));
    std::this_thread::sleep_for(3s);  // past the reveal, which shows it once more
}

}  // namespace

TEST(DesktopApp, DictationIsPastedThroughTheRunningApplication) {
    REQUIRE_SERVICES();
    TestMicrophone microphone;
    auto& mic = microphone.mic;
    ASSERT_TRUE(mic.ok()) << mic.error();

    // Hold mode on Right Alt: the polling path.
    {
        User user(dictation_config(mic.name()));
        auto app = user.start();
        ASSERT_TRUE(app->wait_for_line("Hotkey `Right Alt` uses key-state polling")) << app->output();
        wait_for_settings_window();
        testutil::PasteTarget target;
        ASSERT_TRUE(target.ok());
        set_clipboard("conteúdo anterior");

        hold_to_dictate(*app, mic);
        EXPECT_EQ(target.next_paste(30s), "Olá mundo capítulo 3") << app->output();
        EXPECT_TRUE(
            eventually(10s, [&] { return user.history_texts() == std::vector<std::string>{"Olá mundo capítulo 3"}; }));
        EXPECT_TRUE(eventually(10s, [] { return clipboard() == "conteúdo anterior"; })) << clipboard();

        app->send_signal(SIGTERM);
        EXPECT_EQ(app->wait_exit(), 0) << app->output();

        // No clipboard manager runs on this display: the user's content outlives the application,
        // served by a small process of its own until another program takes the clipboard.
        const pid_t keeper = keeper_pid(app->output());
        ASSERT_GT(keeper, 0) << app->output();
        EXPECT_EQ(clipboard(), "conteúdo anterior");
        EXPECT_TRUE(process_running(keeper));
        RecordProperty("keeper_resident_kib", static_cast<int>(resident_kib(keeper)));
        EXPECT_LT(resident_kib(keeper), 16 * 1024);
        set_clipboard("copiado depois");
        EXPECT_TRUE(eventually(10s, [&] { return !process_running(keeper); }));
        EXPECT_EQ(clipboard(), "copiado depois");
    }

    // Toggle mode, tapped as a person taps (the keys held 80 ms): the paste comes while the keys
    // may still be down, and the window must get Ctrl+V alone. Right Alt is read from key
    // events; Ctrl + Shift + K is a grabbed shortcut.
    struct ToggleCase {
        std::string hotkey;
        std::vector<std::string> keys;  // pressed in this order, released in the other
        std::string ready_line;
    };
    const ToggleCase toggles[] = {
        {"Right Alt", {"Alt_R"}, "Hotkey `Right Alt` uses key-state polling"},
        {"Ctrl + Shift + K",
         {"Control_L", "Shift_L", "k"},
         "Registered global hotkey `Ctrl + Shift + K` as `control+shift+KeyK`"},
    };
    for (const auto& t : toggles) {
        SCOPED_TRACE(t.hotkey);
        config::Config c = dictation_config(mic.name());
        c.hotkey = t.hotkey;
        c.hotkey_mode = config::HotkeyMode::Toggle;
        User user(c);
        auto app = user.start();
        ASSERT_TRUE(app->wait_for_line(t.ready_line)) << app->output();
        wait_for_settings_window();
        testutil::PasteTarget target;
        ASSERT_TRUE(target.ok());
        auto tap = [&] {
            for (const auto& k : t.keys) xdotool("keydown " + k);
            std::this_thread::sleep_for(80ms);
            for (auto k = t.keys.rbegin(); k != t.keys.rend(); ++k) xdotool("keyup " + *k);
        };
        tap();
        speak(*app, mic);
        tap();
        EXPECT_EQ(target.next_paste(30s), "Olá mundo capítulo 3") << app->output();
        EXPECT_TRUE(eventually(10s, [&] { return user.history_texts().size() == 1; }));
        EXPECT_EQ(target.next_paste(500ms), std::nullopt);
        app->send_signal(SIGTERM);
        EXPECT_EQ(app->wait_exit(), 0) << app->output();
    }
}

// Started alone, without the helper installed beside it that keeps the clipboard after it quits:
// it says so once at start, dictations paste all the same, and quitting does not wait for it.
TEST(DesktopApp, WithoutItsClipboardKeeperItPastesAndSaysSo) {
    REQUIRE_SERVICES();
    TestMicrophone microphone;
    auto& mic = microphone.mic;
    ASSERT_TRUE(mic.ok()) << mic.error();
    User user(dictation_config(mic.name()));
    testutil::TempDir alone;
    const auto exe = alone.path() / desktop_executable().filename();
    std::filesystem::copy_file(desktop_executable(), exe);
    AppProcess app(exe, user.folders, user.env());
    ASSERT_TRUE(app.wait_for_line("Hotkey `Right Alt` uses key-state polling")) << app.output();
    EXPECT_NE(app.output().find("[paste] " + (alone.path() / "voxtera_clipboard_keeper").string() +
                                " cannot be run (No such file or directory): the clipboard will not be kept after "
                                "Voxtera quits; pastes are not affected"),
              std::string::npos)
        << app.output();
    wait_for_settings_window();
    testutil::PasteTarget target;
    ASSERT_TRUE(target.ok());
    set_clipboard("conteúdo anterior");
    hold_to_dictate(app, mic);
    EXPECT_EQ(target.next_paste(30s), "Olá mundo capítulo 3") << app.output();
    EXPECT_TRUE(eventually(10s, [] { return clipboard() == "conteúdo anterior"; })) << clipboard();
    app.send_signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0) << app.output();
}

namespace {

// `voxtera_desktop <args>` as a desktop's key binding runs it (without a display, to show it
// needs none): its exit status and everything it wrote.
struct Launch {
    int status;
    std::string output;
    bool operator==(const Launch&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Launch& l) { return os << "status " << l.status << ": " << l.output; }

Launch launch(const User& user, std::vector<std::string> args) {
    AppProcess p(desktop_executable(), user.folders, {{"DISPLAY", ""}}, std::nullopt, std::move(args));
    std::string output = p.output_at_end();
    return {p.wait_exit(0ms).value_or(-1), std::move(output)};
}
Launch forward(const User& user, const std::string& word) { return launch(user, {"--hotkey", word}); }
const Launch kTaken{0, ""};

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The phrase into the microphone once the `n`th recording has started.
void speak_in_recording(AppProcess& app, testutil::PipeMicrophone& mic, std::size_t n) {
    ASSERT_TRUE(eventually(30s, [&] { return occurrences(app.output(), "Capture started") >= n; })) << app.output();
    ASSERT_TRUE(mic.play_within(testutil::four_tone_samples(), 20s)) << "not recording: " << app.output();
    std::this_thread::sleep_for(800ms);  // the stream delivers what the source read
}

}  // namespace

// The desktop's own key binding, where the desktop offers no shortcut service: it runs
// `voxtera_desktop --hotkey press|release|toggle`, which tells the running application and ends
// at once, and the words dictate as the hotkey's own edges do.
TEST(DesktopApp, TheDesktopsKeyBindingDictatesThroughTheRunningApplication) {
    REQUIRE_SERVICES();
    TestMicrophone microphone;
    auto& mic = microphone.mic;
    ASSERT_TRUE(mic.ok()) << mic.error();
    User user(dictation_config(mic.name()));
    const std::string usage = "[voxtera] --hotkey takes one word: press, release or toggle";

    // Nothing runs yet, or the word is wrong: a clear line and an exit status that says so, and
    // no instance is left behind.
    struct Refused {
        std::vector<std::string> args;
        Launch expected;
    } refused[] = {
        {{"--hotkey", "press"}, {1, "[voxtera] --hotkey press: Voxtera is not running; start it first\n"}},
        {{"--hotkey", "hold"}, {2, usage + ", not \"hold\"\n"}},
        {{"--hotkey"}, {2, usage + " (voxtera_desktop --hotkey press)\n"}},
        {{"--hotkey", "press", "now"}, {2, usage + ", and nothing after it\n"}},
    };
    for (const auto& r : refused) EXPECT_EQ(launch(user, r.args), r.expected) << r.args.size();
    EXPECT_FALSE(std::filesystem::exists(user.folders.runtime() / "com.quorvandel.voxtera.sock"));

    // Hold mode: press and release, with the key repeated in between; then a binding that fires
    // on the press only, with toggle.
    {
        auto app = user.start();
        ASSERT_TRUE(app->wait_for_line("uses key-state polling")) << app->output();
        wait_for_settings_window();
        testutil::PasteTarget target;
        ASSERT_TRUE(target.ok());
        EXPECT_EQ(forward(user, "hold"), (Launch{2, usage + ", not \"hold\"\n"}));

        EXPECT_EQ(forward(user, "press"), kTaken);
        speak_in_recording(*app, mic, 1);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(forward(user, "press"), kTaken);
        EXPECT_EQ(forward(user, "release"), kTaken);
        EXPECT_EQ(target.next_paste(30s), "Olá mundo capítulo 3") << app->output();
        EXPECT_TRUE(eventually(10s, [&] { return user.history_texts().size() == 1; }));

        EXPECT_EQ(forward(user, "toggle"), kTaken);
        speak_in_recording(*app, mic, 2);
        EXPECT_EQ(forward(user, "toggle"), kTaken);
        EXPECT_EQ(target.next_paste(30s), "Olá mundo capítulo 3") << app->output();
        EXPECT_TRUE(eventually(10s, [&] { return user.history_texts().size() == 2; }));
        EXPECT_EQ(target.next_paste(500ms), std::nullopt);
        EXPECT_EQ(occurrences(app->output(), "Capture started"), 2u) << app->output();
        app->send_signal(SIGTERM);
        EXPECT_EQ(app->wait_exit(), 0) << app->output();
    }

    // Toggle mode: the press starts, a repeated press does not end the recording, the release
    // does nothing, and the next press ends it.
    {
        config::Config c = dictation_config(mic.name());
        c.hotkey_mode = config::HotkeyMode::Toggle;
        User toggler(c);
        auto app = toggler.start();
        ASSERT_TRUE(app->wait_for_line("uses key-state polling")) << app->output();
        wait_for_settings_window();
        testutil::PasteTarget target;
        ASSERT_TRUE(target.ok());
        for (const char* word : {"press", "press", "release"}) EXPECT_EQ(forward(toggler, word), kTaken) << word;
        speak_in_recording(*app, mic, 1);
        for (const char* word : {"press", "release"}) EXPECT_EQ(forward(toggler, word), kTaken) << word;
        EXPECT_EQ(target.next_paste(30s), "Olá mundo capítulo 3") << app->output();
        EXPECT_TRUE(eventually(10s, [&] { return toggler.history_texts().size() == 1; }));
        EXPECT_EQ(target.next_paste(500ms), std::nullopt);
        EXPECT_EQ(occurrences(app->output(), "Capture started"), 1u) << app->output();
        app->send_signal(SIGTERM);
        EXPECT_EQ(app->wait_exit(), 0) << app->output();
    }
}

// A model put in place by hand whose encoder is broken (500 bytes), found through the working
// directory's development layout as `scripts/run.sh` starts the application: the dictation says
// the model is damaged (which file, which folder) on the home page, and nothing is downloaded
// into another folder.
TEST(DesktopApp, ADictationWithADamagedModelSaysSoWhereTheUserLooks) {
    REQUIRE_SERVICES();
    TestMicrophone microphone;
    auto& mic = microphone.mic;
    ASSERT_TRUE(mic.ok()) << mic.error();
    User user(dictation_config(mic.name()));
    testutil::TempDir work;
    const std::filesystem::path model = work.path() / "resources" / std::string(stt::parakeet::kModelDirName);
    std::filesystem::create_directories(model);
    for (auto file : stt::parakeet::kModelFiles) {
        std::filesystem::copy_file(testutil::synthetic_model_dir("tone") / std::string(file),
                                   model / std::string(file));
    }
    const std::filesystem::path encoder = model / std::string(stt::parakeet::kModelFiles[0]);
    std::filesystem::resize_file(encoder, 500);

    AppProcess app(desktop_executable(), user.folders, {}, work.path());
    wait_for_settings_window();
    hold_to_dictate(app, mic);
    ASSERT_TRUE(app.wait_for_line("[dictation] attempt failed: local_stt error=modelo danificado")) << app.output();

    EXPECT_NE(app.output().find("modelo danificado: " + encoder.string() + " tem só 500 bytes"), std::string::npos)
        << app.output();

    // Where the user looks: the home page's one notice of the missing model says that the
    // dictation failed for want of it. (What the indicator shows is tested with the engine thread
    // and in WebKitGTK.)
    const Accessibility a11y{app.pid()};
    std::string dump;
    EXPECT_TRUE(eventually(60s, [&] {
        dump = a11y.dump();
        return dump.find("heading\tO último ditado não foi concluído") != std::string::npos &&
               dump.find("heading\tModelo de voz não baixado") != std::string::npos;
    })) << dump;

    // Nothing was fetched elsewhere and no lock was left anywhere.
    EXPECT_EQ(app.output().find("one-time download"), std::string::npos) << app.output();
    EXPECT_FALSE(std::filesystem::exists(user.folders.data() / "Voxtera" / "models"));
    for (const auto& root : {user.folders.root, work.path()}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            EXPECT_NE(entry.path().filename(), ".download.lock") << entry.path();
        }
    }
    EXPECT_EQ(std::filesystem::file_size(encoder), 500u) << "the user's file is left as it was";
    EXPECT_TRUE(user.history_texts().empty());

    app.send_signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0) << app.output();
}

// No sound server at all (PULSE_SERVER names a socket nobody listens on): the hotkey cannot
// start a recording, and says so where the user looks, with what to check: on the indicator for
// a few seconds and on the home page.
TEST(DesktopApp, WithoutASoundServerTheHotkeySaysWhatToCheck) {
    REQUIRE_SERVICES();
    testutil::TempDir nowhere;
    User user(dictation_config(""));
    auto env = user.env();
    env["PULSE_SERVER"] = "unix:" + (nowhere.path() / "no-sound-server").string();
    AppProcess app(desktop_executable(), user.folders, env);
    wait_for_settings_window();
    xdotool("keydown Alt_R");
    std::this_thread::sleep_for(300ms);
    xdotool("keyup Alt_R");
    ASSERT_TRUE(app.wait_for_line("[voxtera] Failed to start recording: No input device available")) << app.output();

    const std::string text =
        "Não foi possível gravar: nenhum microfone disponível. Verifique se o PulseAudio ou o PipeWire "
        "está em execução e se há um microfone conectado.";
    auto indicator_shown = [] {
        return !trimmed(testutil::run_command(
                            "xdotool search --onlyvisible --name '^Voxtera Indicator$' 2>/dev/null | head -n1"))
                    .empty();
    };
    EXPECT_TRUE(eventually(10s, indicator_shown));
    const Accessibility a11y{app.pid()};
    std::string dump;
    EXPECT_TRUE(eventually(30s, [&] {
        dump = a11y.dump();
        // The indicator's alert, and the home page's card.
        return dump.find("notification\t" + text + "\t") != std::string::npos &&
               dump.find("heading\tO último ditado não foi concluído") != std::string::npos;
    })) << dump;
    // A few seconds later the indicator is gone; the home page keeps the card.
    EXPECT_TRUE(eventually(20s, [&] { return !indicator_shown(); }));
    EXPECT_NE(a11y.dump().find("heading\tO último ditado não foi concluído"), std::string::npos);
    EXPECT_TRUE(user.history_texts().empty());

    app.send_signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0) << app.output();
}

namespace {

// The application's unique names on the session bus, found by its process id.
std::vector<std::string> bus_names_of(pid_t pid) {
    std::vector<std::string> found;
    const std::string names = testutil::run_command(
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.ListNames 2>/dev/null");
    std::regex unique(R"('(:[0-9]+\.[0-9]+)')");
    for (std::sregex_iterator it(names.begin(), names.end(), unique), end; it != end; ++it) {
        const std::string name = (*it)[1];
        const std::string answer = testutil::run_command(
            "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
            "--method org.freedesktop.DBus.GetConnectionUnixProcessID '" +
            name + "' 2>/dev/null");
        if (answer.find("(uint32 " + std::to_string(pid) + ",)") != std::string::npos) found.push_back(name);
    }
    return found;
}

}  // namespace

TEST(DesktopApp, TrayMenuOverTheSessionBus) {
    REQUIRE_SERVICES();
    config::Config c = dictation_config("none");
    c.last_translate_mode = config::PromptMode::TranslateEs;
    User user(c);
    auto app = user.start();
    ASSERT_TRUE(app->wait_for_line("uses key-state polling")) << app->output();
    const std::string path = fwt::tray_menu_path("main-tray");
    std::string bus, layout;
    std::map<std::string, int> items;
    // The connection that exports the menu (the process has others, such as the accessibility one).
    ASSERT_TRUE(eventually(20s, [&] {
        for (const auto& name : bus_names_of(app->pid())) {
            layout = testutil::run_command("timeout 5 " + fwt::dbusmenu_layout_command(name, path) + " 2>&1");
            items = fwt::dbusmenu_items(layout);
            if (items.count("Sair")) {
                bus = name;
                return true;
            }
        }
        return false;
    })) << layout;
    // Order, texts and the check mark on the configured style.
    const std::vector<std::string> order = {"Abrir Voxtera", "Configurações", "Estilo",   "Rápido",
                                            "Formal",        "Casual",        "Relaxado", "Traduzir para espanhol",
                                            "Yoda",          "Sair"};
    std::size_t at = 0;
    for (const auto& label : order) {
        const std::size_t found = layout.find("'label': <'" + label + "'>", at);
        ASSERT_NE(found, std::string::npos) << label << " in " << layout;
        at = found;
    }
    EXPECT_EQ(fwt::dbusmenu_checked(layout, "Rápido"), true);
    for (const char* other : {"Formal", "Casual", "Relaxado", "Traduzir para espanhol", "Yoda"}) {
        EXPECT_EQ(fwt::dbusmenu_checked(layout, other), false) << other;
    }

    // "Configurações" brings the settings window to the user.
    wait_for_settings_window();
    const std::string settings = visible_settings_window();
    {
        testutil::PasteTarget elsewhere;  // takes the focus away
        ASSERT_TRUE(eventually(5s, [&] { return focused_window() != settings; }));
        testutil::run_command(fwt::dbusmenu_click_command(bus, path, items.at("Configurações")));
        EXPECT_TRUE(eventually(10s, [&] { return focused_window() == settings; }))
            << focused_window() << " vs " << settings;
    }

    // "Sair" ends the application with status 0.
    testutil::run_command(fwt::dbusmenu_click_command(bus, path, items.at("Sair")));
    EXPECT_EQ(app->wait_exit(), 0) << app->output();
}

// No session bus (a bare X session started without one): no tray, one line that says so and
// why, and dictation goes on.
TEST(DesktopApp, WithoutASessionBusItSaysTheTrayIsUnavailableAndDictates) {
    REQUIRE_SERVICES();
    TestMicrophone microphone;
    auto& mic = microphone.mic;
    ASSERT_TRUE(mic.ok()) << mic.error();
    User user(dictation_config(mic.name()));
    auto env = user.env();
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (user.dir.path() / "no-bus").string();
    AppProcess app(desktop_executable(), user.folders, env);
    ASSERT_TRUE(app.wait_for_line("uses key-state polling")) << app.output();
    const std::string line = "[voxtera] Tray unavailable: no D-Bus session bus (";
    const std::string out = app.output();
    ASSERT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << "said once";
    wait_for_settings_window();
    testutil::PasteTarget target;
    ASSERT_TRUE(target.ok());
    hold_to_dictate(app, mic);
    EXPECT_EQ(target.next_paste(30s), "Olá mundo capítulo 3") << app.output();
    app.send_signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0) << app.output();
}

TEST(DesktopApp, ASecondLaunchBringsTheFirstForward) {
    REQUIRE_SERVICES();
    User user(dictation_config("none"));
    auto first = user.start();
    ASSERT_TRUE(first->wait_for_line("uses key-state polling")) << first->output();
    wait_for_settings_window();
    const std::string settings = visible_settings_window();
    EXPECT_EQ(trimmed(testutil::run_command("xdotool getwindowname " + settings)), "Voxtera");
    testutil::PasteTarget elsewhere;
    ASSERT_TRUE(eventually(5s, [&] { return focused_window() != settings; }));

    auto second = user.start();
    EXPECT_EQ(second->wait_exit(), 0) << second->output();
    EXPECT_EQ(second->output().find("Hotkey"), std::string::npos) << "the second launch went no further";
    EXPECT_TRUE(eventually(10s, [&] { return focused_window() == settings; }));
    EXPECT_TRUE(first->running());
    first->send_signal(SIGTERM);
    EXPECT_EQ(first->wait_exit(), 0);
}

TEST(DesktopApp, EndingTheProcessLeavesEveryFileWhole) {
    REQUIRE_SERVICES();
    TestMicrophone microphone;
    auto& mic = microphone.mic;
    ASSERT_TRUE(mic.ok()) << mic.error();
    // A token makes the dictation leave a usage event in the queue file.
    config::Config c = dictation_config(mic.name());
    c.api_token = "token-e2e";
    c.transcription_endpoint = "http://127.0.0.1:9";
    User user(c);

    auto check_files = [&] {
        auto config_text = read_file(user.folders.app_files() / "config.toml");
        EXPECT_NE(config_text.find("api_token = \"token-e2e\""), std::string::npos) << config_text;
        EXPECT_FALSE(std::filesystem::exists(user.folders.app_files() / "config.toml.corrupt"));
        std::ifstream history(user.folders.app_files() / "history.jsonl");
        for (std::string line; std::getline(history, line);) {
            history::HistoryEntry e;
            EXPECT_TRUE(line.empty() || history::parse_entry(line, e)) << line;
        }
        const auto queue = user.folders.app_files() / "telemetry-queue.json";
        if (std::filesystem::exists(queue)) {
            auto parsed = nlohmann::json::parse(read_file(queue), nullptr, false);
            EXPECT_TRUE(parsed.is_array()) << read_file(queue);
        }
    };

    // While idle.
    {
        auto app = user.start();
        ASSERT_TRUE(app->wait_for_line("uses key-state polling")) << app->output();
        app->send_signal(SIGTERM);
        EXPECT_EQ(app->wait_exit(10s), 0) << app->output();
        check_files();
    }
    // While a dictation is being processed.
    {
        auto app = user.start();
        ASSERT_TRUE(app->wait_for_line("uses key-state polling")) << app->output();
        wait_for_settings_window();
        testutil::PasteTarget target;
        hold_to_dictate(*app, mic);
        ASSERT_TRUE(app->wait_for_line("[dictation] attempt")) << app->output();
        app->send_signal(SIGTERM);
        EXPECT_EQ(app->wait_exit(10s), 0) << app->output();
        check_files();
    }
}

namespace {

// Whether the user's start-at-login entry is there.
bool launches_at_login(const User& user) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(user.folders.config() / "autostart", ec)) {
        if (e.path().extension() == ".desktop") return true;
    }
    return false;
}

std::vector<std::string> temporary_copies(const User& user) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(user.folders.app_files())) {
        if (e.path().filename().string().starts_with("config.toml.tmp-")) out.push_back(e.path().filename());
    }
    return out;
}

// The settings dialog of a running application, driven as a screen reader would: it flips the
// indicator and launch at login together and presses save.
void flip_indicator_and_launch_at_login(const Accessibility& page) {
    ASSERT_TRUE(eventually(30s, [&] { return page.press("push button", "Configurações"); })) << page.dump();
    ASSERT_TRUE(eventually(10s, [&] { return page.press("toggle button", "Indicador de ditação"); })) << page.dump();
    ASSERT_TRUE(eventually(10s, [&] { return page.press("toggle button", "Iniciar com o sistema"); })) << page.dump();
    ASSERT_TRUE(eventually(10s, [&] { return page.press("push button", "Salvar alterações"); }));
}

}  // namespace

// The settings save and launch at login are two writes; a kill between them must not leave the
// settings of one save with the launch-at-login entry of another, nor copies of the settings
// (the token) behind.
TEST(DesktopApp, AKilledSaveIsPutRightAtTheNextStart) {
    REQUIRE_SERVICES();
    config::Config c = dictation_config("none");
    c.api_token = "token-kill";
    User user(c);
    auto indicator_on = [&] {
        return read_file(user.folders.app_files() / "config.toml").find("show_dictation_indicator = true") !=
               std::string::npos;
    };

    // What a kill between the two writes leaves: the new file (indicator off), the entry of the
    // old settings (none), the note of the save, and a temporary copy of an earlier save.
    {
        config::Config saved = c;
        saved.show_dictation_indicator = false;
        auto text = config::saved_text(saved);
        ASSERT_TRUE(text) << text.error();
        std::ofstream(user.folders.app_files() / "config.toml") << text.value();
        std::ofstream(user.folders.app_files() / "config.toml.tmp-k1ll3d0000") << text.value();
        testutil::ScopedEnv here("XDG_CONFIG_HOME", user.folders.config().string());
        desktop::commands::begin_autostart_change(false, true, text.value());
        ASSERT_TRUE(std::filesystem::exists(desktop::commands::autostart_journal_path()));
    }
    {
        auto app = user.start();
        ASSERT_TRUE(app->wait_for_line("uses key-state polling")) << app->output();
        EXPECT_NE(app->output().find("launch at login is on, as the saved settings say"), std::string::npos)
            << app->output();
        EXPECT_TRUE(launches_at_login(user));
        EXPECT_EQ(temporary_copies(user), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(user.folders.app_files() / "autostart-pending.json"));
        app->send_signal(SIGTERM);
        EXPECT_EQ(app->wait_exit(), 0) << app->output();
    }
    ASSERT_FALSE(indicator_on());
    ASSERT_TRUE(launches_at_login(user));

    // Real kills at different moments of a save from the settings dialog: after the next start
    // the two always agree (the indicator is off exactly when the application starts at login).
    for (const auto delay : {0ms, 20ms, 60ms, 150ms, 400ms}) {
        {
            auto app = user.start();
            ASSERT_TRUE(app->wait_for_line("uses key-state polling")) << app->output();
            Accessibility page{app->pid()};
            ASSERT_TRUE(eventually(30s, [&] { return page.has("heading", "Segure Right Alt para ditar."); }));
            flip_indicator_and_launch_at_login(page);
            std::this_thread::sleep_for(delay);
            app->send_signal(SIGKILL);
            app->wait_exit();
        }
        auto app = user.start();
        ASSERT_TRUE(app->wait_for_line("uses key-state polling")) << app->output();
        EXPECT_EQ(launches_at_login(user), !indicator_on()) << "killed " << delay.count() << " ms after saving";
        EXPECT_EQ(temporary_copies(user), std::vector<std::string>{});
        EXPECT_NE(read_file(user.folders.app_files() / "config.toml").find("token-kill"), std::string::npos);
        app->send_signal(SIGKILL);
        app->wait_exit();
    }

    // A quit right after saving waits for the save: it ends with status 0 and both agree.
    {
        auto app = user.start();
        ASSERT_TRUE(app->wait_for_line("uses key-state polling")) << app->output();
        Accessibility page{app->pid()};
        ASSERT_TRUE(eventually(30s, [&] { return page.has("heading", "Segure Right Alt para ditar."); }));
        const bool before = launches_at_login(user);
        flip_indicator_and_launch_at_login(page);
        app->send_signal(SIGTERM);
        EXPECT_EQ(app->wait_exit(), 0) << app->output();
        EXPECT_EQ(launches_at_login(user), !indicator_on());
        EXPECT_EQ(temporary_copies(user), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(user.folders.app_files() / "autostart-pending.json"));
        if (app->output().find("Waiting for the settings being saved") != std::string::npos) {
            EXPECT_NE(launches_at_login(user), before) << "the save in flight was finished";
        }
    }
}

TEST(DesktopApp, WithoutAnXDisplayItSaysSoInOneLineAndEnds) {
    User user(dictation_config("none"));
    AppProcess app(desktop_executable(), user.folders, {{"DISPLAY", ""}});
    EXPECT_EQ(app.wait_exit(), 1);
    EXPECT_EQ(app.output(),
              "[voxtera] Cannot start: no X display (cannot open the display). Voxtera needs an X11 session.\n");
}

// Pixels of the accent colour (teal) in a rectangle of the screen.
int accent_pixels(int x, int y, int w, int h) {
    const std::string out = testutil::run_command("/usr/bin/python3 " + std::string(VOXTERA_SHELL_TEST_SUPPORT_DIR) +
                                                  "/screen.py teal " + std::to_string(x) + " " + std::to_string(y) +
                                                  " " + std::to_string(w) + " " + std::to_string(h));
    return std::atoi(out.c_str());
}

// The most accent-coloured of a few looks at the indicator: its symbol and level bars (the bars
// move on their own).
int indicator_accent() {
    const std::string id = trimmed(
        testutil::run_command("xdotool search --onlyvisible --name '^Voxtera Indicator$' 2>/dev/null | head -n1"));
    if (id.empty()) return -1;
    const std::string geometry = testutil::run_command("xdotool getwindowgeometry --shell " + id);
    auto value = [&](const std::string& key) {
        std::smatch m;
        return std::regex_search(geometry, m, std::regex(key + "=(-?[0-9]+)")) ? std::stoi(m[1]) : 0;
    };
    int best = 0;
    for (int i = 0; i < 4; ++i) {
        best = std::max(best, accent_pixels(value("X"), value("Y"), value("WIDTH"), value("HEIGHT")));
        std::this_thread::sleep_for(100ms);
    }
    return best;
}

std::vector<std::int16_t> loud_tone(std::size_t n) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<std::int16_t>(30000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
    }
    return s;
}

TEST(DesktopApp, ThePagesTalkToTheShellInWebKitGTK) {
    REQUIRE_SERVICES();
    TestMicrophone microphone;
    auto& mic = microphone.mic;
    ASSERT_TRUE(mic.ok()) << mic.error();
    User user(dictation_config(mic.name()));
    auto app = user.start();
    ASSERT_TRUE(app->wait_for_line("uses key-state polling")) << app->output();
    Accessibility page{app->pid()};
    // The home page shows the configured hotkey: get_settings_state answered the page.
    ASSERT_TRUE(eventually(30s, [&] { return page.has("heading", "Segure Right Alt para ditar."); })) << page.dump();

    // A save from the settings dialog reaches config.toml.
    ASSERT_TRUE(eventually(10s, [&] { return page.press("push button", "Configurações"); }));
    ASSERT_TRUE(eventually(10s, [&] { return page.has("toggle button", "Indicador de ditação", "\tchecked"); }))
        << page.dump();
    ASSERT_TRUE(eventually(10s, [&] { return page.press("toggle button", "Indicador de ditação"); }));
    ASSERT_TRUE(eventually(10s, [&] { return page.has("toggle button", "Indicador de ditação", "\t\t"); }));
    ASSERT_TRUE(eventually(10s, [&] { return page.press("push button", "Salvar alterações"); }));
    EXPECT_TRUE(eventually(10s, [&] {
        return read_file(user.folders.app_files() / "config.toml").find("show_dictation_indicator = false") !=
               std::string::npos;
    })) << read_file(user.folders.app_files() / "config.toml");

    // While recording, the indicator page draws its pill and follows the "audio-level" events:
    // louder input, taller bars.
    ASSERT_TRUE(eventually(10s, [&] { return page.press("push button", "Configurações"); }));
    ASSERT_TRUE(eventually(10s, [&] { return page.has("toggle button", "Indicador de ditação", "\t\t"); }));
    ASSERT_TRUE(eventually(10s, [&] { return page.press("toggle button", "Indicador de ditação"); }));  // on again
    ASSERT_TRUE(eventually(10s, [&] { return page.has("toggle button", "Indicador de ditação", "\tchecked"); }));
    ASSERT_TRUE(eventually(10s, [&] { return page.press("push button", "Salvar alterações"); }));
    ASSERT_TRUE(eventually(10s, [&] {
        return read_file(user.folders.app_files() / "config.toml").find("show_dictation_indicator = true") !=
               std::string::npos;
    }));
    xdotool("keydown Alt_R");
    ASSERT_TRUE(app->wait_for_line("Capture started")) << app->output();
    int quiet = -1;
    ASSERT_TRUE(eventually(10s, [&] { return (quiet = indicator_accent()) > 40; })) << quiet;
    mic.play(loud_tone(32000));
    int loud = -1;
    EXPECT_TRUE(eventually(10s, [&] { return (loud = indicator_accent()) > quiet + 60; }))
        << "quiet " << quiet << ", loud " << loud;
    RecordProperty("indicator_accent_quiet", quiet);
    RecordProperty("indicator_accent_loud", loud);
    xdotool("keyup Alt_R");
    app->send_signal(SIGTERM);
    EXPECT_EQ(app->wait_exit(), 0) << app->output();
}
