#pragma once
// Diagnostics: single English lines on standard error, each starting with its area tag
// ("[voxtera]", "[dictation]", "[audio]", "[transform]", "[telemetry]", "[paste]", "[sound]",
// "[local-stt]").

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace voxtera::log {

// Writes one line: line breaks and other control characters inside it become spaces, so an
// embedded server or error text can never split the line or forge another one.
void write_line(std::string_view line);

// Same as write_line, after formatting with libfmt.
template <typename... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
    write_line(fmt::format(format, std::forward<Args>(args)...));
}

// The one-line form used by write_line (exposed for tests and for texts kept elsewhere).
std::string one_line(std::string_view text);

}  // namespace voxtera::log
