/*
 * Turns a page's request path into a response from a table of Brotli-compressed assets built into
 * the program. The path is cleaned and matched to an entry, the entry is unpacked, and a script is
 * served only if the hash of its unpacked bytes is on the table's list. An HTML page gets a fresh
 * nonce, which goes both into the page and into the policy sent with it. AssetServer::serve runs
 * these steps in order; the other functions are its building blocks and keep no state between
 * calls.
 */
#include <framework/assets.hpp>
#include <framework/log.hpp>

#include <brotli/decode.h>
#include <sodium.h>

#include <algorithm>
#include <array>

namespace voxtera::framework {

// An exact, case-sensitive match by linear scan. The result points into the table, so it holds
// only while the table's assets stay in place; null means no such path.
const BuiltInAsset* AssetTable::find(std::string_view path) const {
    for (const auto& a : assets) {
        if (a.path == path) return &a;
    }
    return nullptr;
}

// Unpacks the stream in pieces of at most 64 KiB, so the unpacked size need not be known
// beforehand.
expected<std::string, std::string> brotli_decompress(std::string_view compressed) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return unexpected("cannot create a Brotli decoder");
    std::string out;
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
    size_t avail_in = compressed.size();
    std::array<uint8_t, 65536> buf;
    BrotliDecoderResult r;
    // The whole input is handed over at the start, so a request for more input means a truncated
    // stream: it ends the loop and counts as damage below.
    do {
        uint8_t* next_out = buf.data();
        size_t avail_out = buf.size();
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buf.data()), buf.size() - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    // Bytes left over after a complete stream are refused too, not only decoding errors.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) {
        return unexpected("damaged Brotli stream");
    }
    return out;
}

// Gives the hash in the form of a policy source, single quotes included, because serve() compares
// it as text with the table's list. The result is empty when libsodium cannot start.
std::string sha256_source(std::string_view bytes) {
    if (sodium_init() < 0) return {};
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // The length includes the closing null: 32 digest bytes make 44 characters, so the array has
    // 45.
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return std::string("'sha256-") + b64 + "'";
}

// Decodes "%2F" as 2 * 16 + 15 = 47, a slash. A plus sign stays a plus sign, and one bad escape
// rejects the whole path.
std::optional<std::string> percent_decode(std::string_view path) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '%') {
            // Both digits must exist: in "%4" the index 0 + 2 reaches the size 2 and is refused,
            // while "%41" has size 3 and passes.
            if (i + 2 >= path.size()) return std::nullopt;
            int hi = hex(path[i + 1]), lo = hex(path[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            char d = static_cast<char>(hi * 16 + lo);
            if (d == '\0') return std::nullopt;
            out += d;
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The flag in the result is true when nothing matched and the index page stands in. For "/help/"
// the candidates are "/help", "/help.html" and "/help/index.html", in that order.
ResolvedPath resolve_asset_path(const AssetTable& table, std::string_view request_path) {
    // Query and fragment are not part of the asset path.
    auto cut = request_path.find_first_of("?#");
    // Cutting comes before decoding, so an escaped "%3F" remains part of the path instead of
    // starting a query.
    if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
    auto decoded = percent_decode(request_path);
    if (!decoded) {
        log::debug("[framework] asset not found (bad escape): {}", request_path);
        return {"/index.html", true};
    }
    std::string p = *decoded;
    // One trailing slash is dropped. A bare "/" thus becomes empty and gives the index page as a
    // regular match, not as a fallback.
    if (!p.empty() && p.back() == '/') p.pop_back();
    if (p.empty()) return {"/index.html", false};
    if (p.front() != '/') p.insert(p.begin(), '/');
    if (table.find(p)) return {p, false};
    if (table.find(p + ".html")) return {p + ".html", false};
    if (table.find(p + "/index.html")) return {p + "/index.html", false};
    log::debug("[framework] asset not found: {}", p);
    return {"/index.html", true};
}

std::string content_type_for(std::string_view path) {
    struct Entry {
        std::string_view ext, type;
    };
    static constexpr Entry types[] = {
        {".html", "text/html"},   {".js", "text/javascript"}, {".mjs", "text/javascript"},   {".css", "text/css"},
        {".png", "image/png"},    {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},       {".svg", "image/svg+xml"},
        {".woff2", "font/woff2"}, {".woff", "font/woff"},     {".json", "application/json"}, {".ico", "image/x-icon"},
        {".webp", "image/webp"},  {".txt", "text/plain"},
    };
    for (const auto& e : types) {
        if (path.ends_with(e.ext)) return std::string(e.type);
    }
    return "application/octet-stream";
}

// Both endings are needed: "x.mjs" does not end with ".js". A path accepted here must pass the
// hash check in serve().
bool is_script_path(std::string_view path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

// 16 random bytes become 24 Base64 characters; the result is empty when libsodium cannot start.
std::string random_nonce() {
    if (sodium_init() < 0) return {};
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    char b64[sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, bytes, sizeof bytes, sodium_base64_VARIANT_ORIGINAL);
    return b64;
}

AssetServer::AssetServer(const AssetTable& table, std::function<std::string(std::string_view)> policy_for_nonce,
                         std::function<std::string()> make_nonce)
    : table_(table),
      policy_(std::move(policy_for_nonce)),
      make_nonce_(make_nonce ? std::move(make_nonce) : random_nonce) {}

namespace {
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty.
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

// Puts the policy into the page itself as well, first thing in <head>; the response header
// carries it in any case, so a page without a head element is left as it is.
void insert_policy_meta(std::string& html, const std::string& csp) {
    // "<head" also begins "<header", so the next character must be the closing bracket or white
    // space before the tag counts.
    for (size_t pos = html.find("<head"); pos != std::string::npos; pos = html.find("<head", pos + 5)) {
        size_t after = pos + 5;
        if (after < html.size() && (html[after] == '>' || html[after] == ' ' || html[after] == '\t' ||
                                    html[after] == '\n' || html[after] == '\r')) {
            size_t close = html.find('>', after);
            if (close == std::string::npos) return;
            // The policy goes unescaped into a double-quoted attribute, so it must contain no
            // double quote itself.
            html.insert(close + 1, "<meta http-equiv=\"Content-Security-Policy\" content=\"" + csp + "\">");
            return;
        }
    }
}
}  // namespace

ServedAsset AssetServer::serve(std::string_view request_path) const {
    ResolvedPath resolved = resolve_asset_path(table_, request_path);
    const BuiltInAsset* asset = table_.find(resolved.path);
    // An unknown path has already been turned into the index page, so this is reached only when
    // the table lacks that page as well.
    if (!asset) return {404, "text/plain", "not found", {}};
    auto bytes = brotli_decompress(asset->compressed);
    if (!bytes) {
        log::line("[framework] built-in asset {} is damaged: {}", asset->path, bytes.error());
        return {500, "text/plain", "damaged asset", {}};
    }
    ServedAsset out;
    out.content_type = content_type_for(asset->path);
    if (is_script_path(asset->path)) {
        std::string source = sha256_source(*bytes);
        // The hash covers the unpacked bytes exactly as they will be sent, so the check has to
        // come before anything changes the body.
        if (std::find(table_.script_hashes.begin(), table_.script_hashes.end(), source) == table_.script_hashes.end()) {
            log::line("[framework] refused script {}: its hash {} is not a built-in one", asset->path, source);
            return {403, "text/plain", "script refused", {}};
        }
    }
    out.body = std::move(*bytes);
    if (out.content_type == "text/html") {
        std::string nonce = make_nonce_();
        // The page and its policy must carry the same nonce, or the browser would refuse the
        // page's styles. The placeholders are filled before the policy is inserted, so the policy
        // text is not searched.
        replace_all(out.body, style_nonce_placeholder, nonce);
        out.csp = policy_(nonce);
        insert_policy_meta(out.body, out.csp);
    }
    return out;
}

}  // namespace voxtera::framework
