#include <framework/app_config.hpp>
#include <framework/log.hpp>
#include <framework/updater.hpp>

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace voxtera::framework {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> b64decode(std::string_view text) {
    std::string out(text.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          "\n\r", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::string key_id_text(const unsigned char* id) {
    static const char* hex = "0123456789ABCDEF";
    std::string s;
    for (int i = 7; i >= 0; --i) {
        s += hex[id[i] >> 4];
        s += hex[id[i] & 15];
    }
    return s;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view base64_file) {
    if (sodium_init() < 0) return Error{"cannot initialise the signature library"};
    auto file = b64decode(base64_file);
    if (!file) return Error{"the update verification key is not valid Base64"};
    auto lines = lines_of(*file);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) {
        return Error{"the update verification key is malformed"};
    }
    auto raw = b64decode(lines[1]);
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") {
        return Error{"the update verification key is malformed"};
    }
    PublicKey k;
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

Status verify_signature(const PublicKey& key, std::string_view data, std::string_view signature) {
    if (sodium_init() < 0) return std::string("cannot initialise the signature library");
    auto file = b64decode(signature);
    if (!file) return std::string("the update signature is not valid Base64");
    auto lines = lines_of(*file);
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
        !lines[2].starts_with("trusted comment: ")) {
        return std::string("the update signature is malformed");
    }
    auto sig = b64decode(lines[1]);
    if (!sig || sig->size() != 74) return std::string("the update signature is malformed");
    std::string alg = sig->substr(0, 2);
    const auto* id = reinterpret_cast<const unsigned char*>(sig->data() + 2);
    const auto* sig64 = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    if (std::memcmp(id, key.key_id.data(), 8) != 0) {
        return "the update was signed with another key (key id " + key_id_text(id) + ", expected " +
               key_id_text(key.key_id.data()) + ")";
    }
    int rc;
    if (alg == "Ed") {
        rc = crypto_sign_verify_detached(sig64, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                         key.key.data());
    } else if (alg == "ED") {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        rc = crypto_sign_verify_detached(sig64, digest, sizeof digest, key.key.data());
    } else {
        return "the update signature uses an unknown algorithm \"" + alg + "\"";
    }
    if (rc != 0) return std::string("the update signature does not verify");
    // The trusted comment is signed together with the signature.
    auto global = b64decode(lines[3]);
    if (!global || global->size() != 64) return std::string("the update signature is malformed");
    std::string signed_comment = sig->substr(10, 64) + lines[2].substr(std::strlen("trusted comment: "));
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0) {
        return std::string("the update signature's trusted comment does not verify");
    }
    return ok_status;
}

Result<std::optional<UpdateInfo>> parse_update_feed(std::string_view json, std::string_view current) {
    auto bad = [](const std::string& what) { return Error{"the update feed is malformed: " + what}; };
    Json feed = Json::parse(json, nullptr, false);
    if (feed.is_discarded() || !feed.is_object()) return bad("not a JSON object");
    if (!feed.contains("version") || !feed["version"].is_string()) return bad("no version");
    std::string version = feed["version"].get<std::string>();
    auto offered = parse_semver(version);
    if (!offered) return bad(offered.error());
    auto mine = parse_semver(current);
    if (!mine) return Error{mine.error()};
    if (compare_semver(*offered, *mine) <= 0) return std::optional<UpdateInfo>{};
    if (!feed.contains("platforms") || !feed["platforms"].is_object()) return bad("no platforms");
    auto& platforms = feed["platforms"];
    std::string plat(update_platform);
    if (!platforms.contains(plat)) return Error{"the update feed offers nothing for " + plat};
    auto& entry = platforms[plat];
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() ||
        !entry.contains("signature") || !entry["signature"].is_string()) {
        return bad("the " + plat + " entry needs a url and a signature");
    }
    UpdateInfo u;
    u.version = offered->pre.empty() ? fmt::format("{}.{}.{}", offered->major, offered->minor, offered->patch)
                                     : fmt::format("{}.{}.{}-{}", offered->major, offered->minor,
                                                   offered->patch, offered->pre);
    u.current_version = std::string(current);
    if (feed.contains("pub_date") && feed["pub_date"].is_string()) u.date = feed["pub_date"].get<std::string>();
    if (feed.contains("notes") && feed["notes"].is_string()) u.body = feed["notes"].get<std::string>();
    u.url = entry["url"].get<std::string>();
    u.signature = entry["signature"].get<std::string>();
    return std::optional<UpdateInfo>{u};
}

namespace {
size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* out = static_cast<std::string*>(user);
    constexpr size_t limit = 1024ul * 1024ul * 1024ul;
    if (out->size() + size * n > limit) return 0;
    out->append(data, size * n);
    return size * n;
}
}  // namespace

Result<std::string> http_get(const std::string& url, long timeout_seconds) {
    static const bool init = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!init) return Error{"cannot initialise the HTTP client"};
    CURL* c = curl_easy_init();
    if (!c) return Error{"cannot initialise the HTTP client"};
    std::string body;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_seconds);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "voxtera-updater");
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) return Error{std::string("cannot reach ") + url + ": " + curl_easy_strerror(rc)};
    if (status >= 400) return Error{fmt::format("{} answered with HTTP status {}", url, status)};
    return body;
}

HttpUpdater::HttpUpdater(UpdaterSettings settings) : s_(std::move(settings)) {}

Result<std::optional<UpdateInfo>> HttpUpdater::check() {
    auto body = http_get(s_.endpoint, s_.timeout_seconds);
    if (!body) return Error{"update check failed: " + body.error()};
    return parse_update_feed(*body, s_.current_version);
}

Status HttpUpdater::download_and_install(const UpdateInfo& update) {
    auto key = parse_public_key(s_.pubkey);
    if (!key) return key.error();
    // Refuse early: a copy that cannot be replaced should not download anything.
    if (auto err = install({})) {
        if (*err != "nothing to install") return err;
    }
    auto bytes = http_get(update.url, s_.timeout_seconds);
    if (!bytes) return "update download failed: " + bytes.error();
    if (auto err = verify_signature(*key, *bytes, update.signature)) return err;
    return install(*bytes);
}

Status HttpUpdater::install(std::string_view bytes) const {
    const fs::path& target = s_.install_path;
    if (target.empty()) return std::string("this copy of the application has no installed location to update");
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(target, ec);
    if (!s_.build_tree.empty()) {
        fs::path tree = fs::weakly_canonical(s_.build_tree, ec);
        auto rel = canonical.lexically_relative(tree);
        if (!rel.empty() && *rel.begin() != "..") {
            return std::string("this copy of the application runs from its build folder and cannot update itself");
        }
    }
    fs::path dir = canonical.parent_path();
    if (::access(dir.c_str(), W_OK) != 0 || (fs::exists(canonical) && ::access(canonical.c_str(), W_OK) != 0)) {
        return "cannot replace " + canonical.string() + ": " + std::strerror(errno);
    }
    if (bytes.empty()) return std::string("nothing to install");
    std::string tmp = (dir / (".voxtera-update-XXXXXX")).string();
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return "cannot replace " + canonical.string() + ": " + std::strerror(errno);
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return "cannot replace " + canonical.string() + ": " + std::strerror(e);
        }
        off += static_cast<size_t>(n);
    }
    if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return "cannot replace " + canonical.string() + ": " + std::strerror(e);
    }
    if (::rename(tmp.c_str(), canonical.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return "cannot replace " + canonical.string() + ": " + std::strerror(e);
    }
    log::line("[framework] installed update over {}", canonical.string());
    return ok_status;
}

}  // namespace voxtera::framework
