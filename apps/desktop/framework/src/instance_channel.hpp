// What the single-instance channel's two ends share: the answers, the socket's address, and how
// a peer's bytes are shown in a log line.
#pragma once

#include <voxtera/expected.hpp>

#include <sys/un.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace voxtera::framework::instance_channel {

inline constexpr std::string_view kAnswerTaken = "ok";
inline constexpr std::string_view kAnswerRefused = "refused";
inline constexpr std::string_view kAnswerUnknown = "unknown";

// The address of the socket at `path`; an error when the path is too long for one.
expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path);

// Bytes from a peer as a log line shows them: printable ASCII as it is, anything else as \xNN.
std::string shown(std::string_view bytes);

}  // namespace voxtera::framework::instance_channel
