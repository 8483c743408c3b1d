// (declarations the settings save and the tray rely on)
#pragma once
#include <shell/app_handle.hpp>
namespace voxtera::desktop {
bool resolve_account_tier_cached(const AppHandle& app, std::string_view token, bool force);
void store_account_tier_cache(AppState& state, std::string_view token, bool answer);
std::vector<std::string> list_input_devices_cached(const AppHandle& app, bool refresh);
}  // namespace voxtera::desktop
