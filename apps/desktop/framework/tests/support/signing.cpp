/*
 * Produces Base64-wrapped public-key and signature files in the minisign layout, using libsodium,
 * and compresses data with Brotli. make_test_key comes first: it initialises libsodium and fills
 * the three arrays that the two TestKey methods read. Both methods pack a two-letter tag, the key
 * id and the raw bytes into one line, then encode the finished text a second time.
 */
#include "support/signing.hpp"

#include <brotli/encode.h>
#include <sodium.h>

#include <stdexcept>

namespace voxtera::framework::testing {

namespace {
// The encoded length counts a terminating NUL, which the resize drops: 3 bytes give a length of 5
// and a result of 4 characters.
std::string b64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}
// Prints the id as a little-endian number, last byte first: the bytes 01 00 00 00 00 00 00 00 give
// "0000000000000001".
std::string id_hex(const std::array<unsigned char, 8>& id) {
    static const char* hex = "0123456789ABCDEF";
    std::string s;
    for (int i = 7; i >= 0; --i) {
        s += hex[id[i] >> 4];
        s += hex[id[i] & 15];
    }
    return s;
}
}  // namespace

TestKey make_test_key() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    TestKey k;
    crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
    randombytes_buf(k.key_id.data(), k.key_id.size());
    return k;
}

std::string TestKey::public_file_base64() const {
    std::string raw = "Ed";
    // The packed key is 2 + 8 + 32 = 42 bytes, which Base64 turns into 56 characters without
    // padding.
    raw.append(reinterpret_cast<const char*>(key_id.data()), 8);
    raw.append(reinterpret_cast<const char*>(public_key.data()), 32);
    std::string file = "untrusted comment: minisign public key: " + id_hex(key_id) + "\n" + b64(raw) + "\n";
    return b64(file);
}

std::string TestKey::sign(std::string_view data, bool prehashed, std::string_view trusted_comment) const {
    unsigned char sig[64];
    // The prehashed form signs the 64-byte BLAKE2b digest, the other the data itself. The tag
    // chosen below must match, since it tells the verifier which one to check.
    if (prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        crypto_sign_detached(sig, nullptr, digest, sizeof digest, secret_key.data());
    } else {
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                             secret_key.data());
    }
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(key_id.data()), 8);
    line.append(reinterpret_cast<const char*>(sig), 64);
    // The second signature covers the 64 bytes of the first followed by the trusted comment, so
    // neither can be exchanged without the secret key.
    std::string global_msg(reinterpret_cast<const char*>(sig), 64);
    global_msg += trusted_comment;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                         secret_key.data());
    std::string file = "untrusted comment: signature from test key\n" + b64(line) +
                       "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
                       b64(std::string_view(reinterpret_cast<const char*>(global), 64)) + "\n";
    return b64(file);
}

std::string brotli_compress(std::string_view data) {
    size_t cap = BrotliEncoderMaxCompressedSize(data.size());
    // A bound of 0 means that the size calculation overflowed, so a capacity is chosen here
    // instead.
    if (cap == 0) cap = data.size() + 1024;
    std::string out(cap, '\0');
    // Goes in as the capacity of the buffer and comes back as the number of bytes written.
    size_t size = cap;
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

}  // namespace voxtera::framework::testing
