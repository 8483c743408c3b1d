#pragma once
// A result without a value as the error text it carries, or nothing when it succeeded, so that one assertion can
// check either.

#include <optional>
#include <string>

#include "voxtera/expected.hpp"

namespace voxtera::testutil {

inline std::optional<std::string> error_of(const expected<void, std::string>& status) {
    if (status) return std::nullopt;
    return status.error();
}

}  // namespace voxtera::testutil
