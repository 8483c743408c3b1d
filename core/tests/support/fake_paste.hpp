#pragma once
// Fakes for the paste: an in-memory clipboard, a key sender that records (and can fail) each
// step, and a scheduler that keeps the restore tasks until the test runs them. Thread-safe.

#include "voxtera/paste.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace voxtera::testutil {

class FakePasteBackend final : public paste::Backend {
public:
    // Where the key sender fails (Step::None: it never does).
    enum class Step { None, Open, Prepare, PressControl, PressV, ReleaseV, ReleaseControl, Flush };

    // The clipboard's content (what its owner offers).
    void set_content(std::vector<paste::ClipboardTarget> targets);
    void set_text(const std::string& text) { set_content(paste::targets_for_text(text)); }
    std::vector<paste::ClipboardTarget> content() const;
    std::optional<std::string> text() const { return paste::text_of(content()); }

    // Failures of the clipboard facility (nothing = works).
    void fail_open(std::optional<std::string> error);
    void fail_write(std::optional<std::string> error);
    // Fails the next `count` writes only.
    void fail_writes(std::size_t count, std::string error);
    void fail_keys_at(Step step, std::string open_error = "no XTEST");
    // Saving the content fails (the owner delivers it too slowly, say).
    void fail_save(std::optional<std::string> error);
    void fail_hand_over(std::optional<std::string> error);
    // What the paste does with the clipboard on this backend (defaults: saves and restores; a
    // failed keystroke puts the saved content back).
    void set_saves_clipboard(bool saves);
    void set_keeps_text_when_keys_fail(bool keeps);

    // Key events posted, e.g. {"down Control", "down V", "up V", "up Control", "flush"}.
    std::vector<std::string> key_log() const;
    // Keys pressed and not yet released.
    std::vector<paste::Key> keys_down() const;
    std::size_t writes() const;
    // Reads of the clipboard's content (text, image or everything).
    std::size_t reads() const;
    // Key senders not yet destroyed.
    std::size_t senders_alive() const;
    // The content at each successful hand-over to the clipboard manager.
    std::vector<std::vector<paste::ClipboardTarget>> handed_over() const;

    expected<std::unique_ptr<paste::Clipboard>, std::string> open_clipboard() override;
    expected<std::unique_ptr<paste::KeySender>, std::string> open_key_sender() override;
    std::string key_sender_name() const override { return "fake input simulator"; }
    bool saves_clipboard() const override;
    bool keeps_text_when_keys_fail() const override;
    expected<void, std::string> hand_over_clipboard(std::chrono::milliseconds limit) override;

    struct Shared;
    FakePasteBackend();

private:
    std::shared_ptr<Shared> shared_;
};

// Keeps scheduled tasks; the test runs them.
class FakeScheduler final : public paste::Scheduler {
public:
    void run_after(std::chrono::milliseconds delay, std::function<void()> task) override;
    std::vector<std::chrono::milliseconds> delays() const;
    std::size_t pending() const;
    // Runs the oldest pending task; false when none is left.
    bool run_next();
    void run_all();

private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> delays_;
    std::vector<std::function<void()>> tasks_;
};

}  // namespace voxtera::testutil
