// A transparent window (the indicator's kind) on an X server without a compositing manager, read
// back from the screen. VOXTERA_SCREENSHOT_DIR, when set, keeps the screenshots as PNG files.
#include <framework/app.hpp>
#include <framework/app_windows.hpp>
#include <framework/fakes.hpp>
#include <framework/gtk_platform.hpp>

#include <voxtera_framework_test_pages/assets.hpp>

#include "support/gtk_fixture.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace fw = voxtera::framework;
using namespace std::chrono_literals;
using fw::Json;

namespace {

struct Colour {
    int r, g, b;
};
constexpr Colour backdrop_colour{0x30, 0xc0, 0x30};
constexpr Colour pill_colour{0x20, 0x50, 0xd0};

// An opaque window of one colour under the place where the test window goes.
GtkWidget* backdrop(int x, int y, int width, int height) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(w), width, height);
    gtk_window_move(GTK_WINDOW(w), x, y);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background: #30c030; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_widget_show(w);
    return w;
}

// What the screen shows in a rectangle (the X server's own picture, windows stacked).
struct Screenshot {
    GdkPixbuf* pixbuf = nullptr;
    Screenshot(int x, int y, int width, int height)
        : pixbuf(gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height)) {}
    ~Screenshot() {
        if (pixbuf) g_object_unref(pixbuf);
    }
    Colour at(int x, int y) const {
        const guchar* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                          x * gdk_pixbuf_get_n_channels(pixbuf);
        return {p[0], p[1], p[2]};
    }
    void keep(const std::string& name) const {
        if (const char* dir = std::getenv("VOXTERA_SCREENSHOT_DIR"); dir && pixbuf) {
            gdk_pixbuf_save(pixbuf, (std::string(dir) + "/" + name + ".png").c_str(), "png", nullptr, nullptr);
        }
    }
};

bool same(Colour a, Colour b) {
    return std::abs(a.r - b.r) <= 8 && std::abs(a.g - b.g) <= 8 && std::abs(a.b - b.b) <= 8;
}

}  // namespace

TEST(TransparentWindow, WithoutACompositorOnlyWhatThePagePaintsShows) {
    VOXTERA_REQUIRE_DISPLAY();
    ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default())) << "the test X server runs a compositing manager";
    fw::testing::TempDir data;
    auto context = fw::make_app_context(fw::build_settings(), fw::testing::test_pages());
    ASSERT_TRUE(context.has_value());
    fw::GtkMainThread main;
    fw::GtkWindowSystem windows(
        main, fw::testing::test_pages(), [&](std::string_view nonce) { return context->csp(nonce); },
        data.path().string());
    fw::fakes::FakePlatform fakes;
    fw::App app(fw::Platform{main, windows, fakes.tray, fakes.shortcuts, fakes.keys, fakes.autostart, fakes.process,
                             fakes.pool, fakes.opener, fakes.accessibility, fakes.updater},
                *context);
    bool listening = false;
    app.commands().add("probe_ran",
                       [](const fw::Invocation&) -> voxtera::expected<Json, std::string> { return Json(nullptr); });
    app.commands().add("test_report", [&](const fw::Invocation&) -> voxtera::expected<Json, std::string> {
        listening = true;
        return Json(nullptr);
    });

    // The indicator's window (200 x 72, transparent) showing a 120 x 40 pill, over a backdrop;
    // managed by the window manager or left to itself, side by side.
    GtkWidget* under = backdrop(0, 0, 400, 300);
    struct Case {
        fw::IndicatorStacking stacking;
        const char* name;
        int top;
    } cases[] = {{fw::IndicatorStacking::managed, "managed", 100},
                 {fw::IndicatorStacking::unmanaged, "unmanaged", 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int left = 100;
        const int top = c.top;
        listening = false;
        fw::WindowDescription d = fw::indicator_window_description(c.stacking);
        d.label = std::string("indicator-") + c.name;
        d.page = "pill.html";
        auto created = windows.create_window(d);
        ASSERT_TRUE(created.has_value()) << created.error();
        fw::Window* w = *created;
        ASSERT_TRUE(w->set_position({left, static_cast<double>(top)}).has_value());
        ASSERT_TRUE(w->show().has_value());
        ASSERT_TRUE(fw::testing::run_until([&] { return listening; }));

        // Points of the window: its corners and the pill's rounded ends show the backdrop.
        struct Point {
            const char* what;
            int x, y;
            bool on_pill;
        } points[] = {
            {"top left corner", 1, 1, false},         {"bottom right corner", 198, 70, false},
            {"above the pill", 100, 8, false},        {"left of the pill", 30, 36, false},
            {"outside a rounded end", 42, 18, false}, {"pill centre", 100, 36, true},
            {"pill's left end", 45, 36, true},        {"pill's top edge", 100, 19, true},
        };
        // A part of the page that stops being painted reaches the window only with WebKit's next
        // full repaint of its software backing store, about 10 s later (and longer on a loaded
        // machine); what is newly painted shows at once.
        auto shows = [&](bool pill_visible, const std::string& name) {
            return fw::testing::run_until(
                [&] {
                    Screenshot shot(left, top, 200, 72);
                    if (!shot.pixbuf) return false;
                    for (const auto& p : points) {
                        Colour want = p.on_pill && pill_visible ? pill_colour : backdrop_colour;
                        if (!same(shot.at(p.x, p.y), want)) return false;
                    }
                    shot.keep(name);
                    return true;
                },
                pill_visible ? 20s : 90s);
        };
        auto explain = [&] {
            Screenshot shot(left, top, 200, 72);
            shot.keep(std::string(c.name) + "-failed");
            std::string seen;
            for (const auto& p : points) {
                Colour at = shot.at(p.x, p.y);
                seen += fmt::format("{} #{:02x}{:02x}{:02x}; ", p.what, at.r, at.g, at.b);
            }
            return seen;
        };
        EXPECT_TRUE(shows(true, std::string(c.name) + "-pill")) << explain();
        // The shape follows what the page paints: a faded pill leaves nothing on the screen.
        app.events().emit("test-pill", Json{{"visible", false}});
        EXPECT_TRUE(shows(false, std::string(c.name) + "-faded")) << explain();
        app.events().emit("test-pill", Json{{"visible", true}});
        EXPECT_TRUE(shows(true, std::string(c.name) + "-back")) << explain();
    }
    gtk_widget_destroy(under);
}
