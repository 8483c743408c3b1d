/*
 * Forwards Backend calls to whichever backend was set last, so the paste route can change while
 * the program runs. current() copies the pointer under the mutex and the call itself runs
 * unlocked, so a slow backend does not hold up set() and a replaced one lives until its call ends.
 * Only open_key_sender waits for a pending choice.
 */
#include "voxtera/paste/switching.hpp"

#include "voxtera/log.hpp"

namespace voxtera::paste {

SwitchingBackend::SwitchingBackend(std::shared_ptr<Backend> initial, std::chrono::milliseconds route_wait)
    : backend_(std::move(initial)), route_wait_(route_wait) {}

void SwitchingBackend::set(std::shared_ptr<Backend> backend, bool pending) {
    {
        std::lock_guard lock(mutex_);
        backend_ = std::move(backend);
        pending_ = pending;
    }
    decided_.notify_all();
}

std::shared_ptr<Backend> SwitchingBackend::current() const {
    std::lock_guard lock(mutex_);
    return backend_;
}

expected<std::unique_ptr<Clipboard>, std::string> SwitchingBackend::open_clipboard() {
    return current()->open_clipboard();
}

expected<std::unique_ptr<KeySender>, std::string> SwitchingBackend::open_key_sender() {
    std::shared_ptr<Backend> keys;
    {
        std::unique_lock lock(mutex_);
        if (pending_) {
            log::line("[paste] Waiting for the desktop portal to choose the paste route");
            // The wait gives up the mutex so that set() can get in, and a set() that is still
            // pending does not end it. After route_wait_ the backend in place is used, decided or
            // not.
            decided_.wait_for(lock, route_wait_, [&] { return !pending_; });
        }
        keys = backend_;
    }
    return keys->open_key_sender();
}

std::string SwitchingBackend::key_sender_name() const { return current()->key_sender_name(); }
bool SwitchingBackend::saves_clipboard() const { return current()->saves_clipboard(); }
bool SwitchingBackend::keeps_text_when_keys_fail() const { return current()->keeps_text_when_keys_fail(); }

expected<void, std::string> SwitchingBackend::hand_over_clipboard(std::chrono::milliseconds limit) {
    return current()->hand_over_clipboard(limit);
}

expected<void, std::string> SwitchingBackend::keep_clipboard(const std::vector<std::string>& keeper_command) {
    return current()->keep_clipboard(keeper_command);
}

}  // namespace voxtera::paste
