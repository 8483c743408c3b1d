#include <shell/commands/settings_save.hpp>

namespace voxtera::desktop::commands {

Outcome<SettingsPayload> save_settings(const AppHandle&, const SaveSettingsInput&) {
    return fail(std::string("Saving settings is not available yet."));
}

}  // namespace voxtera::desktop::commands
