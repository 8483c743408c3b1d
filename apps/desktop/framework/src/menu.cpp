/*
 * Builds MenuItem values for plain, checkable, separator and submenu entries; fields that a
 * builder does not set keep the defaults of MenuItem.
 */
#include <framework/platform.hpp>

namespace voxtera::framework {

MenuItem MenuItem::item(std::string id, std::string text, bool enabled) {
    MenuItem m;
    m.kind = Kind::Item;
    m.id = std::move(id);
    m.text = std::move(text);
    m.enabled = enabled;
    return m;
}
MenuItem MenuItem::check(std::string id, std::string text, bool checked, bool enabled) {
    // The kind has to be set after this call, because item makes it Kind::Item.
    MenuItem m = item(std::move(id), std::move(text), enabled);
    m.kind = Kind::Check;
    m.checked = checked;
    return m;
}
MenuItem MenuItem::separator() {
    MenuItem m;
    m.kind = Kind::Separator;
    return m;
}
MenuItem MenuItem::submenu(std::string text, std::vector<MenuItem> children, std::string id) {
    MenuItem m;
    m.kind = Kind::Submenu;
    m.id = std::move(id);
    m.text = std::move(text);
    m.children = std::move(children);
    return m;
}

}  // namespace voxtera::framework
