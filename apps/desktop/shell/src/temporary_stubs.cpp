// Stand-ins until the page commands and the account module land.
#include <shell/account.hpp>
#include <shell/commands.hpp>
#include <voxtera/audio/devices.hpp>

namespace voxtera::desktop {
bool resolve_account_tier_cached(const AppHandle&, std::string_view, bool) { return false; }
void store_account_tier_cache(AppState&, std::string_view, bool) {}
std::vector<std::string> list_input_devices_cached(const AppHandle& app, bool) {
    return audio::devices::list_input_devices(*app.services().audio_host);
}
namespace commands {
void register_page_commands(const AppHandle&) {}
void release_page_holds(const AppHandle&) {}
}  // namespace commands
}  // namespace voxtera::desktop
