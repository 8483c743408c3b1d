// Writes the desktop entry of the application menu (run by `cmake --install`, which knows the
// installed paths only then):
//   voxtera_desktop_entry <entry file> <name> <program> <icon name> <window class>
#include <framework/desktop.hpp>
#include <framework/files.hpp>

#include <cstdio>
#include <filesystem>
#include <system_error>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <entry file> <name> <program> <icon name> <window class>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    namespace fw = voxtera::framework;
    const std::string text = fw::menu_entry_text(fw::MenuEntry{argv[2], argv[3], argv[4], argv[5]});
    std::error_code ec;
    std::filesystem::create_directories(out.parent_path(), ec);
    if (auto written = fw::write_file_atomically(out, text, 0644); !written) {
        std::fprintf(stderr, "cannot write %s: %s\n", out.c_str(), written.error().c_str());
        return 1;
    }
    return 0;
}
