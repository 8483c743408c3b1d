#pragma once
// The tray icon's menu as a panel sees it over the session bus (com.canonical.dbusmenu): the
// gdbus command lines that read and click it, and the items of a GetLayout answer. Callers run
// the commands themselves (a test whose own main loop serves the menu must keep it running).

#include <map>
#include <optional>
#include <regex>
#include <string>

namespace voxtera::framework::testing {

// The menu object of the tray icon `id` (as the application indicator library exports it).
inline std::string tray_menu_path(const std::string& id) {
    std::string path = "/org/ayatana/NotificationItem/" + id + "/Menu";
    for (char& c : path) {
        if (c == '-') c = '_';
    }
    return path;
}

inline std::string dbusmenu_call(const std::string& bus_name, const std::string& path,
                                 const std::string& method_and_args) {
    return "gdbus call --session --dest " + bus_name + " --object-path " + path + " --method com.canonical.dbusmenu." +
           method_and_args;
}

inline std::string dbusmenu_layout_command(const std::string& bus_name, const std::string& path) {
    return dbusmenu_call(bus_name, path, "GetLayout 0 10 '[]'");
}

inline std::string dbusmenu_click_command(const std::string& bus_name, const std::string& path, int item) {
    return dbusmenu_call(bus_name, path, "Event " + std::to_string(item) + " clicked '<0>' 0");
}

// label -> dbusmenu item id, read from a GetLayout answer.
inline std::map<std::string, int> dbusmenu_items(const std::string& layout) {
    std::map<std::string, int> items;
    std::regex item(R"(\((\d+), \{[^}]*'label': <'([^']*)'>)");
    for (std::sregex_iterator it(layout.begin(), layout.end(), item), end; it != end; ++it) {
        items[(*it)[2]] = std::stoi((*it)[1]);
    }
    return items;
}

// Whether a check item of the layout is checked (nothing when the label is not a check item).
inline std::optional<bool> dbusmenu_checked(const std::string& layout, const std::string& label) {
    std::regex check("\\{'toggle-state': <([01])>, 'toggle-type': <'checkmark'>, 'label': <'" + label + "'>");
    std::smatch m;
    if (!std::regex_search(layout, m, check)) return std::nullopt;
    return m[1] == "1";
}

}  // namespace voxtera::framework::testing
