#pragma once
// An unbounded channel between threads: any number of senders, one receiver. The receiver takes
// values without waiting (`try_recv`) or waits for one until a deadline (`recv_until`); it learns
// that the channel is closed once every sender is gone and nothing is left. A wait can also be
// ended by a stop token.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace voxtera::dictation {

namespace detail {

template <typename T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable changed;  // a value arrived or the last sender went away
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class Receiver;

// The sending end. Copies share the channel; the channel closes when the last copy is gone.
template <typename T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // Queues a value; false (and the value dropped) when the receiver is gone.
    bool send(T value) const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->items.push_back(std::move(value));
        state_->changed.notify_one();
        return true;
    }

    // Gives up this sending end now (as destruction would).
    void close() {
        detach();
        state_.reset();
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel();

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->changed.notify_one();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// What a receive without waiting found.
enum class TryRecv { Value, Empty, Closed };

// The receiving end (move-only).
template <typename T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Takes the oldest value without waiting. Empty: nothing queued but a sender is still alive.
    // Closed: nothing queued and every sender is gone.
    TryRecv try_recv(std::optional<T>& out) {
        std::lock_guard lock(state_->mutex);
        return take_locked(out);
    }

    // Takes the oldest value, waiting for one until `deadline`. Empty: the deadline passed with
    // nothing queued. Closed: nothing queued and every sender is gone (returned at once).
    template <typename Clock, typename Duration>
    TryRecv recv_until(std::chrono::time_point<Clock, Duration> deadline, std::optional<T>& out) {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_until(lock, deadline, [&] { return !state_->items.empty() || state_->senders == 0; });
        return take_locked(out);
    }

    // Same, and also ending (Empty, unless a value came) once `stop` is asked for.
    template <typename Clock, typename Duration>
    TryRecv recv_until(std::chrono::time_point<Clock, Duration> deadline, std::optional<T>& out,
                       const std::stop_token& stop) {
        detail::ChannelState<T>* state = state_.get();
        const std::stop_callback wake(stop, [state] {
            std::lock_guard lock(state->mutex);
            state->changed.notify_all();
        });
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_until(lock, deadline, [&] {
            return !state_->items.empty() || state_->senders == 0 || stop.stop_requested();
        });
        return take_locked(out);
    }

    // Same, waiting at most `timeout`.
    template <typename Rep, typename Period>
    TryRecv recv_for(std::chrono::duration<Rep, Period> timeout, std::optional<T>& out) {
        return recv_until(std::chrono::steady_clock::now() + timeout, out);
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel();

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    // With the lock held: the oldest value, or why there is none.
    TryRecv take_locked(std::optional<T>& out) {
        if (!state_->items.empty()) {
            out.emplace(std::move(state_->items.front()));
            state_->items.pop_front();
            return TryRecv::Value;
        }
        return state_->senders == 0 ? TryRecv::Closed : TryRecv::Empty;
    }
    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->items.clear();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace voxtera::dictation
