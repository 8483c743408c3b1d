// `cmake --install` into a folder with odd characters: the application lands in the desktop's
// menu (its entry and its icon in the hicolor theme) and the menu entry, as GIO reads it, starts
// the installed program.
#include <framework/app_config.hpp>

#include "temp_dir.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a program with these arguments (no shell); its exit status.
int run(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Width and height of a PNG file, or {0, 0}.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& p) {
    const std::string bytes = read_file(p);
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0) {
        return {0, 0};
    }
    auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

TEST(Install, PutsTheApplicationInTheMenu) {
    voxtera::testutil::TempDir dir;
    // (CMake itself cannot install below a backslash; every other character is tried.)
    const fs::path prefix = dir.path() / "odd %u %% $HOME \"q\" 'q' `x` ; & prefix";
    ASSERT_EQ(run({VOXTERA_CMAKE_COMMAND, "--install", VOXTERA_BINARY_DIR, "--prefix", prefix.string()}), 0);

    const std::string id = voxtera::framework::build_settings().identifier;
    const fs::path program = prefix / "bin" / "voxtera_desktop";
    ASSERT_TRUE(fs::is_symlink(program));
    // The hotkey forwarder a desktop's key binding runs: beside the executable, on the PATH too.
    const fs::path forwarder = prefix / "bin" / "voxtera_hotkey";
    ASSERT_TRUE(fs::is_symlink(forwarder));
    EXPECT_EQ(fs::canonical(forwarder), fs::canonical(program).parent_path() / "voxtera_hotkey");
    EXPECT_EQ(run({forwarder.string(), "bogus"}), 2);
    const fs::path share = prefix / "share";
    EXPECT_TRUE(read_file(share / "icons/hicolor/scalable/apps" / (id + ".svg")).starts_with("<svg"));
    for (std::uint32_t size : {16u, 22u, 24u, 32u, 48u, 64u, 128u, 256u, 512u}) {
        const auto dims = png_size(share / "icons/hicolor" / (std::to_string(size) + "x" + std::to_string(size)) /
                                   "apps" / (id + ".png"));
        EXPECT_EQ(dims, std::make_pair(size, size)) << size;
    }

    const fs::path entry = share / "applications" / (id + ".desktop");
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << read_file(entry);
    EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), voxtera::framework::build_settings().product_name.c_str());
    gchar* icon = g_desktop_app_info_get_string(info, "Icon");
    EXPECT_STREQ(icon, id.c_str());
    g_free(icon);
    EXPECT_STREQ(g_desktop_app_info_get_startup_wm_class(info), id.c_str());

    // What the entry starts is the installed program: a stand-in in its place tells its path.
    const fs::path out = dir.path() / "started";
    const fs::path installed = fs::canonical(program);
    fs::remove(installed);
    {
        std::ofstream probe(installed);
        probe << "#!/bin/sh\nprintf '%s' \"$0\" > '" << out.string() << ".part' && mv '" << out.string() << ".part' '"
              << out.string() << "'\n";
    }
    fs::permissions(installed, fs::perms::owner_all);
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
    g_object_unref(info);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(out) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(read_file(out), program.string());
}

}  // namespace
