#pragma once
// The paste's platform while the desktop's routes may change under it (a desktop portal that
// answers late, one that leaves): each paste takes the backend in force when it asks. While the
// key route waits for a portal still starting, a keystroke waits for the route's decision, within
// a bound; past it the keystroke fails with the pending route's reason (whose backend leaves the
// dictated text on the clipboard).

#include "voxtera/paste.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace voxtera::paste {

class SwitchingBackend final : public Backend {
public:
    SwitchingBackend(std::shared_ptr<Backend> initial, std::chrono::milliseconds route_wait);

    // The backend from now on; `pending`: its key route is still to be decided.
    void set(std::shared_ptr<Backend> backend, bool pending);
    std::shared_ptr<Backend> current() const;

    expected<std::unique_ptr<Clipboard>, std::string> open_clipboard() override;
    // Waits at most the route wait while the key route is pending.
    expected<std::unique_ptr<KeySender>, std::string> open_key_sender() override;
    std::string key_sender_name() const override;
    bool saves_clipboard() const override;
    bool keeps_text_when_keys_fail() const override;
    expected<void, std::string> hand_over_clipboard(std::chrono::milliseconds limit) override;
    expected<void, std::string> keep_clipboard(const std::vector<std::string>& keeper_command) override;

private:
    mutable std::mutex mutex_;
    std::condition_variable decided_;
    std::shared_ptr<Backend> backend_;
    bool pending_ = false;
    std::chrono::milliseconds route_wait_;
};

}  // namespace voxtera::paste
