#pragma once
// Test keys and signatures of the update signature scheme, and Brotli compression.

#include <array>
#include <string>
#include <string_view>

namespace voxtera::framework::testing {

struct TestKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> public_key{};
    std::array<unsigned char, 64> secret_key{};
    // Base64 text of the two-line public-key file (what the updater is given).
    std::string public_file_base64() const;
    // Base64 text of a signature file over `data`; `prehashed` gives the "ED" form.
    std::string sign(std::string_view data, bool prehashed = false,
                     std::string_view trusted_comment = "timestamp:1700000000") const;
};

TestKey make_test_key();

std::string brotli_compress(std::string_view data);

}  // namespace voxtera::framework::testing
