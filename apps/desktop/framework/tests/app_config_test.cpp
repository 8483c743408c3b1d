// Packaged configuration: versions, the policy, the context and the grant.
#include <framework/app_config.hpp>

#include <voxtera_pages/assets.hpp>

#include <gtest/gtest.h>

namespace fw = voxtera::framework;

TEST(SemVer, ParsesAndOrders) {
    // The optional is asserted before the three parts are read through it.
    auto v = fw::parse_semver("0.2.32");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->major, 0u);
    EXPECT_EQ(v->minor, 2u);
    EXPECT_EQ(v->patch, 32u);
    // Exactly three dot-separated numbers are required, so two or four parts fail. A leading zero,
    // a sign, an empty suffix after "-" or "+" and a leading blank are refused as well.
    for (const char* bad : {"", "0.2", "0.2.32.1", "a.b.c", "01.2.3", "0.2.-1", "0.2.3-", "0.2.3+", "1..2", " 0.2.3"}) {
        EXPECT_FALSE(fw::parse_semver(bad).has_value()) << bad;
    }
    // Numbers compare as numbers: 0.10.0 is above 0.9.9, and pre-release 2 is below 10. A
    // pre-release sorts below its release, a longer one above its own prefix, and a numeric
    // identifier below a word. Build metadata does not count, and a leading "v" is accepted.
    struct Case {
        const char *a, *b;
        int expect;
    } cases[] = {
        {"0.2.32", "0.2.33", -1},
        {"0.2.32", "0.2.32", 0},
        {"0.10.0", "0.9.9", 1},
        {"1.0.0-rc.1", "1.0.0", -1},
        {"1.0.0-alpha", "1.0.0-beta", -1},
        {"1.0.0-2", "1.0.0-10", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha", 1},
        {"v0.3.0", "0.2.32", 1},
        {"0.2.32+build.5", "0.2.32", 0},
        {"1.0.0-1", "1.0.0-a", -1},
    };
    for (const auto& c : cases) {
        // Every row has to parse, since both results are dereferenced unchecked. The comparison
        // has to return exactly -1, 0 or 1.
        EXPECT_EQ(fw::compare_semver(*fw::parse_semver(c.a), *fw::parse_semver(c.b)), c.expect) << c.a << " " << c.b;
    }
}

TEST(Policy, DirectivesInOrder) {
    fw::PolicyHosts hosts{"https://api.example", "https://worker.example", "https://example",
                          "https://updates.example"};
    // Script hashes go in with their quotes already on, while the nonce goes in bare and gets its
    // quotes and "nonce-" prefix from the policy.
    std::string csp = fw::content_security_policy(hosts, {"'sha256-A='", "'sha256-B='"}, "NONCE");
    EXPECT_EQ(csp,
              "default-src 'self'; "
              "connect-src 'self' https://api.example https://worker.example https://example https://updates.example "
              "ipc: http://ipc.localhost; "
              "img-src 'self' data: asset: http://asset.localhost; "
              "style-src 'self' 'unsafe-inline' 'nonce-NONCE'; "
              "font-src 'self' data:; "
              "script-src 'self' 'sha256-A=' 'sha256-B='");
    // An empty nonce drops the whole source instead of leaving a bare 'nonce-' behind.
    EXPECT_EQ(fw::content_security_policy(hosts, {}, "").find("nonce"), std::string::npos);
}

TEST(AppContext, CarriesTheBuildsValues) {
    const auto& assets = voxtera::pages::builtin_assets();
    auto built = fw::make_app_context(fw::build_settings(), assets);
    ASSERT_TRUE(built.has_value()) << built.error();
    const fw::AppContext& ctx = *built;
    EXPECT_EQ(ctx.product_name, "Voxtera");
    EXPECT_EQ(ctx.version, "0.2.32");
    EXPECT_EQ(ctx.identifier, "com.quorvandel.voxtera");
    EXPECT_EQ(ctx.package_name, "voxtera-desktop");
    EXPECT_EQ(ctx.description, "Voxtera desktop shell");
    EXPECT_EQ(ctx.windows_install_mode, "passive");
    // Asserted, because element 0 is read next.
    ASSERT_EQ(ctx.update_endpoints.size(), 1u);
    EXPECT_EQ(ctx.update_endpoints[0], ctx.hosts.update_origin + "/latest.json");
    EXPECT_EQ(ctx.update_pubkey.size(), 152u);
    EXPECT_EQ(ctx.bundle_icons.size(), 6u);
    EXPECT_EQ(ctx.bundle_icons.back(), "../../../assets/voxtera.icon");
    EXPECT_EQ(ctx.script_hashes, assets.script_hashes);
    EXPECT_TRUE(ctx.index_inline_hashes.empty());
    EXPECT_TRUE(ctx.indicator_inline_hashes.empty());
    // The update endpoint is made by appending "/latest.json" to an origin, so a trailing slash
    // here would double up.
    for (const auto* origin :
         {&ctx.hosts.api_origin, &ctx.hosts.worker_origin, &ctx.hosts.website_origin, &ctx.hosts.update_origin}) {
        EXPECT_TRUE(origin->starts_with("https://")) << *origin;
        EXPECT_FALSE(origin->ends_with("/")) << *origin;
    }
}

TEST(AppContext, RefusesAnInvalidVersionOrDevelopmentAddress) {
    fw::AssetTable none;
    auto s = fw::build_settings();
    s.version = "0.2";
    auto r = fw::make_app_context(s, none);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "invalid semantic version: \"0.2\"");
    // Fresh settings, so that the refusal below comes from the address and not from the version
    // left over from above.
    s = fw::build_settings();
    s.dev_url = "localhost:5173";
    EXPECT_FALSE(fw::make_app_context(s, none).has_value());
}

TEST(Grant, HoldsTheHundredAndTenOperations) {
    const auto& ops = fw::granted_operations();
    EXPECT_EQ(ops.size(), 110u);
    for (const char* used :
         {"framework:event.listen", "framework:event.unlisten", "framework:window.show", "framework:window.close",
          "framework:window.minimize", "framework:window.toggle_maximize", "framework:window.is_maximized",
          "framework:window.start_dragging", "framework:updater.check", "framework:updater.download_and_install",
          "framework:process.restart"}) {
        // The count is 0 or 1 here and serves as a boolean.
        EXPECT_TRUE(ops.count(used)) << used;
    }
    EXPECT_FALSE(ops.count("framework:window.set_size"));
}
