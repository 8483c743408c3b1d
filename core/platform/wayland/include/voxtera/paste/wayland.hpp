#pragma once
// The paste's clipboard on Wayland compositors that offer data control (wlroots compositors,
// KWin): reading and setting the clipboard of the seat without keyboard focus, through
// `ext_data_control_manager_v1` where offered, else `zwlr_data_control_manager_v1`.
//
// `ClipboardService` runs one thread with its own Wayland connection. It follows the clipboard's
// offers as the compositor announces them; when we write, it offers exactly our targets as the
// selection's source and sends their bytes from memory to whoever asks (without ever blocking on
// a reader that stops reading) until another client takes the clipboard. Reads ask the current
// owner through pipes under the limits every clipboard service shares (voxtera/paste/rules.hpp),
// and answer from memory while we are the owner ourselves.

#include "voxtera/expected.hpp"
#include "voxtera/paste.hpp"
#include "voxtera/paste/rules.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace voxtera::paste::wayland {

struct Limits {
    std::chrono::milliseconds conversion_timeout = kConversionTimeout;
    std::chrono::milliseconds save_deadline = kSaveDeadline;
    std::size_t max_bytes = kMaxClipboardBytes;
    // Time a transfer of our content may stall before it is dropped.
    std::chrono::milliseconds stall_timeout = kTransferStallTimeout;
};

// Name of the thread that serves the clipboard (as /proc shows it).
inline constexpr const char* kServiceThreadName = "vx-wl-clipboard";

// What is offered for `targets`: exactly them (transfer names such as TARGETS left out, each
// target with its own bytes); a text as the paste writes it (targets_for_text, X11 names) also
// under the names Wayland clients ask for (text/plain;charset=utf-8, text/plain).
std::vector<ClipboardTarget> wayland_targets(std::vector<ClipboardTarget> targets);

class ClipboardService {
public:
    // Connects to `display_name` ("" = $WAYLAND_DISPLAY) and starts the serving thread. Fails when
    // the compositor offers no data control or no seat.
    static expected<std::shared_ptr<ClipboardService>, std::string> start(const std::string& display_name = "",
                                                                          Limits limits = {});
    ~ClipboardService();
    ClipboardService(const ClipboardService&) = delete;
    ClipboardService& operator=(const ClipboardService&) = delete;

    expected<std::string, std::string> read_text();
    expected<ClipboardImage, std::string> read_image();
    // Saves the owner's content within one deadline (see `Clipboard::read_all`).
    expected<std::vector<ClipboardTarget>, std::string> read_all();
    // Makes `targets` the clipboard, as a source of ours (an empty list clears the clipboard).
    expected<void, std::string> write(std::vector<ClipboardTarget> targets);

    // True while the clipboard is our source (after every change the compositor told so far).
    bool owns_clipboard();
    // What we offer while we own the clipboard; nothing otherwise.
    std::optional<std::vector<ClipboardTarget>> owned_targets();
    // The MIME types of the current clipboard, whoever owns it; nothing when it is empty.
    std::optional<std::vector<std::string>> offered_types();
    // Waits until we no longer own the clipboard (another client took it, or the connection was
    // lost), at most `limit` when given; whether we lost it.
    bool wait_until_not_owner(std::optional<std::chrono::milliseconds> limit);
    // False once the connection to the compositor is lost (a new service must be started).
    bool alive() const;
    // The data control global in use ("ext_data_control_manager_v1" or "zwlr_data_control_manager_v1").
    const std::string& protocol() const;

    struct Impl;

private:
    explicit ClipboardService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A Clipboard handle on a shared service.
class DataControlClipboard final : public Clipboard {
public:
    explicit DataControlClipboard(std::shared_ptr<ClipboardService> service) : service_(std::move(service)) {}
    expected<std::string, std::string> read_text() override { return service_->read_text(); }
    expected<ClipboardImage, std::string> read_image() override { return service_->read_image(); }
    expected<std::vector<ClipboardTarget>, std::string> read_all() override { return service_->read_all(); }
    expected<void, std::string> write(std::vector<ClipboardTarget> targets) override {
        return service_->write(std::move(targets));
    }

private:
    std::shared_ptr<ClipboardService> service_;
};

// The paste with the clipboard through data control and the keystroke from `keys` (the virtual
// keyboard's backend, say): one clipboard service for the life of the process (restarted if its
// connection was lost). Wayland has no clipboard manager to hand our content to, so at exit a
// keeper process takes it (keep_clipboard).
class DataControlBackend final : public Backend {
public:
    explicit DataControlBackend(std::shared_ptr<Backend> keys, std::string display_name = "", Limits limits = {});
    expected<std::unique_ptr<Clipboard>, std::string> open_clipboard() override;
    expected<std::unique_ptr<KeySender>, std::string> open_key_sender() override { return keys_->open_key_sender(); }
    std::string key_sender_name() const override { return keys_->key_sender_name(); }
    // Success when we own nothing; otherwise "no clipboard manager takes the clipboard on Wayland".
    expected<void, std::string> hand_over_clipboard(std::chrono::milliseconds limit) override;
    expected<void, std::string> keep_clipboard(const std::vector<std::string>& keeper_command) override;

private:
    std::shared_ptr<Backend> keys_;
    std::string display_name_;
    Limits limits_;
    std::mutex mutex_;
    std::shared_ptr<ClipboardService> service_;
};

// The keeper process's Wayland side (see voxtera/paste/keeper.hpp): takes the clipboard with
// `targets` only while the clipboard still offers exactly their types (the quitting program's
// source), and serves them until another client takes the clipboard. Gives the keeper's exit
// status: 0 once another client took it, 1 when the clipboard could not be taken.
int keep_content(std::vector<ClipboardTarget> targets);

}  // namespace voxtera::paste::wayland
