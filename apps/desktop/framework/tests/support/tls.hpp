#pragma once
// A self-signed certificate for 127.0.0.1, for HTTPS test servers on the loopback address.

#include <filesystem>
#include <memory>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace voxtera::framework::testing {

struct LoopbackCertificate {
    std::shared_ptr<X509> certificate;
    std::shared_ptr<EVP_PKEY> key;
    // The certificate as a PEM file, for clients to trust.
    std::filesystem::path pem_file;
};

// Makes a fresh key and certificate (valid for the IP address 127.0.0.1 and "localhost") and
// writes the certificate to `pem_file`.
LoopbackCertificate make_loopback_certificate(const std::filesystem::path& pem_file);

}  // namespace voxtera::framework::testing
