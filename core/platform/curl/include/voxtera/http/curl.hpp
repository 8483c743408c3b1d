#pragma once
// The HTTP client over libcurl: the `http::Client` of the running program.

#include "voxtera/http.hpp"

#include <memory>

namespace voxtera::http {

class CurlClient final : public Client {
public:
    explicit CurlClient(ClientOptions options = {});
    ~CurlClient() override;
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    using Client::send;
    expected<Response, Error> send(const Request& request, const BodySink& sink) const override;
    const ClientOptions& options() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Makes CurlClients.
ClientFactory curl_clients();

}  // namespace voxtera::http
