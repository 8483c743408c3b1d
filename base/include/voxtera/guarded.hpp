// A value with a lock of its own: the value is reached only with the lock held, through
// `with_lock`. C++ locks are never poisoned: a thread that fails while holding one releases it.
#pragma once

#include <mutex>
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

}  // namespace voxtera
