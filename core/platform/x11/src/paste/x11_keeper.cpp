// Keeping the clipboard after the program ends, where no clipboard manager runs (bare window
// managers): the X11 side of voxtera/paste/keeper.hpp. The keeper takes the clipboard only from
// the window of the program that handed it the content, while that window still owns it.

#include "voxtera/paste/x11.hpp"

namespace voxtera::paste::x11 {

expected<void, std::string> X11Backend::keep_clipboard(const std::vector<std::string>& keeper_command) {
    std::shared_ptr<ClipboardService> service;
    {
        std::lock_guard lock(mutex_);
        service = service_;
    }
    if (!service || !service->alive()) return {};
    auto targets = service->owned_targets();
    if (!targets || targets->empty()) return {};
    KeptClipboard kept{KeptClipboard::System::X11, service->owner_window(), std::move(*targets)};
    return start_keeper(keeper_command, kept,
                        [&](std::chrono::milliseconds limit) { return service->wait_until_not_owner(limit); });
}

int keep_content(unsigned long from, std::vector<ClipboardTarget> targets) {
    auto service = ClipboardService::start();
    if (!service) return 1;
    if (!(*service)->take_over(from, std::move(targets))) return 1;
    (*service)->wait_until_not_owner(std::nullopt);
    return 0;
}

}  // namespace voxtera::paste::x11
