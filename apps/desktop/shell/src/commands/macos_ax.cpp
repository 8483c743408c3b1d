/*
 * Hands the trust check to the given probe whatever prompt says; the pane call does nothing.
 */
#include <shell/commands/macos_ax.hpp>

namespace voxtera::desktop::commands::macos_ax {

bool is_process_trusted(voxtera::framework::AccessibilityProbe& probe, bool /*prompt*/) {
    return probe.is_trusted();
}

void open_macos_privacy_pane(std::string_view /*anchor*/) {}

}  // namespace voxtera::desktop::commands::macos_ax
