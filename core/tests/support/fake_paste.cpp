/*
 * Imitates a clipboard, a key sender and a delayed-task scheduler, so paste logic can run without
 * a desktop. The backend, the clipboards and the key senders it opens all work on one
 * mutex-guarded state, which they own jointly, so content and logs outlast any single object. A
 * test sets content and failures on the backend, runs the code, then reads back the content, key
 * log and counters. The scheduler is separate: it stores tasks until the test runs them, and no
 * time passes.
 */
#include "fake_paste.hpp"

#include <algorithm>

namespace voxtera::testutil {

using namespace voxtera::paste;

// Everything a test can set or inspect, kept apart from the backend because opened clipboards and
// senders hold on to it too.
struct FakePasteBackend::Shared {
    std::mutex mutex;
    std::vector<ClipboardTarget> content;
    std::optional<std::string> open_error;
    std::optional<std::string> write_error;
    std::size_t failing_writes = 0;
    Step key_failure = Step::None;
    std::string key_open_error;
    std::vector<std::string> key_log;
    // Keys pressed and not yet released; anything left here at the end of a test is a stuck key.
    std::vector<Key> down;
    std::size_t writes = 0;
    std::size_t reads = 0;
    bool saves_clipboard = true;
    bool keeps_text = false;
    std::optional<std::string> save_error;
    std::size_t senders_alive = 0;
    std::optional<std::string> hand_over_error;
    std::vector<std::vector<ClipboardTarget>> handed_over;
};

namespace {

using Shared = FakePasteBackend::Shared;
using Step = FakePasteBackend::Step;

const char* name(Key k) { return k == Key::Control ? "Control" : "V"; }

class FakeClipboard final : public Clipboard {
public:
    explicit FakeClipboard(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

    expected<std::string, std::string> read_text() override {
        std::lock_guard lock(s_->mutex);
        // Counted before the outcome is known, so failed reads are included; the other two read
        // methods do the same.
        ++s_->reads;
        if (auto t = text_of(s_->content)) return *t;
        return unexpected("no text");
    }
    expected<ClipboardImage, std::string> read_image() override {
        std::lock_guard lock(s_->mutex);
        ++s_->reads;
        if (auto i = image_of(s_->content)) return *i;
        return unexpected("no image");
    }
    expected<std::vector<ClipboardTarget>, std::string> read_all() override {
        std::lock_guard lock(s_->mutex);
        ++s_->reads;
        if (s_->save_error) return unexpected(*s_->save_error);
        return s_->content;
    }
    expected<void, std::string> write(std::vector<ClipboardTarget> targets) override {
        std::lock_guard lock(s_->mutex);
        if (s_->failing_writes > 0) {
            --s_->failing_writes;
            if (s_->write_error) return unexpected(*s_->write_error);
            return {};
        }
        if (s_->write_error) return unexpected(*s_->write_error);
        // Only a write that succeeds is counted and changes the content.
        ++s_->writes;
        s_->content = std::move(targets);
        return {};
    }

private:
    std::shared_ptr<Shared> s_;
};

class FakeKeySender final : public KeySender {
public:
    explicit FakeKeySender(std::shared_ptr<Shared> s) : s_(std::move(s)) {
        std::lock_guard lock(s_->mutex);
        // Paired with the destructor, so a test can tell whether the code still holds a sender.
        ++s_->senders_alive;
    }
    ~FakeKeySender() override {
        std::lock_guard lock(s_->mutex);
        --s_->senders_alive;
    }

    bool prepare() override { return step(Step::Prepare, "prepare"); }
    bool press(Key k) override {
        // step() takes the mutex itself and std::mutex is not recursive, so the lock below may
        // only be taken once step() has returned. A failed press does not mark the key as down.
        if (!step(k == Key::Control ? Step::PressControl : Step::PressV, std::string("down ") + name(k))) return false;
        std::lock_guard lock(s_->mutex);
        s_->down.push_back(k);
        return true;
    }
    bool release(Key k) override {
        // A failed release leaves the key in the down list, as a key that stayed pressed would.
        if (!step(k == Key::Control ? Step::ReleaseControl : Step::ReleaseV, std::string("up ") + name(k))) {
            return false;
        }
        std::lock_guard lock(s_->mutex);
        // Removes every entry for this key, so one release undoes repeated presses.
        std::erase(s_->down, k);
        return true;
    }
    bool flush() override { return step(Step::Flush, "flush"); }

private:
    // Logs each attempt and fails the configured step every time it is reached. With PressV
    // failing, the log reads "prepare", "down Control", "down V failed" for a caller that prepares
    // and then presses both keys.
    bool step(Step which, const std::string& what) {
        std::lock_guard lock(s_->mutex);
        if (s_->key_failure == which) {
            s_->key_log.push_back(what + " failed");
            return false;
        }
        s_->key_log.push_back(what);
        return true;
    }
    std::shared_ptr<Shared> s_;
};

}  // namespace

FakePasteBackend::FakePasteBackend() : shared_(std::make_shared<Shared>()) {}

void FakePasteBackend::set_content(std::vector<ClipboardTarget> targets) {
    std::lock_guard lock(shared_->mutex);
    shared_->content = std::move(targets);
}

std::vector<ClipboardTarget> FakePasteBackend::content() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->content;
}

void FakePasteBackend::fail_open(std::optional<std::string> error) {
    std::lock_guard lock(shared_->mutex);
    shared_->open_error = std::move(error);
}

void FakePasteBackend::fail_write(std::optional<std::string> error) {
    std::lock_guard lock(shared_->mutex);
    shared_->write_error = std::move(error);
    shared_->failing_writes = 0;
}

void FakePasteBackend::fail_writes(std::size_t count, std::string error) {
    std::lock_guard lock(shared_->mutex);
    shared_->write_error = std::move(error);
    shared_->failing_writes = count;
}

// The message is used only for Step::Open, where opening the sender returns it; the other steps
// just report false.
void FakePasteBackend::fail_keys_at(Step step, std::string open_error) {
    std::lock_guard lock(shared_->mutex);
    shared_->key_failure = step;
    shared_->key_open_error = std::move(open_error);
}

void FakePasteBackend::fail_save(std::optional<std::string> error) {
    std::lock_guard lock(shared_->mutex);
    shared_->save_error = std::move(error);
}

void FakePasteBackend::fail_hand_over(std::optional<std::string> error) {
    std::lock_guard lock(shared_->mutex);
    shared_->hand_over_error = std::move(error);
}

std::size_t FakePasteBackend::senders_alive() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->senders_alive;
}

std::vector<std::vector<ClipboardTarget>> FakePasteBackend::handed_over() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->handed_over;
}

// The time limit is ignored and the call returns at once. It records a copy of the current content
// and leaves the clipboard unchanged.
expected<void, std::string> FakePasteBackend::hand_over_clipboard(std::chrono::milliseconds) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->hand_over_error) return unexpected(*shared_->hand_over_error);
    shared_->handed_over.push_back(shared_->content);
    return {};
}

std::vector<std::string> FakePasteBackend::key_log() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->key_log;
}

std::vector<Key> FakePasteBackend::keys_down() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->down;
}

std::size_t FakePasteBackend::writes() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->writes;
}

std::size_t FakePasteBackend::reads() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->reads;
}

void FakePasteBackend::set_saves_clipboard(bool saves) {
    std::lock_guard lock(shared_->mutex);
    // This changes only what the backend reports; read_all() on an open clipboard works either
    // way.
    shared_->saves_clipboard = saves;
}

void FakePasteBackend::set_keeps_text_when_keys_fail(bool keeps) {
    std::lock_guard lock(shared_->mutex);
    shared_->keeps_text = keeps;
}

bool FakePasteBackend::saves_clipboard() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->saves_clipboard;
}

bool FakePasteBackend::keeps_text_when_keys_fail() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->keeps_text;
}

expected<std::unique_ptr<Clipboard>, std::string> FakePasteBackend::open_clipboard() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->open_error) return unexpected(*shared_->open_error);
    // Creating the clipboard under the lock is fine, because its constructor does not take the
    // mutex.
    return std::unique_ptr<Clipboard>(std::make_unique<FakeClipboard>(shared_));
}

expected<std::unique_ptr<KeySender>, std::string> FakePasteBackend::open_key_sender() {
    {
        // The lock must end with this block: the FakeKeySender constructor locks the same mutex
        // and would deadlock. A failed open leaves no entry in the key log.
        std::lock_guard lock(shared_->mutex);
        if (shared_->key_failure == Step::Open) return unexpected(shared_->key_open_error);
    }
    return std::unique_ptr<KeySender>(std::make_unique<FakeKeySender>(shared_));
}

void FakeScheduler::run_after(std::chrono::milliseconds delay, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    // Delays are only noted and never waited for. They stay listed after their tasks have run,
    // while pending() shrinks.
    delays_.push_back(delay);
    tasks_.push_back(std::move(task));
}

std::vector<std::chrono::milliseconds> FakeScheduler::delays() const {
    std::lock_guard lock(mutex_);
    return delays_;
}

std::size_t FakeScheduler::pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

bool FakeScheduler::run_next() {
    std::function<void()> task;
    {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return false;
        // Tasks run in the order they were scheduled, not by delay: one set for 500 ms and queued
        // first runs before a later one set for 100 ms.
        task = std::move(tasks_.front());
        tasks_.erase(tasks_.begin());
    }
    // Called without the lock, so the task may schedule another one or query this scheduler.
    task();
    return true;
}

void FakeScheduler::run_all() {
    // Also runs tasks added by the tasks themselves, so one that always reschedules itself would
    // keep this loop going.
    while (run_next()) {}
}

}  // namespace voxtera::testutil
