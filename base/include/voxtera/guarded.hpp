// A value with a lock of its own: the value is reached only with the lock held, through
// `with_lock`. C++ locks are never poisoned: a thread that fails while holding one releases it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace voxtera {

template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T initial) : value_(std::move(initial)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs `fn(value)` with the lock held and gives what it returns. Keep `fn` short, and take
    // no other lock in it unless every caller takes the two in the same order.
    template <typename F>
    decltype(auto) with_lock(F&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(fn)(value_);
    }
    template <typename F>
    decltype(auto) with_lock(F&& fn) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(fn)(static_cast<const T&>(value_));
    }

    T copy() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T v) {
        std::lock_guard lock(mutex_);
        value_ = std::move(v);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// A Guarded value that a thread can also wait on: `wait_until` sleeps until the value meets a
// condition, woken by every change made through `set` or `with_lock`, so that a reader has no
// need to look again and again.
template <typename T>
class Watched {
public:
    Watched() = default;
    explicit Watched(T initial) : value_(std::move(initial)) {}
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

    template <typename F>
    decltype(auto) with_lock(F&& fn) {
        std::lock_guard lock(mutex_);
        const Notify notify{*this};  // after `fn`, with the lock still held
        return std::forward<F>(fn)(value_);
    }
    template <typename F>
    decltype(auto) with_lock(F&& fn) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(fn)(static_cast<const T&>(value_));
    }

    T copy() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T v) {
        std::lock_guard lock(mutex_);
        value_ = std::move(v);
        if (waiters_ > 0) changed_.notify_all();
    }

    // Waits until `holds(value)` is true or `stop` is asked for: true when it holds.
    template <typename P>
    bool wait_until(const std::stop_token& stop, P holds) {
        std::unique_lock lock(mutex_);
        ++waiters_;
        const bool held = changed_.wait(lock, stop, [&] { return holds(static_cast<const T&>(value_)); });
        --waiters_;
        return held;
    }

private:
    struct Notify {
        Watched& w;
        ~Notify() {
            if (w.waiters_ > 0) w.changed_.notify_all();
        }
    };
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::size_t waiters_ = 0;
    T value_{};
};

}  // namespace voxtera
