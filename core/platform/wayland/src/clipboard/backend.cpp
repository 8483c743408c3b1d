// The paste's backend with the data control clipboard, and the keeper of the clipboard at exit.
//
// Wayland has no clipboard manager protocol: nothing on the compositor's side takes a copy of
// our content when we go. So at exit the content we still own goes to a keeper process that
// serves it as a source of its own until another client takes the clipboard.

#include "voxtera/paste/keeper.hpp"
#include "voxtera/paste/wayland.hpp"

#include <algorithm>

namespace voxtera::paste::wayland {

DataControlBackend::DataControlBackend(std::shared_ptr<Backend> keys, std::string display_name, Limits limits)
    : keys_(std::move(keys)), display_name_(std::move(display_name)), limits_(limits) {}

expected<std::unique_ptr<Clipboard>, std::string> DataControlBackend::open_clipboard() {
    std::lock_guard lock(mutex_);
    if (!service_ || !service_->alive()) {
        auto started = ClipboardService::start(display_name_, limits_);
        if (!started) return unexpected(started.error());
        service_ = std::move(started.value());
    }
    return std::unique_ptr<Clipboard>(new DataControlClipboard(service_));
}

expected<void, std::string> DataControlBackend::hand_over_clipboard(std::chrono::milliseconds) {
    std::shared_ptr<ClipboardService> service;
    {
        std::lock_guard lock(mutex_);
        service = service_;
    }
    if (!service || !service->alive() || !service->owns_clipboard()) return {};
    return unexpected("no clipboard manager takes the clipboard on Wayland");
}

expected<void, std::string> DataControlBackend::keep_clipboard(const std::vector<std::string>& keeper_command) {
    std::shared_ptr<ClipboardService> service;
    {
        std::lock_guard lock(mutex_);
        service = service_;
    }
    if (!service || !service->alive()) return {};
    auto targets = service->owned_targets();
    if (!targets || targets->empty()) return {};
    KeptClipboard kept{KeptClipboard::System::Wayland, 0, std::move(*targets)};
    return start_keeper(keeper_command, kept,
                        [&](std::chrono::milliseconds limit) { return service->wait_until_not_owner(limit); });
}

int keep_content(std::vector<ClipboardTarget> targets) {
    auto service = ClipboardService::start();
    if (!service) return 1;
    // Only while the clipboard is still the quitting program's: it offers exactly these types.
    auto offered = (*service)->offered_types();
    if (!offered) return 1;
    std::vector<std::string> ours;
    for (const auto& t : targets) ours.push_back(t.name);
    std::sort(offered->begin(), offered->end());
    std::sort(ours.begin(), ours.end());
    if (*offered != ours) return 1;
    if (!(*service)->write(std::move(targets))) return 1;
    (*service)->wait_until_not_owner(std::nullopt);
    return 0;
}

}  // namespace voxtera::paste::wayland
