#pragma once
// The inside of the data control clipboard service. Every Wayland object lives on the service's
// thread (service.cpp): it follows the offers, owns our sources and writes our content to the
// pipes of those who ask. Other threads hand it work as commands and read the owner's pipes
// themselves (read.cpp), one reader at a time.

#include "voxtera/paste/wayland.hpp"
#include "voxtera/threads.hpp"

#include "clipboard/data_control.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace voxtera::paste::wayland {

using SteadyClock = std::chrono::steady_clock;

struct Content {
    std::vector<ClipboardTarget> targets;  // what we offer, by MIME type
};

// One of our sources, as the compositor knows it.
struct Source {
    struct ClipboardService::Impl* impl = nullptr;
    wl_proxy* proxy = nullptr;
    std::shared_ptr<const Content> content;
};

// Our content going to another client through a pipe.
struct Transfer {
    int fd = -1;
    std::shared_ptr<const Content> content;
    std::size_t index = 0;
    std::size_t offset = 0;
    SteadyClock::time_point last_activity;
};

// What the compositor told of the clipboard, as of the last event handled.
struct Selection {
    std::uint64_t generation = 0;                   // changes with every selection event
    std::optional<std::vector<std::string>> types;  // nothing: the clipboard is empty
};

// The globals the service needs, as the registry announces them (names and versions).
struct RegistryGlobals {
    std::uint32_t seat = 0, seat_version = 0;
    std::uint32_t ext = 0, ext_version = 0;
    std::uint32_t wlr = 0, wlr_version = 0;
};

struct ClipboardService::Impl {
    Limits limits;
    RegistryGlobals globals;  // written by the registry's listener
    const dc::Protocol* protocol = nullptr;
    std::string protocol_name;

    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_proxy* seat = nullptr;
    wl_proxy* manager = nullptr;
    wl_proxy* device = nullptr;
    int wake[2] = {-1, -1};
    std::atomic<bool> dead{false};
    StoppableLoop thread;

    // ---- the service's thread only (once it runs) ----
    std::map<wl_proxy*, std::vector<std::string>> announced;  // offers whose types are coming
    wl_proxy* selection_offer = nullptr;
    Source* current = nullptr;  // our source while it is the clipboard
    std::vector<Transfer> transfers;

    std::mutex reader_mutex;  // one reader at a time

    std::mutex mutex;                       // guards everything below
    std::condition_variable owned_changed;  // notified when `owned` turns false
    std::deque<std::function<void()>> commands;
    bool stop = false;
    bool owned = false;
    std::shared_ptr<const Content> content;  // ours, while owned
    Selection selection;

    ~Impl();

    void wake_up();
    // Runs `work` on the service's thread; false when the service has stopped.
    bool post(std::function<void()> work);
    // Waits until the compositor has handled everything sent so far and we have handled every
    // event it sent before: the state above is then the compositor's.
    expected<void, std::string> sync();

    // ---- the service's thread (service.cpp) ----
    void serve();
    void handle_commands();
    void lose_connection();
    // Under `mutex`: we own nothing any more.
    void lose_ownership();
    expected<void, std::string> take_clipboard(std::vector<ClipboardTarget> targets);
    void start_transfer(const std::shared_ptr<const Content>& c, const char* mime, int fd);
    // Writes what the readers take without waiting; drops finished, failed and stalled transfers.
    void pump_transfers(const std::vector<short>& ready);
    std::optional<std::chrono::milliseconds> next_stall();
    // Asks the owner of the clipboard of `generation` for `mime`: the read end of the pipe.
    expected<int, std::string> receive(std::uint64_t generation, const std::string& mime);

    static const dc::DeviceListener device_listener;
    static const dc::SourceListener source_listener;
    static const dc::OfferListener offer_listener;

    // ---- readers (read.cpp) ----
    expected<std::string, std::string> read_text();
    expected<ClipboardImage, std::string> read_image();
    expected<std::vector<ClipboardTarget>, std::string> read_all();
    // The owner's bytes for `mime` of the clipboard of `generation`: the first before
    // `answer_by`, all of them before `done_by`, at most `max_bytes`.
    expected<ClipboardTarget, std::string> fetch(std::uint64_t generation, const std::string& mime,
                                                 SteadyClock::time_point answer_by, SteadyClock::time_point done_by,
                                                 std::size_t max_bytes, FetchFailure& why);
    // Our content when we own the clipboard, and what it offers; after a sync.
    struct View {
        std::shared_ptr<const Content> own;
        Selection selection;
    };
    expected<View, std::string> view();
};

}  // namespace voxtera::paste::wayland
