// The page records as JSON: the three the shell answers with (camelCase keys in declaration
// order; none of them carries the account token) and the settings change it reads.
#pragma once

#include <shell/state.hpp>

#include <framework/platform.hpp>

#include <string>

namespace voxtera::desktop::commands {

namespace fw = voxtera::framework;

fw::Json to_json(const SettingsPayload& payload);
fw::Json to_json(const OnboardingStatus& status);
fw::Json to_json(const AccountStatus& status);

// Reads the `input` argument of `command`: an object (keys that are not members are ignored) or
// an array of exactly ten values in member order. A null member is absent, except `micDevice`,
// for which null selects the system default device. A member of the wrong JSON type refuses the
// whole input with the argument reader's wording.
expected<SaveSettingsInput, std::string> read_save_settings_input(const fw::Json& input,
                                                                  const std::string& command = "save_settings");

}  // namespace voxtera::desktop::commands
