// One diagnostic line on standard error (control characters become spaces).
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace voxtera::framework::log {

void write_line(std::string_view text);

template <class... A>
void line(fmt::format_string<A...> f, A&&... args) {
    write_line(fmt::format(f, std::forward<A>(args)...));
}

// Debug lines are written only when VOXTERA_DEBUG is set in the environment.
bool debug_enabled();
template <class... A>
void debug(fmt::format_string<A...> f, A&&... args) {
    if (debug_enabled()) write_line(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace voxtera::framework::log
