// Asset table, path rules and the asset server with its policy and script checks.
#include <framework/app_config.hpp>
#include <framework/assets.hpp>

#include <voxtera_framework_test_pages/assets.hpp>
#include <voxtera_pages/assets.hpp>

#include "support/signing.hpp"

#include <gtest/gtest.h>

namespace fw = voxtera::framework;
using fw::testing::brotli_compress;

namespace {

// Builds a table the way the server expects it: assets hold compressed bytes, in the order given,
// and script hashes are taken from the plain bytes. Tests rely on that order when they change an
// asset by its index.
fw::AssetTable table_of(std::vector<std::pair<std::string, std::string>> files) {
    fw::AssetTable t;
    for (auto& [path, bytes] : files) {
        t.assets.push_back({path, brotli_compress(bytes)});
        if (fw::is_script_path(path)) t.script_hashes.push_back(fw::sha256_source(bytes));
    }
    return t;
}

}  // namespace

TEST(AssetPaths, FollowTheRules) {
    auto t = table_of({{"/index.html", "main"},
                       {"/indicator.html", "ind"},
                       {"/about.html", "about"},
                       {"/docs/index.html", "docs"},
                       {"/assets/a b.js", "x"},
                       {"/dictate-hero.png", "jpeg"}});
    // An exact path wins, then the path with ".html" added, then an index.html below it. Before
    // that the query and fragment are cut off, a trailing slash is dropped and percent escapes are
    // decoded, so "/about?x=1#top" ends at "/about.html". Whatever still finds nothing, including
    // a broken escape or an encoded NUL, gets the main page with fell_back set, which is how a
    // missing page differs from a request for "/".
    struct Case {
        std::string request, expect;
        bool fell_back;
    } cases[] = {
        {"", "/index.html", false},
        {"/", "/index.html", false},
        {"/index.html", "/index.html", false},
        {"/indicator.html", "/indicator.html", false},
        {"/indicator.html/", "/indicator.html", false},
        {"/about", "/about.html", false},
        {"/about/", "/about.html", false},
        {"/docs", "/docs/index.html", false},
        {"/docs/", "/docs/index.html", false},
        {"/assets/a%20b.js", "/assets/a b.js", false},
        {"/%69ndicator.html", "/indicator.html", false},
        {"/settings", "/index.html", true},
        {"/nothing/here.js", "/index.html", true},
        {"/bad%zzescape", "/index.html", true},
        {"/nul%00.html", "/index.html", true},
        {"/about?x=1#top", "/about.html", false},
        {"/dictate-hero.png", "/dictate-hero.png", false},
    };
    for (const auto& c : cases) {
        auto r = fw::resolve_asset_path(t, c.request);
        EXPECT_EQ(r.path, c.expect) << c.request;
        EXPECT_EQ(r.fell_back, c.fell_back) << c.request;
    }
}

TEST(AssetPaths, ContentTypesByExtension) {
    EXPECT_EQ(fw::content_type_for("/index.html"), "text/html");
    EXPECT_EQ(fw::content_type_for("/assets/x-1a2b.js"), "text/javascript");
    EXPECT_EQ(fw::content_type_for("/assets/x.css"), "text/css");
    EXPECT_EQ(fw::content_type_for("/assets/f.woff2"), "font/woff2");
    EXPECT_EQ(fw::content_type_for("/logo.svg"), "image/svg+xml");
    EXPECT_EQ(fw::content_type_for("/dictate-hero.png"), "image/png");
    // A path without an extension gets the generic binary type.
    EXPECT_EQ(fw::content_type_for("/blob"), "application/octet-stream");
}

TEST(Brotli, RoundTripAndDamage) {
    std::string data(200000, 'a');
    // Breaks up the single long run of one letter with other byte values, including zero and
    // values above 127, so the data is not plain text.
    for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>(i % 251);
    auto packed = brotli_compress(data);
    auto back = fw::brotli_decompress(packed);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, data);
    // A stream cut in half has to fail as a whole and must not return the part that could be
    // unpacked.
    EXPECT_FALSE(fw::brotli_decompress(packed.substr(0, packed.size() / 2)).has_value());
    EXPECT_FALSE(fw::brotli_decompress("not brotli at all").has_value());
}

TEST(Sha256Source, IsTheQuotedBase64Digest) {
    EXPECT_EQ(fw::sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    // A digest of 32 bytes takes 44 base64 characters; "sha256-" adds 7 and the two quotes 2,
    // which makes 53 for any input.
    EXPECT_EQ(fw::sha256_source("abc").size(), 53u);
}

class AssetServerTest : public ::testing::Test {
protected:
    // Has to stay above the server, which is built from it. The server sees later changes to this
    // table, and tests use that to swap an asset's bytes: index 1 is the script and index 2 the
    // style sheet.
    fw::AssetTable table = table_of({
        {"/index.html",
         "<html><head><style nonce=\"__VOXTERA_STYLE_NONCE__\">a{}</style>"
         "<style nonce=\"__VOXTERA_STYLE_NONCE__\">b{}</style></head></html>"},
        {"/assets/app.js", "console.log(1)"},
        {"/assets/s.css", "body{}"},
    });
    int nonces = 0;
    // The policy text and the nonces come from these two callbacks, so each response can be
    // foretold: the first page gets "N1" and the next "N2".
    fw::AssetServer server{table, [](std::string_view nonce) { return "policy " + std::string(nonce); },
                           [this] { return "N" + std::to_string(++nonces); }};
};

TEST_F(AssetServerTest, HtmlGetsAFreshNonceAndThePolicy) {
    auto first = server.serve("/index.html");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.content_type, "text/html");
    EXPECT_EQ(first.csp, "policy N1");
    EXPECT_EQ(first.body.find("__VOXTERA_STYLE_NONCE__"), std::string::npos);
    // Both style tags get the same nonce, and it matches the one in the policy. A placeholder left
    // in either tag would keep that style from being allowed by its nonce.
    EXPECT_NE(first.body.find("<style nonce=\"N1\">a{}</style><style nonce=\"N1\">b{}"), std::string::npos);
    EXPECT_NE(first.body.find("http-equiv=\"Content-Security-Policy\" content=\"policy N1\""), std::string::npos);
    auto second = server.serve("/");
    // A new request means a new nonce, even though "/" leads to the same page as before.
    EXPECT_EQ(second.csp, "policy N2");
}

TEST_F(AssetServerTest, ScriptsAreServedOnlyWhenTheirHashIsBuiltIn) {
    auto ok = server.serve("/assets/app.js");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "console.log(1)");
    // Only pages carry a policy; a script response leaves it empty.
    EXPECT_TRUE(ok.csp.empty());

    // One byte changed after the hashes were computed.
    table.assets[1].compressed = brotli_compress("console.log(2)");
    // The list still holds the hash of "console.log(1)". The asset unpacks without trouble, but
    // its hash is not in the list, so the answer is 403 and not 500.
    EXPECT_EQ(server.serve("/assets/app.js").status, 403);
    // Non-script assets carry no hash.
    EXPECT_EQ(server.serve("/assets/s.css").status, 200);
}

TEST_F(AssetServerTest, DamagedAssetIsAnError) {
    // A style sheet has no hash to fail, so the 500 comes from the unpacking alone.
    table.assets[2].compressed = "garbage";
    EXPECT_EQ(server.serve("/assets/s.css").status, 500);
}

TEST_F(AssetServerTest, RandomNoncesDiffer) {
    // With the third argument left out the server makes its own nonces. The policy callback hands
    // the nonce straight back, so csp is the nonce itself.
    fw::AssetServer real(table, [](std::string_view n) { return std::string(n); });
    auto a = real.serve("/index.html").csp, b = real.serve("/index.html").csp;
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 24u);
}

TEST(AssetPipeline, GeneratedTableMatchesTheFolder) {
    const auto& t = voxtera::framework::testing::test_pages();
    std::vector<std::string> paths;
    for (const auto& a : t.assets) paths.push_back(a.path);
    // The comparison covers order too: the generated table is sorted by path, and a page added to
    // the folder has to be added here.
    EXPECT_EQ(paths, (std::vector<std::string>{"/assets/app.js", "/assets/pill.js", "/assets/probe.js", "/index.html",
                                               "/indicator.html", "/inline.html", "/pill.html", "/sub/index.html"}));
    ASSERT_EQ(t.script_hashes.size(), 3u);
    for (const auto& a : t.assets) {
        auto bytes = fw::brotli_decompress(a.compressed);
        ASSERT_TRUE(bytes.has_value()) << a.path;
        if (fw::is_script_path(a.path)) {
            // The hash is computed from the unpacked bytes, since those are what a page receives.
            EXPECT_NE(std::find(t.script_hashes.begin(), t.script_hashes.end(), fw::sha256_source(*bytes)),
                      t.script_hashes.end());
        }
    }
}

TEST(AssetPipeline, BuiltInPagesHaveBothPages) {
    const auto& t = voxtera::pages::builtin_assets();
    EXPECT_NE(t.find("/index.html"), nullptr);
    EXPECT_NE(t.find("/indicator.html"), nullptr);
    size_t scripts = 0;
    // Each script adds one, so the table needs exactly one hash entry per script asset.
    for (const auto& a : t.assets) scripts += fw::is_script_path(a.path);
    EXPECT_EQ(t.script_hashes.size(), scripts);
}

TEST(AssetServer, PolicyMetaGoesIntoTheHeadOnly) {
    // The header element comes first on purpose: a search for "<head" alone would stop there. The
    // real tag also has an attribute, so the meta has to go after its closing bracket, ahead of
    // whatever else the head holds.
    auto t =
        table_of({{"/index.html", "<!doctype html><html><header></header><head lang=\"x\"><title>t</title></head>"},
                  {"/bare.html", "<!doctype html><p>no head</p>"}});
    fw::AssetServer server(t, [](std::string_view) { return std::string("P"); });
    EXPECT_EQ(server.serve("/index.html").body,
              "<!doctype html><html><header></header><head lang=\"x\"><meta http-equiv=\"Content-Security-Policy\" "
              "content=\"P\"><title>t</title></head>");
    auto bare = server.serve("/bare.html");
    // With no head there is nowhere to put the meta, so the body stays as it is and the policy
    // travels only in csp.
    EXPECT_EQ(bare.body, "<!doctype html><p>no head</p>");
    EXPECT_EQ(bare.csp, "P");
}
