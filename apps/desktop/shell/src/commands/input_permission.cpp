/*
 * Trust comes from the probe alone; the prompt flag is ignored and opening a privacy pane does
 * nothing.
 */
#include <shell/commands/input_permission.hpp>

namespace voxtera::desktop::commands::input_permission {

bool is_process_trusted(voxtera::framework::AccessibilityProbe& probe, bool /*prompt*/) { return probe.is_trusted(); }

void open_macos_privacy_pane(std::string_view /*anchor*/) {}

}  // namespace voxtera::desktop::commands::input_permission
