/*
 * Looks for a newer version in a JSON feed and replaces the installed file with a signed download.
 * HttpUpdater::check fetches the feed through http_get, and parse_update_feed turns it into an
 * UpdateInfo, or into an empty optional when nothing newer is offered. That UpdateInfo goes into
 * download_and_install, which fetches the file into memory, passes it through verify_update and
 * only then writes it over the target. The signature covers the file's bytes and a comment naming
 * version and file, and both must agree with the offer. Errors travel back as Portuguese messages.
 */
#include <framework/app_config.hpp>
#include <framework/files.hpp>
#include <framework/log.hpp>
#include <framework/updater.hpp>

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace voxtera::framework {

namespace fs = std::filesystem;

namespace {

// The buffer starts as long as the text, which is more than enough since four Base64 characters
// give three bytes, and is cut to the decoded length afterwards. Line breaks inside the text are
// skipped; as no end pointer is passed, any other stray character fails the whole decode.
std::optional<std::string> b64decode(std::string_view text) {
    std::string out(text.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\n\r",
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// Splits at line feeds and drops a carriage return before them, so "a\r\nb\n" gives "a" and "b": a
// final line feed adds no empty line.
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

// Prints the 8 bytes from last to first, as one little-endian number: 01 followed by seven zero
// bytes reads 0000000000000001.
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

// The Base64 text wraps a small text file whose second line, the key, is Base64 again, hence the
// two decodes.
expected<PublicKey, std::string> parse_public_key(std::string_view base64_file) {
    if (sodium_init() < 0) return unexpected("Não foi possível iniciar a biblioteca de assinaturas.");
    auto file = b64decode(base64_file);
    if (!file) return unexpected("A chave de verificação de atualizações não está em Base64 válido.");
    auto lines = lines_of(*file);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) {
        return unexpected("A chave de verificação de atualizações está malformada.");
    }
    auto raw = b64decode(lines[1]);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of Ed25519 key. The size must be checked
    // before the copies below, which read from offsets 2 and 10 up to the end.
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") {
        return unexpected("A chave de verificação de atualizações está malformada.");
    }
    PublicKey k;
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

namespace {

// Verifies the signature and gives its trusted comment, which it vouches for too.
expected<std::string, std::string> verified_comment(const PublicKey& key, std::string_view data,
                                                    std::string_view signature) {
    const unexpected<std::string> malformed{"A assinatura da atualização está malformada."};
    if (sodium_init() < 0) return unexpected("Não foi possível iniciar a biblioteca de assinaturas.");
    auto file = b64decode(signature);
    if (!file) return unexpected("A assinatura da atualização não está em Base64 válido.");
    auto lines = lines_of(*file);
    // The lines are a comment, the signature, the signed comment and a second signature that
    // covers the comment.
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: ")) {
        return malformed;
    }
    auto sig = b64decode(lines[1]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. The pointers taken below reach
    // into sig, so it must not change while they are in use.
    if (!sig || sig->size() != 74) return malformed;
    std::string alg = sig->substr(0, 2);
    const auto* id = reinterpret_cast<const unsigned char*>(sig->data() + 2);
    const auto* sig64 = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    // Comparing ids first lets a signature made with another key get its own message instead of a
    // plain mismatch.
    if (std::memcmp(id, key.key_id.data(), 8) != 0) {
        return unexpected("A atualização foi assinada com outra chave (id " + key_id_text(id) + ", esperado " +
                          key_id_text(key.key_id.data()) + ").");
    }
    int rc;
    // "Ed" signs the data itself, "ED" its 64-byte BLAKE2b hash. The digest length is part of the
    // scheme: a shorter one would never match.
    if (alg == "Ed") {
        rc = crypto_sign_verify_detached(sig64, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                         key.key.data());
    } else if (alg == "ED") {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        rc = crypto_sign_verify_detached(sig64, digest, sizeof digest, key.key.data());
    } else {
        return unexpected("A assinatura da atualização usa um algoritmo desconhecido (\"" + alg + "\").");
    }
    if (rc != 0) return unexpected("A assinatura da atualização não confere.");
    // The trusted comment is signed together with the signature.
    auto global = b64decode(lines[3]);
    if (!global || global->size() != 64) return malformed;
    std::string comment = lines[2].substr(std::strlen("trusted comment: "));
    // The order is fixed: the 64 raw signature bytes, then the comment without its prefix. A
    // comment copied from another signature therefore fails here.
    std::string signed_comment = sig->substr(10, 64) + comment;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0) {
        return unexpected("O comentário confiável da assinatura da atualização não confere.");
    }
    // Reached only after both signatures have passed, so callers may compare its fields with the
    // offer.
    return comment;
}

// The value of the first "<name>:<value>" field of a trusted comment.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name) {
    // Fields are separated by spaces or tabs. In "file:app version:1.2.0" the name "version" gives
    // "1.2.0", while "versions:1" would not match, as the colon must follow the name directly. The
    // result points into the comment, which must outlive it.
    size_t start = 0;
    while (start < comment.size()) {
        size_t end = comment.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = comment.size();
        std::string_view field = comment.substr(start, end - start);
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
            return field.substr(name.size() + 1);
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Gives -1 for anything but a hex digit; update_file_name tests for that before combining two
// digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

expected<void, std::string> verify_signature(const PublicKey& key, std::string_view data, std::string_view signature) {
    auto comment = verified_comment(key, data, signature);
    if (!comment) return unexpected(comment.error());
    return {};
}

// Takes the last path segment, without query or fragment, and decodes its percent escapes:
// "/dl/app%2B1.bin?x=1" gives "app+1.bin".
std::string update_file_name(std::string_view url) {
    std::string_view path = url.substr(0, url.find_first_of("?#"));
    // Scheme and host are cut off first, so that an address without a path gives an empty name and
    // not the host.
    if (auto scheme = path.find("://"); scheme != std::string_view::npos) {
        path.remove_prefix(scheme + 3);
        auto slash = path.find('/');
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    }
    std::string_view last = path.substr(path.find_last_of('/') + 1);  // npos + 1 is 0
    std::string name;
    for (size_t i = 0; i < last.size(); ++i) {
        int hi = 0, lo = 0;
        // Two hex digits must follow the percent sign: "%2B" is 2 * 16 + 11 = 43, a plus. An
        // incomplete or invalid escape is kept as it stands.
        if (last[i] == '%' && i + 2 < last.size() && (hi = hex_value(last[i + 1])) >= 0 &&
            (lo = hex_value(last[i + 2])) >= 0) {
            name += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            name += last[i];
        }
    }
    return name;
}

// A valid signature alone only shows that the key's owner once signed these bytes. Matching the
// signed version and file name with the offer also refuses an older signed file presented as the
// new version.
expected<void, std::string> verify_update(const PublicKey& key, std::string_view data, const UpdateInfo& update) {
    auto comment = verified_comment(key, data, update.signature);
    if (!comment) return unexpected(comment.error());
    auto version = comment_field(*comment, "version");
    // A missing version field is treated like one that cannot be parsed, so both end in the
    // refusal below.
    auto signed_version = version ? parse_semver(*version) : expected<SemVer, std::string>(unexpected(""));
    auto offered = parse_semver(update.version);
    if (!signed_version || !offered || !(*signed_version == *offered)) {
        return unexpected("A assinatura da atualização não é da versão " + update.version + " oferecida.");
    }
    std::string file = update_file_name(update.url);
    // Compares optionals: a missing file field is unequal to every name, even an empty one.
    if (comment_field(*comment, "file") != std::optional<std::string_view>(file)) {
        return unexpected("A assinatura da atualização não é do arquivo " + file + " oferecido.");
    }
    return {};
}

// An empty optional means that the feed is fine but offers nothing newer; a malformed feed is an
// error.
expected<std::optional<UpdateInfo>, std::string> parse_update_feed(std::string_view json, std::string_view current) {
    auto bad = [](const std::string& what) {
        return unexpected("O feed de atualizações está malformado: " + what + ".");
    };
    // With exceptions turned off, bad JSON gives a discarded value instead of throwing. The type
    // checks that follow keep the get calls from throwing as well.
    Json feed = Json::parse(json, nullptr, false);
    if (feed.is_discarded() || !feed.is_object()) return bad("não é um objeto JSON");
    if (!feed.contains("version") || !feed["version"].is_string()) return bad("falta a versão");
    std::string version = feed["version"].get<std::string>();
    auto offered = parse_semver(version);
    if (!offered) return bad("versão inválida \"" + version + "\"");
    auto mine = parse_semver(current);
    if (!mine) return unexpected("A versão deste aplicativo é inválida: \"" + std::string(current) + "\".");
    // Decided before the platforms are looked at, so a feed lacking this platform is an error only
    // when its version is newer.
    if (compare_semver(*offered, *mine) <= 0) return std::optional<UpdateInfo>{};
    if (!feed.contains("platforms") || !feed["platforms"].is_object()) return bad("faltam as plataformas");
    auto& platforms = feed["platforms"];
    std::string plat(update_platform);
    if (!platforms.contains(plat)) return unexpected("O feed de atualizações não oferece nada para " + plat + ".");
    auto& entry = platforms[plat];
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
        !entry["signature"].is_string()) {
        return bad("a entrada " + plat + " precisa de url e signature");
    }
    UpdateInfo u;
    // Rebuilt from the parsed parts: 1, 4, 0 with pre "rc.1" becomes "1.4.0-rc.1".
    u.version = offered->pre.empty()
                    ? fmt::format("{}.{}.{}", offered->major, offered->minor, offered->patch)
                    : fmt::format("{}.{}.{}-{}", offered->major, offered->minor, offered->patch, offered->pre);
    u.current_version = std::string(current);
    // Date and notes are optional; when absent or not a string they are left out without an error.
    if (feed.contains("pub_date") && feed["pub_date"].is_string()) u.date = feed["pub_date"].get<std::string>();
    if (feed.contains("notes") && feed["notes"].is_string()) u.body = feed["notes"].get<std::string>();
    u.url = entry["url"].get<std::string>();
    u.signature = entry["signature"].get<std::string>();
    return std::optional<UpdateInfo>{u};
}

namespace {

// curl hands over the body block by block. Returning less than the block's size makes it stop with
// CURLE_WRITE_ERROR, which is how a body above 1 GiB is ended.
size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* out = static_cast<std::string*>(user);
    constexpr size_t limit = 1024ul * 1024ul * 1024ul;
    if (out->size() + size * n > limit) return 0;
    out->append(data, size * n);
    return size * n;
}

bool is_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
}

// What the user is told for a transfer that failed.
std::string transfer_failure(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST: return "servidor não encontrado";
        case CURLE_COULDNT_CONNECT: return "não foi possível conectar";
        case CURLE_OPERATION_TIMEDOUT: return "tempo esgotado";
        case CURLE_UNSUPPORTED_PROTOCOL: return "endereço não permitido (somente https)";
        case CURLE_TOO_MANY_REDIRECTS: return "redirecionamentos demais";
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE: return "falha na conexão segura";
        // The collect callback causes this by refusing a block beyond its limit.
        case CURLE_WRITE_ERROR: return "resposta grande demais";
        default: return "falha de rede";
    }
}

}  // namespace

// Blocks until the whole body is in memory. Plain http is accepted here, so a caller that needs
// https must check the address itself, as download_and_install does.
expected<std::string, std::string> http_get(const std::string& url, long timeout_seconds, const std::string& ca_file) {
    // The global setup runs once per process, on the first call, and its result is kept: after a
    // failure each later call fails too.
    static const bool init = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!init) return unexpected("Não foi possível iniciar o cliente HTTP.");
    CURL* c = curl_easy_init();
    if (!c) return unexpected("Não foi possível iniciar o cliente HTTP.");
    std::string body;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A secure address never leads to a plain one.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, is_https(url) ? "https" : "http,https");
    if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    // Limits the whole transfer, body included, while the 10 seconds above cover only connecting.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_seconds);
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "voxtera-updater");
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    // The status has to be read before the cleanup frees the handle.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) {
        log::line("[framework] GET {} failed: {}", url, curl_easy_strerror(rc));
        return unexpected(url + ": " + transfer_failure(rc));
    }
    // curl counts an HTTP error page as a successful transfer, so without this test its body would
    // be returned as the answer.
    if (status >= 400) {
        log::line("[framework] GET {} answered with HTTP status {}", url, status);
        return unexpected(fmt::format("{} respondeu com o status HTTP {}", url, status));
    }
    return body;
}

HttpUpdater::HttpUpdater(UpdaterSettings settings) : s_(std::move(settings)) {}

expected<std::optional<UpdateInfo>, std::string> HttpUpdater::check() {
    auto body = http_get(s_.endpoint, s_.timeout_seconds, s_.ca_file);
    if (!body) return unexpected("Falha ao procurar atualizações: " + body.error());
    return parse_update_feed(*body, s_.current_version);
}

// The cheap refusals come first: key, address and target are checked before any download. Nothing
// is written until verify_update has accepted the bytes.
expected<void, std::string> HttpUpdater::download_and_install(const UpdateInfo& update) {
    auto key = parse_public_key(s_.pubkey);
    if (!key) return unexpected(key.error());
    // http_get keeps redirects of an https address on https, so this one test covers the whole
    // chain.
    if (!is_https(update.url)) return unexpected("O endereço da atualização precisa usar https: " + update.url);
    // Refuse early: a copy that cannot be replaced should not download anything.
    if (auto target = install_target(); !target) return unexpected(target.error());
    auto bytes = http_get(update.url, s_.timeout_seconds, s_.ca_file);
    if (!bytes) return unexpected("Falha ao baixar a atualização: " + bytes.error());
    if (auto verified = verify_update(*key, *bytes, update); !verified) return verified;
    return install(*bytes);
}

// Gives the resolved path to overwrite, or the reason why this copy cannot be updated. An empty
// install_path means there is no place to update.
expected<fs::path, std::string> HttpUpdater::install_target() const {
    const fs::path& target = s_.install_path;
    if (target.empty()) return unexpected("Esta cópia do aplicativo não tem um local de instalação para atualizar.");
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(target, ec);
    if (!s_.build_tree.empty()) {
        fs::path tree = fs::weakly_canonical(s_.build_tree, ec);
        auto rel = canonical.lexically_relative(tree);
        // A relative path that does not begin with ".." lies inside the tree: for tree /src/build,
        // /src/build/app gives "app" and is refused, while /opt/app gives "../../opt/app" and goes
        // on.
        if (!rel.empty() && *rel.begin() != "..") {
            return unexpected("Esta cópia do aplicativo roda da pasta de compilação e não pode se atualizar.");
        }
    }
    fs::path dir = canonical.parent_path();
    // The folder must be writable, and so must the file if it exists; a file not there yet needs
    // only the folder.
    if (::access(dir.c_str(), W_OK) != 0 || (fs::exists(canonical) && ::access(canonical.c_str(), W_OK) != 0)) {
        return unexpected("Não foi possível substituir " + canonical.string() + ": " + std::strerror(errno));
    }
    return canonical;
}

expected<void, std::string> HttpUpdater::install(std::string_view bytes) const {
    // Asked again, since permissions or the path may have changed during the download.
    auto target = install_target();
    if (!target) return unexpected(target.error());
    if (bytes.empty()) return unexpected(std::string("A atualização baixada está vazia."));
    // Mode 0755 makes the new file executable, so that it can be started like the old one.
    if (auto written = write_file_atomically(*target, bytes, 0755); !written) return written;
    log::line("[framework] installed update over {}", target->string());
    return {};
}

}  // namespace voxtera::framework
