#pragma once
// The inside of the X11 clipboard service: the serving side (x11_serve.cpp) runs on the service's
// own thread and connection; the reading side (x11_read.cpp) on a second connection, one reader
// at a time.

#include "voxtera/paste/x11.hpp"

#include "paste/x11_display.hpp"
#include "voxtera/threads.hpp"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace voxtera::paste::x11 {

struct Content {
    std::vector<ClipboardTarget> targets;
    std::vector<Atom> names;
    std::vector<Atom> types;
};

// An INCR transfer of ours to another client.
struct Transfer {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    int format = 8;
    std::shared_ptr<const Content> content;
    std::size_t index = 0;
    std::size_t offset = 0;
    bool finished = false;  // the final zero-length chunk was written
    SteadyClock::time_point last_activity;
};

struct Command {
    std::vector<ClipboardTarget> targets;
    std::optional<Window> only_from;  // take it only from this owner
    std::promise<expected<void, std::string>> done;
};

// Why a conversion failed.
using ConvertFailure = FetchFailure;

struct ClipboardService::Impl {
    Limits limits;
    std::size_t incr_chunk = 0;

    Display* owner = nullptr;  // used by the serving thread only (after start)
    Window owner_win = None;
    std::atomic<bool> owner_dead{false};

    Display* reader = nullptr;  // used under reader_mutex
    Window reader_win = None;
    std::atomic<bool> reader_dead{false};
    std::mutex reader_mutex;
    std::map<Atom, std::string> atom_names;  // reader's cache
    std::vector<Atom> properties;            // where answers go, one after the other
    std::size_t next_property = 0;

    std::unique_ptr<Atoms> atoms;
    int wake[2] = {-1, -1};
    StoppableLoop thread;

    std::mutex mutex;                       // guards everything below
    std::condition_variable owned_changed;  // notified when `owned` turns false
    std::deque<std::shared_ptr<Command>> commands;
    bool stop = false;
    bool owned = false;
    Time owned_time = CurrentTime;
    std::shared_ptr<const Content> content;

    std::vector<Transfer> transfers;  // serving thread only

    ~Impl() {
        close_display(owner, owner_dead);
        close_display(reader, reader_dead);
        for (int fd : wake) {
            if (fd >= 0) ::close(fd);
        }
    }

    void wake_up() {
        const char b = 1;
        [[maybe_unused]] auto n = ::write(wake[1], &b, 1);
    }

    // ---- serving thread (x11_serve.cpp) ----
    void serve();
    std::optional<Time> server_time();
    expected<void, std::string> take_clipboard(std::vector<ClipboardTarget> targets, std::optional<Window> only_from);
    // Under `mutex`: we own nothing any more.
    void lose_ownership();
    void dispatch(XEvent& ev);
    void answer(const XSelectionRequestEvent& req);
    // Puts `target` of `c` into `property` of `requestor`; false when we cannot give it.
    bool give(Window requestor, Atom target, Atom property, const std::shared_ptr<const Content>& c, Time since);
    bool give_multiple(Window requestor, Atom property, const std::shared_ptr<const Content>& c, Time since);
    void start_transfer(Window requestor, Atom property, std::shared_ptr<const Content> c, std::size_t index);
    void continue_transfer(Window window, Atom property);
    void end_transfer(std::vector<Transfer>::iterator it);
    // Drops stalled transfers; the time until the next one may stall (nothing: none is running).
    std::optional<std::chrono::milliseconds> expire_transfers();

    // ---- readers, under reader_mutex (x11_read.cpp) ----
    const std::string& name_of(Atom a);
    std::shared_ptr<const Content> own_content();
    bool has_owner();
    // Asks the owner for `target` and reads the answer (INCR included): the first answer must
    // come before `answer_by`, the whole of it before `done_by`.
    expected<ClipboardTarget, std::string> convert(Atom target, SteadyClock::time_point answer_by,
                                                   SteadyClock::time_point done_by, std::size_t max_bytes,
                                                   ConvertFailure* why = nullptr);
    expected<std::string, std::string> read_text();
    std::optional<std::vector<Atom>> offered(ConvertFailure* why);
    expected<ClipboardImage, std::string> read_image();
    expected<std::vector<ClipboardTarget>, std::string> read_all();
    expected<void, std::string> hand_over(std::chrono::milliseconds limit);
};

}  // namespace voxtera::paste::x11
