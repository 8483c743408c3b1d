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
Result<PublicKey> parse_public_key(std::string_view base64_file);

// Verifies `signature` (the Base64 text of a signature file: comment, signature line, trusted
// comment, global signature) over `data`. Both signature forms are accepted: "Ed" (over the
// data) and "ED" (over its BLAKE2b-512 digest). The key id must be the key's.
Status verify_signature(const PublicKey& key, std::string_view data, std::string_view signature);

// The feed entry used on this platform.
inline constexpr std::string_view update_platform = "linux-x86_64";

// Parses a feed ("latest.json") and gives the offered update when it is newer than `current`.
Result<std::optional<UpdateInfo>> parse_update_feed(std::string_view json, std::string_view current);

struct UpdaterSettings {
    std::string endpoint;          // the feed address
    std::string pubkey;            // the verification key (Base64 text)
    std::string current_version;
    std::filesystem::path install_path;   // the installed executable the update replaces
    std::filesystem::path build_tree;     // a copy under this folder refuses to update itself
    long timeout_seconds = 60;
};

class HttpUpdater : public Updater {
public:
    explicit HttpUpdater(UpdaterSettings settings);
    Result<std::optional<UpdateInfo>> check() override;
    Status download_and_install(const UpdateInfo& update) override;

    // Replaces the installed executable atomically with `bytes`.
    Status install(std::string_view bytes) const;

private:
    UpdaterSettings s_;
};

// An HTTP GET with the given overall time limit; the body, or an error text.
Result<std::string> http_get(const std::string& url, long timeout_seconds);

}  // namespace voxtera::framework
