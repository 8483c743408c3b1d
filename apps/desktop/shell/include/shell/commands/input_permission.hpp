// The permission the paste needs to post input (the pages call it the accessibility permission,
// and their command names stay). On this desktop it is not a per-process grant:
// synthetic input can be posted when the X display has the XTEST extension, there is no prompt to
// show and no privacy settings pane to open.
#pragma once

#include <framework/platform.hpp>

#include <string_view>

namespace voxtera::desktop::commands::input_permission {

// Whether synthetic input can be posted (the framework's probe). `prompt` asks the system to
// prompt the user when not trusted; no such prompt exists here, so it changes nothing.
bool is_process_trusted(voxtera::framework::AccessibilityProbe& probe, bool prompt);

// Privacy pane anchors of the permission requests.
inline constexpr std::string_view accessibility_anchor = "Privacy_Accessibility";
inline constexpr std::string_view microphone_anchor = "Privacy_Microphone";

// Opens the system's privacy settings pane for the anchor. There is none on this desktop: it
// opens nothing (the pages do not offer it here).
void open_macos_privacy_pane(std::string_view anchor);

}  // namespace voxtera::desktop::commands::input_permission
