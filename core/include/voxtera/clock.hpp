#pragma once
// Time sources, injectable so tests can pin "now".

#include <chrono>

namespace voxtera::clock {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
};

// The real wall clock.
class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

// The process-wide real clock, for callers that take a `const Clock&` and have no fake.
const Clock& system();

}  // namespace voxtera::clock
