// Accelerator texts of system-wide shortcuts and key names of the key-state reader.
#pragma once

#include <voxtera/expected.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace voxtera::framework {

// "control+shift+KeyK", "super+alt+5", "alt+Enter", "Escape", "F5": zero or more modifiers
// (control/ctrl, alt, shift, super), then one key; names compared without case.
struct Accelerator {
    bool control = false, alt = false, shift = false, super = false;
    std::string key;  // canonical key name: "KeyK", "Digit5", "F5", "Enter", "ArrowUp", …
};
expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// The X keysyms that count as the named key (a side-less modifier counts both sides).
// Empty for an unknown name.
std::vector<unsigned long> keysyms_for_key(std::string_view key);

}  // namespace voxtera::framework
