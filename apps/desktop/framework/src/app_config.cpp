/*
 * Builds the AppContext from the generated build settings and the asset table, and holds the rules
 * around it: parsing and ordering versions, composing the content security policy and naming the
 * granted operations. make_app_context refuses a bad version or development address before it
 * copies anything, so a context it returns has a parsed version. The build settings and the
 * operation names are built on first use and then shared by reference.
 */
#include <framework/app_config.hpp>

#include "build_settings.hpp"

#include <charconv>

namespace voxtera::framework {

namespace {

// Accepts "0" but not "01". from_chars reports a number too large for unsigned long as an error,
// and comparing p with the end refuses trailing characters, as in "3x".
bool parse_number(std::string_view s, unsigned long& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && p == s.data() + s.size();
}

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// An empty text does not count as digits.
bool all_digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return !s.empty();
}

}  // namespace

// Takes three numbers with an optional leading "v", pre-release and build part. Errors quote the
// text as it was given, with its prefix.
expected<SemVer, std::string> parse_semver(std::string_view text) {
    std::string_view t = text;
    if (!t.empty() && (t[0] == 'v' || t[0] == 'V')) t.remove_prefix(1);
    auto bad = [&] { return unexpected("invalid semantic version: \"" + std::string(text) + "\""); };
    // The build part is cut off first because it may itself contain a dash: "1.2.3+a-b" has no
    // pre-release. It is checked but not kept, so it plays no part in comparisons.
    if (auto plus = t.find('+'); plus != std::string_view::npos) {
        std::string_view build = t.substr(plus + 1);
        if (build.empty()) return bad();
        for (char c : build) {
            if (!is_ident_char(c) && c != '.') return bad();
        }
        t = t.substr(0, plus);
    }
    SemVer v;
    // Only the first dash separates, so "1.0.0-rc-1" has the pre-release "rc-1".
    if (auto dash = t.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(t.substr(dash + 1));
        if (v.pre.empty()) return bad();
        for (char c : v.pre) {
            if (!is_ident_char(c) && c != '.') return bad();
        }
        t = t.substr(0, dash);
    }
    unsigned long* parts[3] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = t.find('.');
        std::string_view n = i < 2 ? t.substr(0, dot) : t;
        if ((i < 2 && dot == std::string_view::npos) || !parse_number(n, *parts[i])) return bad();
        if (i < 2) t = t.substr(dot + 1);
    }
    return v;
}

// Gives -1, 0 or 1 as a is older than, equal to or newer than b.
int compare_semver(const SemVer& a, const SemVer& b) {
    auto cmp = [](unsigned long x, unsigned long y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // With equal numbers, a version without a pre-release is the newer one: 1.0.0 comes after
    // 1.0.0-rc.1.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() ? (b.pre.empty() ? 0 : 1) : -1;
    // Dot-separated identifiers: numeric ones compare as numbers and below alphanumeric ones.
    std::string_view x = a.pre, y = b.pre;
    while (true) {
        if (x.empty() || y.empty()) return x.empty() ? (y.empty() ? 0 : -1) : 1;
        auto dx = x.find('.'), dy = y.find('.');
        std::string_view ix = x.substr(0, dx), iy = y.substr(0, dy);
        int c = 0;
        if (all_digits(ix) && all_digits(iy)) {
            // The longer run of digits counts as larger, and equal lengths compare as text. This
            // avoids a conversion that could overflow. For "rc.2" and "rc.10" the first
            // identifiers are equal, then "2" is shorter than "10", so the result is -1.
            c = ix.size() != iy.size() ? (ix.size() < iy.size() ? -1 : 1) : ix.compare(iy);
        } else if (all_digits(ix) != all_digits(iy)) {
            c = all_digits(ix) ? -1 : 1;
        } else {
            c = ix.compare(iy);
        }
        // string_view::compare promises only a sign, so the result is brought to -1 or 1.
        if (c != 0) return c < 0 ? -1 : 1;
        x = dx == std::string_view::npos ? std::string_view{} : x.substr(dx + 1);
        y = dy == std::string_view::npos ? std::string_view{} : y.substr(dy + 1);
        // All identifiers so far were equal. If both texts end here they are the same; otherwise
        // the one that ends first is older, so "rc" comes before "rc.1".
        if (dx == std::string_view::npos && dy == std::string_view::npos) return 0;
        if (dx == std::string_view::npos) return -1;
        if (dy == std::string_view::npos) return 1;
    }
}

// Joins the directives into one policy. Kinds of content without a directive of their own fall
// back to default-src, which allows only the app's own origin.
std::string content_security_policy(const PolicyHosts& hosts, const std::vector<std::string>& script_hashes,
                                    std::string_view style_nonce) {
    std::string connect = "connect-src 'self' " + hosts.api_origin + " " + hosts.worker_origin + " " +
                          hosts.website_origin + " " + hosts.update_origin + " ipc: " + std::string(ipc_loopback);
    std::string img = "img-src 'self' data: asset: " + std::string(asset_loopback);
    std::string style = "style-src 'self' 'unsafe-inline'";
    // Browsers that support nonces ignore 'unsafe-inline' once a nonce is listed. Passing one
    // therefore narrows inline styles to those that carry it, and an empty one leaves inline
    // styles allowed.
    if (!style_nonce.empty()) style += " 'nonce-" + std::string(style_nonce) + "'";
    std::string script = "script-src 'self'";
    // Hashes go in as they are, so each must already have its algorithm prefix and the single
    // quotes that the policy syntax demands.
    for (const auto& h : script_hashes) script += " " + h;
    return "default-src 'self'; " + connect + "; " + img + "; " + style + "; font-src 'self' data:; " + script;
}

const BuildSettings& build_settings() {
    // The values are matched to the members of BuildSettings by position, so a change to the order
    // there must be repeated here. The feed address is derived from the update origin, which also
    // stands in the policy's connect-src.
    static const BuildSettings s{
        generated::product_name,
        generated::version,
        generated::identifier,
        generated::package_name,
        generated::description,
        generated::dev_url,
        {generated::api_origin, generated::worker_origin, generated::website_origin, generated::update_origin},
        std::string(generated::update_origin) + "/latest.json",
        generated::update_pubkey,
        generated::build_tree,
    };
    return s;
}

namespace {
bool looks_like_url(std::string_view u) {
    auto sep = u.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    for (char c : u.substr(0, sep)) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.'))
            return false;
    }
    std::string_view rest = u.substr(sep + 3);
    return !rest.empty() && rest[0] != '/' && rest.find_first_of(" \t\r\n") == std::string_view::npos;
}
}  // namespace

expected<AppContext, std::string> make_app_context(const BuildSettings& s, const AssetTable& assets) {
    auto v = parse_semver(s.version);
    // parse_semver accepts "v1.2.3", but the version is copied into the context as written, so
    // that prefix is refused here.
    if (!v || s.version.starts_with('v')) return unexpected("invalid semantic version: \"" + s.version + "\"");
    if (!looks_like_url(s.dev_url)) return unexpected("invalid development server address: \"" + s.dev_url + "\"");
    AppContext c;
    c.product_name = s.product_name;
    c.version = s.version;
    c.semver = *v;
    c.identifier = s.identifier;
    c.package_name = s.package_name;
    c.description = s.description;
    c.dev_url = s.dev_url;
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.icns", "icons/icon.ico",    "../../../assets/voxtera.icon"};
    c.update_endpoints = {s.update_endpoint};
    c.update_pubkey = s.update_pubkey;
    c.windows_install_mode = "passive";
    c.hosts = s.hosts;
    c.script_hashes = assets.script_hashes;
    // Only the address is kept, so the asset table must outlive the context and its copies. The
    // script hashes above are copied instead.
    c.assets = &assets;
    return c;
}

// The full names of the operations that are granted. Listing a name adds no handler: App registers
// its commands separately, under the same form of name, such as "framework:window.show".
const std::set<std::string>& granted_operations() {
    // The set is filled once, by a lambda called on the spot, and stays constant afterwards, so
    // the returned reference remains valid while the program runs.
    static const std::set<std::string> ops = [] {
        std::set<std::string> s;
        auto add = [&](std::string_view area, std::initializer_list<const char*> names) {
            // "window" and "close" become "framework:window.close". The area keeps equal names
            // apart: is_enabled occurs under autostart, menu and window.
            for (auto n : names) s.insert("framework:" + std::string(area) + "." + n);
        };
        add("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                    "supports_multiple_windows", "framework_version", "version"});
        add("autostart", {"enable", "disable", "is_enabled"});
        add("event", {"emit", "emit_to", "listen", "unlisten"});
        add("image", {"new", "from_bytes", "from_path", "rgba", "size"});
        add("menu", {"append",
                     "create_default",
                     "get",
                     "insert",
                     "is_checked",
                     "is_enabled",
                     "items",
                     "new",
                     "popup",
                     "prepend",
                     "remove",
                     "remove_at",
                     "set_accelerator",
                     "set_as_app_menu",
                     "set_as_help_menu",
                     "set_as_window_menu",
                     "set_as_windows_menu",
                     "set_checked",
                     "set_enabled",
                     "set_icon",
                     "set_text",
                     "text"});
        add("path",
            {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
        add("process", {"exit", "restart"});
        add("resources", {"close"});
        add("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                     "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                     "set_title", "set_tooltip", "set_visible"});
        add("updater", {"check", "download", "download_and_install", "install"});
        add("webview", {"get_all_webviews", "toggle_devtools", "position", "size"});
        add("window", {"activity_name",
                       "available_monitors",
                       "close",
                       "current_monitor",
                       "cursor_position",
                       "get_all_windows",
                       "hide",
                       "inner_position",
                       "inner_size",
                       "internal_toggle_maximize",
                       "is_always_on_top",
                       "is_closable",
                       "is_decorated",
                       "is_enabled",
                       "is_focused",
                       "is_fullscreen",
                       "is_maximizable",
                       "is_maximized",
                       "is_minimizable",
                       "is_minimized",
                       "is_resizable",
                       "is_visible",
                       "maximize",
                       "minimize",
                       "monitor_from_point",
                       "outer_position",
                       "outer_size",
                       "primary_monitor",
                       "scale_factor",
                       "scene_identifier",
                       "set_focus",
                       "show",
                       "start_dragging",
                       "theme",
                       "title",
                       "toggle_maximize",
                       "unmaximize"});
        return s;
    }();
    return ops;
}

}  // namespace voxtera::framework
