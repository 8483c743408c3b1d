// The host of an address as both the endpoint rule and the link rule read it, and the
// domain-with-subdomains comparison they share.
#include "voxtera/config.hpp"
#include "voxtera/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace voxtera::config;

namespace {

struct HostCase {
    std::string address;
    std::optional<std::string> host;
};

class UrlHost : public testing::TestWithParam<HostCase> {};

TEST_P(UrlHost, Parses) { EXPECT_EQ(parse_url_host(GetParam().address), GetParam().host) << GetParam().address; }

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlHost,
    testing::Values(
        HostCase{"https://example.com", "example.com"}, HostCase{"https://Example.COM/Path", "example.com"},
        HostCase{"HTTP://LOCALHOST:8080", "localhost"}, HostCase{"https://user:pw@host.example:8443/x", "host.example"},
        HostCase{"https://a@b@c.example", "c.example"}, HostCase{"https://host.example?q=@evil", "host.example"},
        HostCase{"https://host.example#@evil", "host.example"}, HostCase{"https://host.example\\@evil", "host.example"},
        HostCase{"https://evil/@host.example", "evil"}, HostCase{"ftp://files.example", "files.example"},
        HostCase{"x://a://b", "a"}, HostCase{"https://ÁRVORE.example", "Árvore.example"},
        HostCase{"https://", std::nullopt}, HostCase{"https://:443", std::nullopt},
        HostCase{"https://user@/x", std::nullopt}, HostCase{"example.com", std::nullopt},
        HostCase{"mailto:a@example.com", std::nullopt}, HostCase{"", std::nullopt}));

TEST(UrlHostUnambiguous, EveryReaderFindsTheSameHost) {
    struct Case {
        std::string address;
        bool unambiguous;
    };
    const std::vector<Case> cases = {
        {"https://host.example", true},
        {"https://Host.Example:8443/a\\b?c\\d#e\\f", true},
        {"https://user:pw@host.example/x", true},
        {"http://localhost:5173/pair?code=1", true},
        {"http://127.0.0.1:8787", true},
        {"https://host.example/a b", true},
        {"https://host.example?q=@evil.example", true},
        {"https://host.example\\@evil.example/", false},
        {"https://host.example\\evil.example", false},
        {"https://host.example:443\\@evil.example", false},
        {"https://a\\b@host.example", false},
        {"https://evil.example%2F.host.example", false},
        {"https://%68ost.example", false},
        {"https://a@b@host.example", false},
        {"https://evil.example @host.example", false},
        {"https://", false},
        {"host.example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(url_host_unambiguous(c.address), c.unambiguous) << c.address;
}

TEST(HostInDomain, EqualOrASubdomain) {
    EXPECT_TRUE(host_in_domain("example.com", "example.com"));
    EXPECT_TRUE(host_in_domain("a.b.example.com", "Example.com"));
    EXPECT_FALSE(host_in_domain("badexample.com", "example.com"));
    EXPECT_FALSE(host_in_domain("example.com.evil", "example.com"));
    EXPECT_FALSE(host_in_domain("com", "example.com"));
    EXPECT_FALSE(host_in_domain("example.com", ""));
    EXPECT_FALSE(host_in_domain("", ""));
}

TEST(ControlCharacters, C0DelAndC1) {
    for (const std::string& s : {std::string("a\0b", 3), std::string("a\tb"), std::string("\x1f"), std::string("\x7f"),
                                 std::string("a\u0080"), std::string("\u009f")}) {
        EXPECT_TRUE(voxtera::text::has_control_character(s)) << s;
    }
    for (const std::string& s : {std::string("plain text"), std::string("\u00a0é€"), std::string("")}) {
        EXPECT_FALSE(voxtera::text::has_control_character(s)) << s;
    }
}

}  // namespace
