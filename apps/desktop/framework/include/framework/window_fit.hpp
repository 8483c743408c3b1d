// How big a window opens on the screen it opens on.
#pragma once

#include <framework/platform.hpp>

#include <optional>

namespace voxtera::framework {

// A rectangle of the screen in logical pixels, such as a monitor's work area (the monitor less
// the panels and docks of the desktop).
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct FittedSize {
    Size content;                     // the page's area when the window opens
    std::optional<Size> min_content;  // the smallest page area the window may be made
    bool operator==(const FittedSize&) const = default;
};

// The content size and minimum of a window on `work_area`, where the window adds `frame` around
// its content (its title bar). The wanted size shrinks to what the work area leaves; the minimum
// holds unless it does not fit either, in which case it shrinks too: no part of the window may
// lie out of reach.
FittedSize fit_to_work_area(Size wanted, std::optional<Size> min_content, Size frame, Rect work_area);

}  // namespace voxtera::framework
