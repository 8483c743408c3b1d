// (declarations the start-up relies on)
#pragma once
#include <shell/app_handle.hpp>
namespace voxtera::desktop::commands {
void register_page_commands(const AppHandle& app);
void release_page_holds(const AppHandle& app);
}  // namespace voxtera::desktop::commands
