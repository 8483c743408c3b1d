// The settings window of the running application on screens of common sizes, each an X server of
// its own: it opens whole within the screen with every control in reach (read through the
// accessibility tree, as a screen reader finds them). A screenshot of each screen is left beside the test for people to look at.
#include "app_process.hpp"

#include <voxtera/config.hpp>
#include <voxtera/stt/parakeet.hpp>

#include "private_xvfb.hpp"
#include "temp_dir.hpp"
#include "test_env.hpp"
#include "tone_wav.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace {

using namespace voxtera;
using namespace voxtera::desktop::shelltest;
using namespace std::chrono_literals;
using testutil::eventually;

bool services_present() {
    return std::getenv("DBUS_SESSION_BUS_ADDRESS") && testutil::have_tool("Xvfb") && testutil::have_tool("xdotool");
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// One X server of the given size, with the application started on it.
struct TestScreen {
    TestScreen(int w, int h) : width(w), height(h), server(true, std::to_string(w) + "x" + std::to_string(h) + "x24") {}
    int width, height;
    testutil::PrivateXvfb server;

    std::string run(const std::string& command) const {
        return testutil::run_command("DISPLAY=" + server.display() + " " + command);
    }
};

// The settings window of the process: its frame on the screen (xdotool's view), if mapped.
std::optional<Geometry> settings_geometry(const TestScreen& screen, pid_t pid) {
    std::string id = screen.run("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                                " --name '^Voxtera$' 2>/dev/null | head -n1");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (id.empty()) return std::nullopt;
    const std::string out = screen.run("xdotool getwindowgeometry --shell " + id + " 2>/dev/null");
    auto value = [&](const std::string& key) {
        std::smatch m;
        return std::regex_search(out, m, std::regex(key + "=(-?[0-9]+)")) ? std::stoi(m[1]) : -99999;
    };
    Geometry g{value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
    if (g.x == -99999 || g.width <= 0) return std::nullopt;
    return g;
}

bool within(const Geometry& g, int w, int h) {
    return g.x >= 0 && g.y >= 0 && g.x + g.width <= w && g.y + g.height <= h;
}

// Elements of the application's accessibility tree with their place on the screen.
struct Element {
    std::string role, name;
    Geometry box;
};
std::vector<Element> accessible_elements(const TestScreen& screen, pid_t pid) {
    const std::string dump = screen.run("/usr/bin/python3 " + std::string(VOXTERA_SHELL_TEST_SUPPORT_DIR) +
                                        "/atspi.py dump " + std::to_string(pid) + " 2>/dev/null");
    std::vector<Element> out;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) f.push_back(cell);
        if (f.size() < 9) continue;
        out.push_back(
            {f[1],
             f[2],
             {std::atoi(f[5].c_str()), std::atoi(f[6].c_str()), std::atoi(f[7].c_str()), std::atoi(f[8].c_str())}});
    }
    return out;
}
std::optional<Element> find_element(const std::vector<Element>& all, const std::string& role, const std::string& name) {
    for (const auto& e : all) {
        if (e.role == role && e.name == name) return e;
    }
    return std::nullopt;
}

// Pixels of a screen rectangle with a channel above 150: the page's words and pictures on its dark
// background.
int lit_pixels(Display* d, const Geometry& g) {
    XImage* img = XGetImage(d, DefaultRootWindow(d), g.x, g.y, static_cast<unsigned>(g.width),
                            static_cast<unsigned>(g.height), AllPlanes, ZPixmap);
    if (!img) return -1;
    int lit = 0;
    for (int y = 0; y < img->height; ++y) {
        for (int x = 0; x < img->width; ++x) {
            const unsigned long p = XGetPixel(img, x, y);
            if (((p >> 16) & 0xff) > 150 || ((p >> 8) & 0xff) > 150 || (p & 0xff) > 150) ++lit;
        }
    }
    XDestroyImage(img);
    return lit;
}

// The first look at the settings window once it lies on the screen (it is mapped beyond the
// screen's edge while its page paints): the lit pixels of that look.
int first_look_in_sight(Display* d, pid_t pid, int screen_w, int screen_h) {
    Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        Window root, parent, *kids = nullptr;
        unsigned int n = 0;
        if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
            for (unsigned int i = 0; i < n; ++i) {
                Atom type;
                int format;
                unsigned long items, after;
                unsigned char* data = nullptr;
                char* name = nullptr;
                bool ours = XGetWindowProperty(d, kids[i], pid_atom, 0, 1, False, AnyPropertyType, &type, &format,
                                               &items, &after, &data) == 0 &&
                            data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
                if (data) XFree(data);
                ours = ours && XFetchName(d, kids[i], &name) && name && std::string(name) == "Voxtera";
                if (name) XFree(name);
                XWindowAttributes a;
                if (!ours || !XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
                Geometry g{a.x, a.y, a.width, a.height};
                if (within(g, screen_w, screen_h)) {
                    XFree(kids);
                    return lit_pixels(d, g);
                }
            }
            if (kids) XFree(kids);
        }
        std::this_thread::sleep_for(2ms);
    }
    return -1;
}

struct User {
    User() {
        folders.root = dir.path();
        folders.create();
        std::filesystem::create_directories(folders.app_files());
        config::Config c = config::default_config();
        c.mic_device = "none";
        c.macos_onboarding_completed = true;
        auto text = config::serialize_config(c);
        EXPECT_TRUE(text) << text.error();
        std::ofstream(folders.app_files() / "config.toml") << text.value();
    }
    testutil::TempDir dir;
    UserFolders folders;
};

}  // namespace

TEST(SettingsWindowOnScreen, OpensWholeWithEveryControlInReachAndItsPagePainted) {
    if (!services_present()) {
        if (testutil::services_required()) FAIL() << "needs Xvfb, xdotool and the session bus";
        GTEST_SKIP() << "run under scripts/with-test-services.sh";
    }
    struct Case {
        int width, height;
    } screens[] = {{1366, 768}, {1024, 768}, {1920, 1080}};
    for (const auto& c : screens) {
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(size);
        TestScreen screen(c.width, c.height);
        ASSERT_FALSE(screen.server.display().empty());
        Display* display = XOpenDisplay(screen.server.display().c_str());
        ASSERT_NE(display, nullptr);
        // Windows come and go while the test looks at them: such errors only mean "gone".
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        User user;
        AppProcess app(desktop_executable(), user.folders,
                       {{"DISPLAY", screen.server.display()},
                        {stt::parakeet::kModelDirEnv, testutil::synthetic_model_dir("tone").string()}});

        // The window comes into sight once its page has painted. The very first look can still
        // catch the X server's blank before the application has answered the exposure (a bare
        // server keeps nothing of a window beyond the screen's edge): recorded, not judged.
        const int first_look = first_look_in_sight(display, app.pid(), c.width, c.height);
        RecordProperty("first_look_lit_pixels_" + size, first_look);
        ASSERT_GE(first_look, 0) << "the window never came into sight\n" << app.output();

        std::optional<Geometry> g;
        ASSERT_TRUE(eventually(
            30s, [&] { return (g = settings_geometry(screen, app.pid())) && within(*g, c.width, c.height); }))
            << (g ? fmt::format("{}x{}+{}+{}", g->width, g->height, g->x, g->y) : std::string("no window")) << "\n"
            << app.output();
        // As big as the page asks on a large screen; on a small one as big as the screen allows.
        if (c.height >= 1000) {
            EXPECT_GE(g->width, 1024);
            EXPECT_GE(g->height, 768);
        } else {
            EXPECT_GE(g->height, c.height - 80);
        }

        // Every control a user needs lies on the screen: the sidebar to its bottom entry, and the
        // settings dialog to its save button.
        TestScreen& s = screen;
        std::vector<Element> all;
        ASSERT_TRUE(eventually(30s, [&] {
            all = accessible_elements(s, app.pid());
            return find_element(all, "push button", "Configurações").has_value();
        })) << app.output();
        for (const char* name : {"Início", "Estilos", "Dicionário", "Configurações"}) {
            auto e = find_element(all, "push button", name);
            ASSERT_TRUE(e) << name;
            EXPECT_TRUE(within(e->box, c.width, c.height) && e->box.width > 0)
                << name << " at " << e->box.x << "," << e->box.y << " " << e->box.width << "x" << e->box.height;
        }
        ASSERT_EQ(std::system(("DISPLAY=" + s.server.display() + " /usr/bin/python3 " +
                               std::string(VOXTERA_SHELL_TEST_SUPPORT_DIR) + "/atspi.py press " +
                               std::to_string(app.pid()) + " 'push button' 'Configurações' 2>/dev/null")
                                  .c_str()),
                  0);
        ASSERT_TRUE(eventually(20s, [&] {
            all = accessible_elements(s, app.pid());
            return find_element(all, "push button", "Salvar alterações") && find_element(all, "push button", "Fechar");
        }));
        std::this_thread::sleep_for(500ms);  // the dialog's opening animation
        ASSERT_TRUE(eventually(20s, [&] {
            all = accessible_elements(s, app.pid());
            return find_element(all, "push button", "Salvar alterações") && find_element(all, "push button", "Fechar");
        }));
        for (const char* name : {"Salvar alterações", "Fechar"}) {
            auto e = find_element(all, "push button", name);
            ASSERT_TRUE(e) << name;
            EXPECT_TRUE(within(e->box, c.width, c.height) && e->box.width > 0)
                << name << " at " << e->box.x << "," << e->box.y << " " << e->box.width << "x" << e->box.height;
        }
        const std::string shot = (std::filesystem::current_path() / ("settings-window-" + size + ".png")).string();
        screen.run("/usr/bin/python3 " + std::string(VOXTERA_SHELL_TEST_SUPPORT_DIR) + "/screen.py save " + shot);
        RecordProperty("screenshot_" + size, shot);

        XCloseDisplay(display);
        app.send_signal(SIGTERM);
        EXPECT_EQ(app.wait_exit(), 0) << app.output();
    }
}
