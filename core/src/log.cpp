/*
 * Puts each message on standard error as exactly one line: control characters other than tab
 * become spaces, then a single newline is added.
 */
#include "voxtera/log.hpp"

#include <unistd.h>

#include <cerrno>

namespace voxtera::log {

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        out.push_back((u < 0x20 || u == 0x7f) && c != '\t' ? ' ' : c);
    }
    return out;
}

void write_line(std::string_view line) {
    std::string out = one_line(line);
    out.push_back('\n');
    // One write call per line so lines from several threads never interleave.
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            // A signal came before any byte went out, so the same bytes are tried again; other
            // errors drop the rest of the line silently.
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace voxtera::log
