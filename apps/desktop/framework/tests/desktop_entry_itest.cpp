// Desktop entries as the desktop reads them: GIO (the launcher of GNOME and of most GTK desktops)
// loads the autostart entry and the menu entry and starts the very program they name, wherever
// it was installed.
#include <framework/desktop.hpp>

#include "support/temp_dir.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace fw = voxtera::framework;
using fw::testing::ScopedEnv;
using fw::testing::TempDir;

// Folders a user may install into: every character the entry format or a shell treats apart.
const std::vector<std::string> odd_folders = {
    "plain",     "with space", "dq\"uote",    "sq'uote",         "dollar$HOME", "per%cent",
    "per%%cent", "%f%u%c%k%i", "back\\slash", "trailing\\",      "back`tick",   "semi;co&pi|pe",
    "eq=uals",   "tab\there",  "new\nline",   "ünï cödé",        "glob*?[x]",   "~tilde",
    "#hash",     "(paren)",    "<angle>",     "mixed %$\"' \\`",
};

// A program that writes the path it was started by to $PROBE_OUT.
fs::path make_probe(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path program = folder / "app";
    fw::testing::write_file(
        program, "#!/bin/sh\nprintf '%s' \"$0\" > \"$PROBE_OUT.part\" && mv \"$PROBE_OUT.part\" \"$PROBE_OUT\"\n");
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

// Loads the entry with GIO and launches it; the path the program was started by, or what failed.
std::string launch_with_gio(const fs::path& entry, const fs::path& out) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (!info) return "GIO does not load the entry";
    GError* error = nullptr;
    const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    g_object_unref(info);
    if (!launched) {
        std::string text = std::string("GIO cannot launch it: ") + (error ? error->message : "?");
        if (error) g_error_free(error);
        return text;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(out) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!fs::exists(out)) return "the program was not started";
    return fw::testing::read_file(out);
}

TEST(DesktopEntries, GioStartsTheProgramFromAnyFolder) {
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
    int n = 0;
    for (const auto& folder : odd_folders) {
        const fs::path program = make_probe(dir.path() / std::to_string(n++) / folder);

        fw::XdgAutostart autostart("com.test.odd", "Odd", program.string());
        ASSERT_TRUE(autostart.enable().has_value()) << folder;
        const fs::path started_at_login = dir.path() / ("login-" + std::to_string(n));
        ScopedEnv login_out("PROBE_OUT", started_at_login.string());
        EXPECT_EQ(launch_with_gio(autostart.entry_path(), started_at_login), program.string()) << folder;

        const fs::path menu_entry = dir.path() / ("menu-" + std::to_string(n) + ".desktop");
        fw::testing::write_file(menu_entry, fw::menu_entry_text({"Odd", program.string(), "odd", "com.test.odd"}));
        const fs::path started_from_menu = dir.path() / ("menu-" + std::to_string(n));
        ScopedEnv menu_out("PROBE_OUT", started_from_menu.string());
        EXPECT_EQ(launch_with_gio(menu_entry, started_from_menu), program.string()) << folder;
    }
}

}  // namespace
