/*
 * Hands out one shared SystemClock, built on the first call.
 */
#include "voxtera/clock.hpp"

namespace voxtera::clock {

const Clock& system() {
    static const SystemClock instance;
    return instance;
}

}  // namespace voxtera::clock
