/*
 * Caps a window's content size and minimum size at the work area less the window frame.
 */
#include <framework/window_fit.hpp>

#include <algorithm>

namespace voxtera::framework {

FittedSize fit_to_work_area(Size wanted, std::optional<Size> min_content, Size frame, Rect work_area) {
    // An area 1000 wide with a frame of 10 leaves 990; a frame wider than the area leaves 1.
    const int room_w = std::max(1, work_area.width - frame.width);
    const int room_h = std::max(1, work_area.height - frame.height);
    FittedSize out;
    out.content = {std::min(wanted.width, room_w), std::min(wanted.height, room_h)};
    if (min_content) {
        out.min_content = Size{std::min(min_content->width, room_w), std::min(min_content->height, room_h)};
        // The minimum is already capped, so raising to it cannot exceed the room.
        out.content.width = std::max(out.content.width, out.min_content->width);
        out.content.height = std::max(out.content.height, out.min_content->height);
    }
    return out;
}

}  // namespace voxtera::framework
