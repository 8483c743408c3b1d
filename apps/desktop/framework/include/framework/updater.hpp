// The updater: the feed, Ed25519 signature verification and installation.
#pragma once

#include <framework/platform.hpp>

#include <array>
#include <filesystem>

namespace voxtera::framework {

// A verification key: the Base64 text of the two-line public-key file (comment line, then the
// Base64 of "Ed" + 8-byte key id + 32-byte Ed25519 public key).
struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};
expected<PublicKey, std::string> parse_public_key(std::string_view base64_file);

// Verifies `signature` (the Base64 text of a signature file: comment, signature line, trusted
// comment, global signature) over `data`. Both signature forms are accepted: "Ed" (over the
// data) and "ED" (over its BLAKE2b-512 digest). The key id must be the key's.
expected<void, std::string> verify_signature(const PublicKey& key, std::string_view data, std::string_view signature);

// Verifies a downloaded update: its signature over `data`, and that the signed trusted comment
// names the release the feed offers, so that an older signed artifact cannot pass for a newer
// one. The comment holds fields separated by tabs or spaces, among them "version:<version>"
// (compared as a semantic version) and "file:<name>", the last path segment of the update's
// address, e.g. "timestamp:1767225600\tfile:voxtera-0.2.33-linux-x86_64\tversion:0.2.33".
expected<void, std::string> verify_update(const PublicKey& key, std::string_view data, const UpdateInfo& update);

// The file name an update's address names: its last path segment, percent-decoded.
std::string update_file_name(std::string_view url);

// The feed entry used on this platform.
inline constexpr std::string_view update_platform = "linux-x86_64";

// Parses a feed ("latest.json") and gives the offered update when it is newer than `current`.
expected<std::optional<UpdateInfo>, std::string> parse_update_feed(std::string_view json, std::string_view current);

struct UpdaterSettings {
    std::string endpoint;  // the feed address
    std::string pubkey;    // the verification key (Base64 text)
    std::string current_version;
    std::filesystem::path install_path;  // the installed executable the update replaces
    std::filesystem::path build_tree;    // a copy under this folder refuses to update itself
    long timeout_seconds = 60;
    std::string ca_file;  // certificates to trust instead of the system's (tests)
};

class HttpUpdater : public Updater {
public:
    explicit HttpUpdater(UpdaterSettings settings);
    expected<std::optional<UpdateInfo>, std::string> check() override;
    expected<void, std::string> download_and_install(const UpdateInfo& update) override;

    // Replaces the installed executable atomically with `bytes`.
    expected<void, std::string> install(std::string_view bytes) const;

private:
    // The installed executable this copy may replace, or why it may not.
    expected<std::filesystem::path, std::string> install_target() const;

    UpdaterSettings s_;
};

// An HTTP GET with the given overall time limit; the body, or an error text. Redirects are
// followed, but never from https to plain http. `ca_file`, when given, replaces the system's
// certificates.
expected<std::string, std::string> http_get(const std::string& url, long timeout_seconds,
                                            const std::string& ca_file = {});

}  // namespace voxtera::framework
