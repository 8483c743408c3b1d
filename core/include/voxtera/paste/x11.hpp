#pragma once
// The paste's X11 side: our own clipboard service (plain Xlib, no toolkit) and the Ctrl+V
// keystroke through XTest.
//
// `ClipboardService` runs one thread with its own display connection and an unmapped window.
// When we write, it owns the CLIPBOARD selection and answers other clients (TARGETS, TIMESTAMP,
// every stored target, INCR for large data) until another client takes the clipboard. Reads use
// a second connection: XConvertSelection with a time limit per conversion and a size cap, and
// answers from memory while we are the owner ourselves.

#include "voxtera/paste.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace voxtera::paste::x11 {

// Time a reader waits for the owner's answer (and for each INCR chunk).
inline constexpr std::chrono::milliseconds kConversionTimeout{1000};
// Time a backup may spend reading all targets before it keeps what it has.
inline constexpr std::chrono::milliseconds kSaveBudget{3000};
// Most bytes read from (or saved of) one clipboard content.
inline constexpr std::size_t kMaxClipboardBytes = 64u << 20;
// Time an INCR transfer to another client may stall before it is dropped.
inline constexpr std::chrono::milliseconds kIncrStallTimeout{5000};

struct Limits {
    std::chrono::milliseconds conversion_timeout = kConversionTimeout;
    std::chrono::milliseconds save_budget = kSaveBudget;
    std::size_t max_bytes = kMaxClipboardBytes;
    // Data larger than this goes by INCR; 0 means "from the server's request size".
    std::size_t incr_chunk = 0;
};

class ClipboardService {
public:
    // Connects to `display_name` ("" = $DISPLAY) and starts the serving thread.
    static Outcome<std::shared_ptr<ClipboardService>> start(const std::string& display_name = "",
                                                            Limits limits = {});
    ~ClipboardService();
    ClipboardService(const ClipboardService&) = delete;
    ClipboardService& operator=(const ClipboardService&) = delete;

    Outcome<std::string> read_text();
    Outcome<ClipboardImage> read_image();
    std::vector<ClipboardTarget> read_all();
    // Takes the CLIPBOARD selection with `targets` (an empty list gives it up).
    Status write(std::vector<ClipboardTarget> targets);

    // True while this service owns the CLIPBOARD selection.
    bool owns_clipboard();
    // False once the connection to the X server is lost (a new service must be started).
    bool alive() const;

    struct Impl;

private:
    explicit ClipboardService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A Clipboard handle on a shared service.
class X11Clipboard final : public Clipboard {
public:
    explicit X11Clipboard(std::shared_ptr<ClipboardService> service) : service_(std::move(service)) {}
    Outcome<std::string> read_text() override { return service_->read_text(); }
    Outcome<ClipboardImage> read_image() override { return service_->read_image(); }
    std::vector<ClipboardTarget> read_all() override { return service_->read_all(); }
    Status write(std::vector<ClipboardTarget> targets) override { return service_->write(std::move(targets)); }

private:
    std::shared_ptr<ClipboardService> service_;
};

// Ctrl+V through XTest on a display connection of its own (the input-simulation object).
class XTestKeySender final : public KeySender {
public:
    // Fails when the display cannot be opened or has no XTEST extension.
    static Outcome<std::unique_ptr<XTestKeySender>> open(const std::string& display_name = "");
    ~XTestKeySender() override;

    bool prepare() override;
    bool press(Key key) override;
    bool release(Key key) override;
    bool flush() override;

    struct Impl;

private:
    explicit XTestKeySender(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The backend of the real paste: one clipboard service per display, kept for the life of the
// process (restarted if its connection was lost), and a fresh XTest connection per paste.
class X11Backend final : public Backend {
public:
    explicit X11Backend(std::string display_name = "", Limits limits = {});
    Outcome<std::unique_ptr<Clipboard>> open_clipboard() override;
    Outcome<std::unique_ptr<KeySender>> open_key_sender() override;
    std::string key_sender_name() const override { return "XTest input simulator"; }

private:
    std::string display_name_;
    Limits limits_;
    std::mutex mutex_;
    std::shared_ptr<ClipboardService> service_;
};

}  // namespace voxtera::paste::x11
