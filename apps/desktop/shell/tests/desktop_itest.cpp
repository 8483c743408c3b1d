// The running application end to end: the real executable under a private X server (with
// XTEST), the test PulseAudio (a pipe source as the microphone) and the session bus, with the
// speech engine's synthetic tone model. Each test gives the application user folders of its own
// and stops it by its PID.
#include "app_process.hpp"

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

#define REQUIRE_SERVICES()                                                                           \
    do {                                                                                             \
        if (!services_present()) {                                                                   \
            if (testutil::services_required()) FAIL() << "needs X, PulseAudio, D-Bus, xdotool, xclip"; \
            GTEST_SKIP() << "run under scripts/with-test-services.sh";                               \
        }                                                                                            \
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
    return trimmed(testutil::run_command("xdotool search --onlyvisible --classname '^com\\.quorvandel\\.voxtera$' 2>/dev/null | head -n1"));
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
        EXPECT_TRUE(eventually(10s, [&] { return user.history_texts() == std::vector<std::string>{"Olá mundo capítulo 3"}; }));
        EXPECT_TRUE(eventually(10s, [] { return clipboard() == "conteúdo anterior"; })) << clipboard();

        app->send_signal(SIGTERM);
        EXPECT_EQ(app->wait_exit(), 0) << app->output();
    }

    // Toggle mode on a grabbed binding: the shortcut path.
    {
        config::Config c = dictation_config(mic.name());
        c.hotkey = "Ctrl + Shift + K";
        c.hotkey_mode = config::HotkeyMode::Toggle;
        User user(c);
        auto app = user.start();
        ASSERT_TRUE(app->wait_for_line("Registered global hotkey `Ctrl + Shift + K` as `control+shift+KeyK`"))
            << app->output();
        wait_for_settings_window();
        testutil::PasteTarget target;
        ASSERT_TRUE(target.ok());
        auto tap = [] {
            xdotool("keydown Control_L");
            xdotool("keydown Shift_L");
            xdotool("keydown k");
            xdotool("keyup k");
            xdotool("keyup Shift_L");
            xdotool("keyup Control_L");
        };
        tap();
        speak(*app, mic);
        tap();
        EXPECT_EQ(target.next_paste(30s), "Olá mundo capítulo 3") << app->output();
        EXPECT_TRUE(eventually(10s, [&] { return user.history_texts().size() == 1; }));
        app->send_signal(SIGTERM);
        EXPECT_EQ(app->wait_exit(), 0) << app->output();
    }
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
            "--method org.freedesktop.DBus.GetConnectionUnixProcessID '" + name + "' 2>/dev/null");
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
    const std::vector<std::string> order = {"Abrir Voxtera", "Configurações", "Estilo", "Rápido", "Formal", "Casual",
                                            "Relaxado", "Traduzir para espanhol", "Yoda", "Sair"};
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
        EXPECT_TRUE(eventually(10s, [&] { return focused_window() == settings; })) << focused_window() << " vs " << settings;
    }

    // "Sair" ends the application with status 0.
    testutil::run_command(fwt::dbusmenu_click_command(bus, path, items.at("Sair")));
    EXPECT_EQ(app->wait_exit(), 0) << app->output();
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

TEST(DesktopApp, WithoutAnXDisplayItSaysSoInOneLineAndEnds) {
    User user(dictation_config("none"));
    AppProcess app(desktop_executable(), user.folders, {{"DISPLAY", ""}});
    EXPECT_EQ(app.wait_exit(), 1);
    EXPECT_EQ(app.output(), "[voxtera] Cannot start: no X display (cannot open the display). Voxtera needs an X11 session.\n");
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
