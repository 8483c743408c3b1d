#include <framework/app_windows.hpp>

#include <algorithm>
#include <cmath>

namespace voxtera::framework {

WindowDescription settings_window_description() {
    WindowDescription d;
    d.label = std::string(settings_window_label);
    d.page = "index.html";
    d.title = "Voxtera";
    d.inner_size = {1024, 768};
    // The sidebar, the narrowest view and the settings dialog still fit in this much; smaller
    // screens (a 1024 x 768 one less its panel and the title bar) get the window whole.
    d.min_inner_size = settings_window_min_content;
    d.resizable = true;
    d.visible = false;
    d.centered = true;
    d.decorations = true;
    d.transparent_titlebar = true;
    d.background = {24, 25, 28, 255};
    d.transparent = false;
    d.always_on_top = false;
    d.focusable = true;
    d.all_workspaces = false;
    d.shadow = true;
    d.click_through = false;
    d.paint_before_shown = true;
    d.release_page_when_hidden_for = settings_page_release_delay;
    return d;
}

WindowDescription indicator_window_description(IndicatorStacking stacking) {
    WindowDescription d;
    d.label = std::string(indicator_window_label);
    d.page = "indicator.html";
    d.title = "Voxtera Indicator";
    d.inner_size = {200, 72};
    d.min_inner_size.reset();
    d.resizable = false;
    d.visible = false;
    d.centered = false;
    d.decorations = false;
    d.background = {0, 0, 0, 0};
    d.transparent = true;
    d.always_on_top = true;
    d.focusable = false;
    d.all_workspaces = true;
    d.shadow = false;
    d.click_through = false;  // set after creation (a setup step of its own)
    d.unmanaged = stacking == IndicatorStacking::unmanaged;
    return d;
}

void install_close_hides_windows(WindowSystem& windows, std::function<void(const std::string&)> on_hidden) {
    windows.set_close_handler([&windows, on_hidden = std::move(on_hidden)](const std::string& label) {
        if (label != settings_window_label && label != indicator_window_label) return false;
        if (Window* w = windows.find(label)) (void)w->hide();
        if (on_hidden) on_hidden(label);
        return true;
    });
}

Position indicator_position(const Monitor& m, Size inner) {
    double scale = m.scale > 0 ? m.scale : 1.0;
    double mw = m.width / scale, mh = m.height / scale;
    double iw = inner.width / scale, ih = inner.height / scale;
    // The position is taken from the primary monitor's top-left corner; the X screen's origin
    // is elsewhere when another monitor lies left of or above the primary one.
    double ox = m.x / scale, oy = m.y / scale;
    return {ox + (mw - iw) * 0.5, oy + mh * 0.83 - ih * 0.5};
}

namespace {

// The message's look on the indicator page (indicator.css): a 12 px text on 16 px lines, a
// character counted at its widest usual width, and the pill's edges and symbol around it.
constexpr double message_char_width = 7.5;
constexpr int message_line_height = 16;
constexpr int message_chrome_width = 10 + 10 + 2 + 20 + 8 + 16;  // paddings, border, symbol, gap, margin
constexpr int message_chrome_height = 6 + 6 + 2 + 16;            // paddings, border, margin
constexpr int message_max_width = 560;
constexpr int message_max_height = 320;
constexpr int monitor_margin = 32;

}  // namespace

Size indicator_size_for_message(const Monitor& primary, std::size_t chars) {
    const Size own = indicator_window_description().inner_size;
    const double scale = primary.scale > 0 ? primary.scale : 1.0;
    const int monitor_width = static_cast<int>(primary.width / scale);
    const int widest = std::max(own.width, std::min(message_max_width, monitor_width - monitor_margin));
    const double text_width = static_cast<double>(chars) * message_char_width;
    if (text_width + message_chrome_width <= widest) {
        const int width = std::max(own.width, static_cast<int>(std::ceil(text_width)) + message_chrome_width);
        return {width, std::max(own.height, message_line_height + message_chrome_height)};
    }
    // Wrapping at word ends leaves part of a line empty: one line more than the characters fill.
    const int lines = static_cast<int>(std::ceil(text_width / (widest - message_chrome_width))) + 1;
    return {widest, std::clamp(lines * message_line_height + message_chrome_height, own.height, message_max_height)};
}

expected<void, std::string> resize_indicator(WindowSystem& windows, Window& indicator, Size logical) {
    auto scale = indicator.scale_factor();
    if (!scale) return unexpected(scale.error());
    auto size = indicator.inner_size();
    if (!size) return unexpected(size.error());
    const Size physical{static_cast<int>(std::lround(logical.width * *scale)),
                        static_cast<int>(std::lround(logical.height * *scale))};
    if (*size == physical) return {};
    if (auto resized = indicator.set_inner_size(logical); !resized) return resized;
    // placed by the size asked for: the window may take it a little later
    auto monitor = windows.primary_monitor();
    if (!monitor) return {};
    return indicator.set_position(indicator_position(*monitor, physical));
}

expected<void, std::string> place_indicator(WindowSystem& windows, Window& indicator) {
    auto monitor = windows.primary_monitor();
    if (!monitor) return {};
    auto size = indicator.inner_size();
    if (!size) return unexpected(size.error());
    return indicator.set_position(indicator_position(*monitor, *size));
}

void schedule_window_reveal(WindowSystem& windows, MainThread& main, std::string label,
                            std::chrono::milliseconds delay) {
    // A timer of the main thread: the reveal never outlives the windows' owner.
    main.post_after(delay, [&windows, label = std::move(label)] {
        if (Window* w = windows.find(label)) (void)w->show();
    });
}

expected<void, std::string> show_settings_window(WindowSystem& windows, MainThread& main,
                                                 std::chrono::milliseconds reveal_delay) {
    if (Window* w = windows.find(settings_window_label)) {
        (void)w->unminimize();
        if (auto shown = w->show(); !shown) return unexpected("Failed to show settings: " + shown.error());
        windows.show_application();
        if (auto focused = w->focus(); !focused) return unexpected("Failed to focus settings: " + focused.error());
        return {};
    }
    auto created = windows.create_window(settings_window_description());
    if (!created) return unexpected("Failed to create settings window: " + created.error());
    schedule_window_reveal(windows, main, std::string(settings_window_label), reveal_delay);
    windows.show_application();
    return {};
}

expected<void, std::string> create_app_windows(WindowSystem& windows, MainThread& main,
                                               std::chrono::milliseconds reveal_delay,
                                               std::function<void(const std::string&)> on_hidden,
                                               IndicatorStacking indicator_stacking) {
    install_close_hides_windows(windows, std::move(on_hidden));
    auto settings = windows.create_window(settings_window_description());
    if (!settings) return unexpected(settings.error());
    schedule_window_reveal(windows, main, std::string(settings_window_label), reveal_delay);
    auto indicator = windows.create_window(indicator_window_description(indicator_stacking));
    if (!indicator) return unexpected(indicator.error());
    if (auto passed = (*indicator)->set_ignore_mouse(true); !passed) return passed;
    return place_indicator(windows, **indicator);
}

}  // namespace voxtera::framework
