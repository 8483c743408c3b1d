// The application's two windows, `settings` and `indicator`, and their behaviours.
#pragma once

#include <framework/platform.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace voxtera::framework {

inline constexpr std::string_view settings_window_label = "settings";
inline constexpr std::string_view indicator_window_label = "indicator";

// The smallest page area of the settings window (logical pixels).
inline constexpr Size settings_window_min_content{800, 560};
// How long the settings window stays hidden before its page is let go (see WindowDescription).
inline constexpr std::chrono::milliseconds settings_page_release_delay{60000};

// How the indicator keeps above the other windows without taking the keyboard focus: through
// the window manager (a managed window that refuses the focus), or on its own (an unmanaged
// window, for an X server whose window manager focuses every window it maps, as Xwayland's do).
enum class IndicatorStacking { managed, unmanaged };

WindowDescription settings_window_description();
WindowDescription indicator_window_description(IndicatorStacking stacking = IndicatorStacking::managed);

// Closing either window hides it instead; `on_hidden` (when given) runs after such a hide, on
// the main thread, with the window's label.
void install_close_hides_windows(WindowSystem& windows, std::function<void(const std::string& label)> on_hidden = {});

// Where the indicator goes: centred horizontally, its centre at 83 % of the monitor's height,
// in logical pixels measured from the primary monitor's top-left corner and given in screen
// coordinates (the monitor's own position added).
Position indicator_position(const Monitor& primary, Size indicator_inner_physical);

// Places the indicator on the primary monitor; no primary monitor is no failure.
expected<void, std::string> place_indicator(WindowSystem& windows, Window& indicator);

// The indicator's size for a message of `chars` characters shown on it in place of the level bars
// (a 12 px text beside the symbol, wrapped, with room to spare): the indicator's own size while
// the message fits in it, otherwise as wide as needed up to 560 logical pixels (within the
// monitor's width, less a margin) and as high as its lines need.
Size indicator_size_for_message(const Monitor& primary, std::size_t chars);

// Gives the indicator `logical` as its size (its own, or one for a message) and places it again,
// centred where it stands; nothing when it has that size already.
expected<void, std::string> resize_indicator(WindowSystem& windows, Window& indicator, Size logical);

// Brings the settings window to the user (re-created when gone).
expected<void, std::string> show_settings_window(
    WindowSystem& windows, MainThread& main, std::chrono::milliseconds reveal_delay = std::chrono::milliseconds(2500));

// Shows the window `delay` later (delayed work on voxtera::shared_executor(), posted to the main
// thread), even if the page already showed it or the user hid it meanwhile.
void schedule_window_reveal(WindowSystem& windows, MainThread& main, std::string label,
                            std::chrono::milliseconds delay = std::chrono::milliseconds(2500));

// Creates both windows as the setup step does: settings (hidden, centred, revealed later) and
// indicator (hidden, click-through, placed). Closing either hides it (see above).
expected<void, std::string> create_app_windows(WindowSystem& windows, MainThread& main,
                                               std::chrono::milliseconds reveal_delay = std::chrono::milliseconds(2500),
                                               std::function<void(const std::string& label)> on_hidden = {},
                                               IndicatorStacking indicator_stacking = IndicatorStacking::managed);

}  // namespace voxtera::framework
