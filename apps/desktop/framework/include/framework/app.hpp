// The application object: the platform, the packaged configuration, the command router and
// the event hub, with the framework operations granted to the pages installed.
#pragma once

#include <framework/app_config.hpp>
#include <framework/bridge.hpp>
#include <framework/platform.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace voxtera::framework {

class App {
public:
    App(Platform platform, AppContext context);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    Platform& platform() { return platform_; }
    const AppContext& context() const { return context_; }
    CommandRouter& commands() { return commands_; }
    EventHub& events() { return events_; }

    MainThread& main() { return platform_.main; }
    WindowSystem& windows() { return platform_.windows; }

    // The update found by the last check (what download-and-install installs).
    std::optional<UpdateInfo> pending_update() const;

    // Adds work to run (on the main thread) whenever a window starts a new page: a first load,
    // a reload, or the reload after the page's web process crashed.
    void on_page_loaded(std::function<void(const std::string& label)> listener);

private:
    void install_framework_operations();
    void install_window_hooks();

    Platform platform_;
    AppContext context_;
    CommandRouter commands_;
    EventHub events_;
    std::vector<std::function<void(const std::string&)>> page_loaded_listeners_;
    mutable std::mutex update_mu_;
    std::optional<UpdateInfo> pending_update_;
};

// The event a window gets when its inner size changes: {"width":…,"height":…}.
inline constexpr std::string_view window_resized_event = "framework:window-resized";

}  // namespace voxtera::framework
