/*
 * Writes log lines to stderr, blanking control characters so that one message stays one line, and
 * tells whether debug output is on.
 */
#include <framework/log.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace voxtera::framework::log {

void write_line(std::string_view text) {
    std::string line(text);
    for (char& c : line) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = ' ';
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

bool debug_enabled() {
    // Read once; later changes to the environment go unseen.
    static const bool on = std::getenv("VOXTERA_DEBUG") != nullptr;
    return on;
}

}  // namespace voxtera::framework::log
