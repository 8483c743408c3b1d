#pragma once
// Shared by the endpoint rule and the load's endpoint normalisation.

#include <string_view>

namespace voxtera::config {

inline std::string_view strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace voxtera::config
