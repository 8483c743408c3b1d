// The process paster's platform, chosen from the desktop session's routes: the key sender of the
// paste route and the clipboard of the clipboard route. The Wayland adapters take their routes'
// cases here.

#include "voxtera/desktop_session.hpp"
#include "voxtera/paste.hpp"
#include "voxtera/paste/virtual_keyboard.hpp"
#include "voxtera/paste/wayland.hpp"
#include "voxtera/paste/x11.hpp"

#include <memory>
#include <string>
#include <utility>

namespace voxtera::paste {

namespace {

// Keys from one backend, the clipboard (and what becomes of it at exit) from another; whether
// the clipboard is saved and put back comes from the clipboard route, what a failed keystroke
// leaves on it from the keys' backend.
class RoutedBackend final : public Backend {
public:
    RoutedBackend(std::shared_ptr<Backend> clipboard, std::shared_ptr<Backend> keys, bool saves_clipboard)
        : clipboard_(std::move(clipboard)), keys_(std::move(keys)), saves_clipboard_(saves_clipboard) {}

    expected<std::unique_ptr<Clipboard>, std::string> open_clipboard() override { return clipboard_->open_clipboard(); }
    expected<std::unique_ptr<KeySender>, std::string> open_key_sender() override { return keys_->open_key_sender(); }
    std::string key_sender_name() const override { return keys_->key_sender_name(); }
    bool saves_clipboard() const override { return saves_clipboard_ && clipboard_->saves_clipboard(); }
    bool keeps_text_when_keys_fail() const override { return keys_->keeps_text_when_keys_fail(); }
    expected<void, std::string> hand_over_clipboard(std::chrono::milliseconds limit) override {
        return clipboard_->hand_over_clipboard(limit);
    }
    expected<void, std::string> keep_clipboard(const std::vector<std::string>& keeper_command) override {
        return clipboard_->keep_clipboard(keeper_command);
    }

private:
    std::shared_ptr<Backend> clipboard_;
    std::shared_ptr<Backend> keys_;
    bool saves_clipboard_;
};

// A session with no way to reach the clipboard or to send keys: each use fails with the reason.
// `keeps_text`: a keystroke that cannot be sent leaves the dictated text on the clipboard.
class NoBackend final : public Backend {
public:
    explicit NoBackend(std::string reason, bool keeps_text = false)
        : reason_(std::move(reason)), keeps_text_(keeps_text) {}

    expected<std::unique_ptr<Clipboard>, std::string> open_clipboard() override { return unexpected(reason_); }
    expected<std::unique_ptr<KeySender>, std::string> open_key_sender() override { return unexpected(reason_); }
    std::string key_sender_name() const override { return "input simulator"; }
    bool keeps_text_when_keys_fail() const override { return keeps_text_; }
    expected<void, std::string> hand_over_clipboard(std::chrono::milliseconds) override {
        return {};
    }  // we own nothing

private:
    std::string reason_;
    bool keeps_text_;
};

}  // namespace

std::shared_ptr<Backend> backend_for_routes(const desktop_session::Routes& routes,
                                            std::shared_ptr<Backend> portal_keys) {
    using desktop_session::ClipboardRoute;
    using desktop_session::PasteRoute;
    const auto x11 = std::make_shared<x11::X11Backend>();

    std::shared_ptr<Backend> clipboard;
    switch (routes.clipboard.kind) {
        case ClipboardRoute::X11Selections: clipboard = x11; break;
        // The data control clipboard on $WAYLAND_DISPLAY (the standard protocol when offered);
        // its keys are never used here (RoutedBackend takes them from `keys`).
        case ClipboardRoute::ExtDataControl:
        case ClipboardRoute::WlrDataControl: clipboard = std::make_shared<wayland::DataControlBackend>(x11); break;
        case ClipboardRoute::None:
            clipboard = std::make_shared<NoBackend>("no clipboard: " + routes.clipboard.reason);
            break;
    }
    std::shared_ptr<Backend> keys;
    switch (routes.paste.kind) {
        case PasteRoute::X11Keys: keys = x11; break;
        // A virtual keyboard of our own on $WAYLAND_DISPLAY, one per paste.
        case PasteRoute::VirtualKeyboard: keys = std::make_shared<wayland::VirtualKeyboardBackend>(clipboard); break;
        // The desktop's consent may be missing: the dictated text then stays on the clipboard.
        case PasteRoute::PortalKeys:
            if (routes.paste.pending) {
                keys = std::make_shared<NoBackend>("the desktop portal has not started yet", true);
            } else {
                keys = portal_keys ? std::move(portal_keys)
                                   : std::make_shared<NoBackend>("no remote-desktop session: " + routes.paste.reason,
                                                                 true);
            }
            break;
        case PasteRoute::None: keys = std::make_shared<NoBackend>("no way to send keys: " + routes.paste.reason); break;
    }
    const bool saves = desktop_session::restores_clipboard(routes.clipboard);
    if (keys == clipboard && saves) return keys;
    return std::make_shared<RoutedBackend>(std::move(clipboard), std::move(keys), saves);
}

}  // namespace voxtera::paste
