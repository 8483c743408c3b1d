// The packaged application configuration: identity, version, update feed, content security
// policy, the operations granted to the pages and the built-in assets.
#pragma once

#include <framework/assets.hpp>
#include <voxtera/expected.hpp>

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace voxtera::framework {

struct SemVer {
    unsigned long major = 0, minor = 0, patch = 0;
    std::string pre;  // pre-release identifiers, empty for a release
    bool operator==(const SemVer& o) const = default;
};
// "major.minor.patch" with optional "-pre" and "+build" (build ignored); a leading "v" is allowed.
expected<SemVer, std::string> parse_semver(std::string_view text);
// Orders two versions (pre-release lower than its release); -1, 0 or 1.
int compare_semver(const SemVer& a, const SemVer& b);

// HTTPS origins of the addresses carried by the build, told by role.
struct PolicyHosts {
    std::string api_origin;      // the maker's API host
    std::string worker_origin;   // the default worker host
    std::string website_origin;  // the maker's web site
    std::string update_origin;   // the update host
};

// The origin of the built-in pages and the loopback forms of the IPC and asset schemes.
inline constexpr std::string_view page_scheme = "voxtera";
inline constexpr std::string_view page_origin = "voxtera://app";
inline constexpr std::string_view ipc_loopback = "http://ipc.localhost";
inline constexpr std::string_view asset_loopback = "http://asset.localhost";

// The policy's directives, in order, joined by "; "; the style nonce added when non-empty.
std::string content_security_policy(const PolicyHosts& hosts, const std::vector<std::string>& script_hashes,
                                    std::string_view style_nonce);

struct AppContext {
    std::string product_name;  // "Voxtera"
    std::string version;       // "0.2.32"
    SemVer semver;
    std::string identifier;    // com.quorvandel.voxtera
    std::string package_name;  // voxtera-desktop
    std::string description;   // "Voxtera desktop shell"
    std::string dev_url;       // development page server
    std::vector<std::string> bundle_icons;
    std::vector<std::string> update_endpoints;  // exactly one: <update origin>/latest.json
    std::string update_pubkey;                  // Base64 of the two-line public-key file
    std::string windows_install_mode;           // "passive"
    PolicyHosts hosts;
    std::vector<std::string> script_hashes;            // from the asset table
    std::vector<std::string> index_inline_hashes;      // empty
    std::vector<std::string> indicator_inline_hashes;  // empty
    const AssetTable* assets = nullptr;

    std::string csp(std::string_view style_nonce) const {
        return content_security_policy(hosts, script_hashes, style_nonce);
    }
};

// The values the build fixes (see the cache variables of the framework's CMakeLists).
struct BuildSettings {
    std::string product_name, version, identifier, package_name, description, dev_url;
    PolicyHosts hosts;
    std::string update_endpoint;
    std::string update_pubkey;
    std::string build_tree;  // where this copy was built (a copy there does not update itself)
};
const BuildSettings& build_settings();

// Builds the context from build settings and an asset table; an error text when the version is
// not a semantic version or the development address not a URL.
expected<AppContext, std::string> make_app_context(const BuildSettings& settings, const AssetTable& assets);

// The names of the shell operations granted to both windows (110 in all).
const std::set<std::string>& granted_operations();

}  // namespace voxtera::framework
