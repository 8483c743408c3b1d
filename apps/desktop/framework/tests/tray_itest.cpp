// The tray icon's menu read and clicked over the private D-Bus session, as a panel would.
#include <framework/gtk_platform.hpp>

#include "support/dbus_menu.hpp"
#include "support/gtk_fixture.hpp"

#include <gio/gio.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <thread>

namespace fw = voxtera::framework;
using namespace std::chrono_literals;

namespace {

// Runs a command on a helper thread while the main loop keeps serving D-Bus calls.
std::string run_while_looping(const std::string& cmd) {
    // Only the helper thread writes this, and it is read after the join, so it needs no lock.
    std::string out;
    std::atomic<bool> done{false};
    std::thread t([&] {
        // Error output is merged in, so a failed gdbus call shows up in the text that the
        // assertions print.
        FILE* p = popen((cmd + " 2>&1").c_str(), "r");
        if (p) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            pclose(p);
        }
        // Set even when popen fails, so the loop below ends early with an empty result.
        done = true;
    });
    // The tray lives in this process, so the command gets its answer only while this thread
    // iterates the main loop. Joining without it would leave gdbus waiting.
    fw::testing::run_until([&] { return done.load(); }, 20s);
    t.join();
    return out;
}

std::string png_1x1() {
    static const unsigned char bytes[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
        0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
        0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // The length is passed explicitly because the array holds zero bytes, which would end a C
    // string early.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace

// Creates a tray, reads its menu through gdbus, clicks two entries and then replaces the menu. The
// ids used for clicking come from the layout that was read, not from the application's own ids.
TEST(Tray, MenuIsPublishedAndClickedOverDBus) {
    VOXTERA_REQUIRE_DISPLAY();
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        if (fw::testing::services_required()) FAIL() << "no D-Bus session";
        GTEST_SKIP() << "no D-Bus session";
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    // The commands address this connection's unique name, so the test needs no well-known bus
    // name.
    std::string me = g_dbus_connection_get_unique_name(bus);

    fw::AppIndicatorTray tray;
    std::vector<std::string> clicked;
    fw::TrayDescription d;
    d.id = "main-tray";
    d.icon_png = png_1x1();
    d.tooltip = "Voxtera";
    d.menu = {fw::MenuItem::item("open", "Abrir Voxtera"),
              fw::MenuItem::item("settings", "Configurações"),
              fw::MenuItem::separator(),
              fw::MenuItem::submenu("Estilo", {fw::MenuItem::check("style:fast", "Rápido", true),
                                               fw::MenuItem::check("style:formal", "Formal", false)}),
              fw::MenuItem::separator(),
              fw::MenuItem::item("quit", "Sair")};
    ASSERT_TRUE(tray.create(d, [&](const std::string& id) { clicked.push_back(id); }).has_value());
    EXPECT_TRUE(tray.exists("main-tray"));
    EXPECT_FALSE(tray.create(d, {}).has_value());  // one icon per id

    const std::string menu_path = fw::testing::tray_menu_path("main-tray");
    std::string layout;
    std::map<std::string, int> items;
    // The menu may appear on the bus some time after create returns. Up to 20 attempts are made,
    // each running the loop for 100 ms first, until the last entry is listed.
    for (int attempt = 0; attempt < 20; ++attempt) {
        fw::testing::run_for(100ms);
        layout = run_while_looping(fw::testing::dbusmenu_layout_command(me, menu_path));
        items = fw::testing::dbusmenu_items(layout);
        if (items.count("Sair")) break;
    }
    ASSERT_TRUE(items.count("Abrir Voxtera")) << layout;
    ASSERT_TRUE(items.count("Configurações")) << layout;
    ASSERT_TRUE(items.count("Estilo")) << layout;
    ASSERT_TRUE(items.count("Rápido")) << layout;
    ASSERT_TRUE(items.count("Sair")) << layout;
    // Compares positions in the raw answer, since the map sorts labels and loses the menu order.
    EXPECT_LT(layout.find("Abrir Voxtera"), layout.find("Configurações"));
    EXPECT_LT(layout.find("Configurações"), layout.find("Estilo"));
    EXPECT_LT(layout.find("Formal"), layout.find("Sair"));
    // An empty optional differs from both true and false, so these two lines also prove that the
    // entries are check items.
    EXPECT_EQ(fw::testing::dbusmenu_checked(layout, "Rápido"), true) << layout;
    EXPECT_EQ(fw::testing::dbusmenu_checked(layout, "Formal"), false) << layout;
    EXPECT_NE(layout.find("'type': <'separator'>"), std::string::npos);

    auto click = [&](const std::string& label) {
        // The ids belong to the layout read above, so this helper is meant for use before the menu
        // is replaced.
        run_while_looping(fw::testing::dbusmenu_click_command(me, menu_path, items[label]));
    };
    click("Sair");
    // The gdbus command may end before the callback has run, so the loop continues until the click
    // is recorded.
    ASSERT_TRUE(fw::testing::run_until([&] { return !clicked.empty(); }, 5s));
    EXPECT_EQ(clicked, std::vector<std::string>{"quit"});
    click("Formal");
    ASSERT_TRUE(fw::testing::run_until([&] { return clicked.size() == 2; }, 5s));
    // The callback receives the id given in the description, not the label or the numeric dbusmenu
    // id.
    EXPECT_EQ(clicked[1], "style:formal");

    // The menu is replaced whole.
    ASSERT_TRUE(tray.set_menu("main-tray", {fw::MenuItem::item("only", "Único")}).has_value());
    std::map<std::string, int> replaced;
    // Polls again, because an early read may still return the old menu.
    for (int attempt = 0; attempt < 20 && !replaced.count("Único"); ++attempt) {
        fw::testing::run_for(100ms);
        replaced = fw::testing::dbusmenu_items(run_while_looping(fw::testing::dbusmenu_layout_command(me, menu_path)));
    }
    EXPECT_TRUE(replaced.count("Único"));
    EXPECT_FALSE(replaced.count("Sair"));
    // Replacing the menu of an id that was never created is an error.
    EXPECT_FALSE(tray.set_menu("other-tray", {}).has_value());
    g_object_unref(bus);
}
