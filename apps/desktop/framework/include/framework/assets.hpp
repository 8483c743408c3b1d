// Built-in page assets: the embedded table, the path rules and the asset server.
#pragma once

#include <voxtera/expected.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxtera::framework {

// One embedded asset: its path (beginning with "/") and its bytes as one raw Brotli stream.
struct BuiltInAsset {
    std::string path;
    std::string compressed;
};

// The table generated at build time: every asset plus the hash sources of the scripts
// ("'sha256-<base64>'"), in the form they take in the script directive.
struct AssetTable {
    std::vector<BuiltInAsset> assets;
    std::vector<std::string> script_hashes;

    const BuiltInAsset* find(std::string_view path) const;
};

// Decompresses one raw Brotli stream; an error text when the stream is damaged.
expected<std::string, std::string> brotli_decompress(std::string_view compressed);

// "'sha256-<standard base64 with padding>'" of the bytes.
std::string sha256_source(std::string_view bytes);

// Percent-decodes a request path; nullopt when an escape is malformed or decodes to NUL.
std::optional<std::string> percent_decode(std::string_view path);

// Applies the path rules: percent-decoding, trailing "/" dropped, the empty path meaning
// "/index.html", then the exact path, path + ".html", path + "/index.html", else "/index.html".
// Gives the asset path that serves the request and whether it was a fallback to the main page.
struct ResolvedPath {
    std::string path;
    bool fell_back = false;
};
ResolvedPath resolve_asset_path(const AssetTable& table, std::string_view request_path);

// Content type by file extension.
std::string content_type_for(std::string_view path);

bool is_script_path(std::string_view path);

// A served asset: the status (200 or an error status), its type, its bytes and, for HTML,
// the content security policy sent with it.
struct ServedAsset {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string csp;  // empty for non-HTML
};

// Serves assets with the policy: HTML gets a fresh style nonce (every occurrence of the style
// placeholder replaced) and the policy with that nonce; a script whose SHA-256 is not among the
// built-in hashes is refused (403) instead of served.
class AssetServer {
public:
    static constexpr std::string_view style_nonce_placeholder = "__VOXTERA_STYLE_NONCE__";
    static constexpr std::string_view script_nonce_placeholder = "__VOXTERA_SCRIPT_NONCE__";

    // `policy_for_nonce` builds the policy text for a page's style nonce.
    AssetServer(const AssetTable& table, std::function<std::string(std::string_view)> policy_for_nonce,
                std::function<std::string()> make_nonce = {});

    ServedAsset serve(std::string_view request_path) const;

private:
    const AssetTable& table_;
    std::function<std::string(std::string_view)> policy_;
    std::function<std::string()> make_nonce_;
};

// 16 random bytes, Base64 (a fresh nonce for one served page).
std::string random_nonce();

}  // namespace voxtera::framework
