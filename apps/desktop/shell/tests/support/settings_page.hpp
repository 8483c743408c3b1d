// The settings window alone, for tests that call page commands: unlike create_windows it
// schedules no delayed reveal, whose detached thread would post to the harness's main thread
// after a short test has already ended.
#pragma once

#include "shell_harness.hpp"

#include <framework/app_windows.hpp>

namespace voxtera::desktop::shelltest {

inline void open_settings_page(ShellHarness& h) {
    if (h.settings_window()) return;
    auto created = h.fake.windows.create_window(fw::settings_window_description());
    if (!created) throw std::runtime_error(created.error());
}

}  // namespace voxtera::desktop::shelltest
