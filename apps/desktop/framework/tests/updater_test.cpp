// The updater: keys, both signature forms, the feed, installation, and a whole update against
// a local HTTP server with a test key.
#include <framework/app_config.hpp>
#include <framework/updater.hpp>

#include "support/signing.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sodium.h>
#include <sys/stat.h>

#include <thread>

namespace fw = voxtera::framework;
using fw::Json;
using fw::testing::TempDir;

namespace {
const fw::testing::TestKey& key() {
    static const auto k = fw::testing::make_test_key();
    return k;
}
}  // namespace

TEST(UpdateKey, ParsesThePublicKeyFile) {
    std::string text = key().public_file_base64();
    EXPECT_EQ(text.size(), 152u);
    auto k = fw::parse_public_key(text);
    ASSERT_TRUE(k.ok()) << k.error();
    EXPECT_EQ(k->key_id, key().key_id);
    EXPECT_EQ(k->key, key().public_key);
    EXPECT_FALSE(fw::parse_public_key("not base64!").ok());
    EXPECT_FALSE(fw::parse_public_key("aGVsbG8K").ok());  // "hello\n"
}

TEST(UpdateKey, TheBuildsKeyParses) {
    auto k = fw::parse_public_key(fw::build_settings().update_pubkey);
    ASSERT_TRUE(k.ok()) << k.error();
}

TEST(UpdateSignature, BothFormsVerifyAndTamperingIsRefused) {
    auto k = *fw::parse_public_key(key().public_file_base64());
    std::string data = "the new application\x01\x02";
    EXPECT_FALSE(fw::verify_signature(k, data, key().sign(data, false)).has_value());
    EXPECT_FALSE(fw::verify_signature(k, data, key().sign(data, true)).has_value());

    std::string tampered = data;
    tampered[0] = 'T';
    EXPECT_EQ(fw::verify_signature(k, tampered, key().sign(data, false)),
              std::optional<std::string>("the update signature does not verify"));
    EXPECT_EQ(fw::verify_signature(k, tampered, key().sign(data, true)),
              std::optional<std::string>("the update signature does not verify"));

    auto other = fw::testing::make_test_key();
    auto err = fw::verify_signature(k, data, other.sign(data));
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->starts_with("the update was signed with another key (key id ")) << *err;

    // Same key id, another secret: the id matches but the signature does not.
    auto impostor = fw::testing::make_test_key();
    impostor.key_id = key().key_id;
    EXPECT_EQ(fw::verify_signature(k, data, impostor.sign(data)),
              std::optional<std::string>("the update signature does not verify"));

    EXPECT_EQ(fw::verify_signature(k, data, "Z2FyYmFnZQ=="), std::optional<std::string>("the update signature is malformed"));
    EXPECT_EQ(fw::verify_signature(k, data, "garbage!"), std::optional<std::string>("the update signature is not valid Base64"));
}

TEST(UpdateSignature, TrustedCommentIsChecked) {
    auto k = *fw::parse_public_key(key().public_file_base64());
    std::string data = "payload";
    std::string sig = key().sign(data, false, "timestamp:1 file:app");
    // Decode, change the trusted comment, encode again.
    std::string file;
    {
        std::string b(sig.size(), '\0');
        size_t len = 0;
        ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(b.data()), b.size(), sig.data(), sig.size(),
                                    nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
                  0);
        b.resize(len);
        file = b;
    }
    file.replace(file.find("file:app"), 8, "file:bad");
    std::string reencoded(sodium_base64_ENCODED_LEN(file.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(reencoded.data(), reencoded.size(), reinterpret_cast<const unsigned char*>(file.data()),
                      file.size(), sodium_base64_VARIANT_ORIGINAL);
    reencoded.pop_back();
    EXPECT_EQ(fw::verify_signature(k, data, reencoded),
              std::optional<std::string>("the update signature's trusted comment does not verify"));
}

TEST(UpdateFeed, OffersOnlyNewerVersionsForThisPlatform) {
    auto feed = [](std::string version) {
        return Json{{"version", version},
                    {"notes", "Correções"},
                    {"pub_date", "2026-12-01T00:00:00Z"},
                    {"platforms",
                     {{"linux-x86_64", {{"url", "https://u/app"}, {"signature", "c2ln"}}},
                      {"darwin-aarch64", {{"url", "https://u/mac"}, {"signature", "x"}}}}}}
            .dump();
    };
    auto newer = fw::parse_update_feed(feed("0.2.33"), "0.2.32");
    ASSERT_TRUE(newer.ok()) << newer.error();
    ASSERT_TRUE(newer->has_value());
    EXPECT_EQ((*newer)->version, "0.2.33");
    EXPECT_EQ((*newer)->current_version, "0.2.32");
    EXPECT_EQ((*newer)->url, "https://u/app");
    EXPECT_EQ((*newer)->signature, "c2ln");
    EXPECT_EQ((*newer)->body, "Correções");
    EXPECT_EQ((*newer)->date, "2026-12-01T00:00:00Z");
    EXPECT_EQ((**fw::parse_update_feed(feed("v1.0.0"), "0.2.32")).version, "1.0.0");

    for (const char* same_or_older : {"0.2.32", "0.2.31", "0.1.99", "0.2.33-rc.1+b"}) {
        auto r = fw::parse_update_feed(feed(same_or_older), "0.2.33");
        ASSERT_TRUE(r.ok()) << same_or_older;
        EXPECT_FALSE(r->has_value()) << same_or_older;
    }

    struct Bad {
        std::string body, error;
    } bad[] = {
        {"not json", "the update feed is malformed: not a JSON object"},
        {"[]", "the update feed is malformed: not a JSON object"},
        {R"({"platforms":{}})", "the update feed is malformed: no version"},
        {R"({"version":"latest","platforms":{}})", "the update feed is malformed: invalid semantic version: \"latest\""},
        {R"({"version":"0.3.0"})", "the update feed is malformed: no platforms"},
        {R"({"version":"0.3.0","platforms":{"windows-x86_64":{}}})", "the update feed offers nothing for linux-x86_64"},
        {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"u"}}})",
         "the update feed is malformed: the linux-x86_64 entry needs a url and a signature"},
    };
    for (const auto& b : bad) {
        auto r = fw::parse_update_feed(b.body, "0.2.32");
        ASSERT_FALSE(r.ok()) << b.body;
        EXPECT_EQ(r.error(), b.error);
    }
}

class UpdaterServer : public ::testing::Test {
protected:
    void SetUp() override {
        server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(feed_body, "application/json");
        });
        server.Get("/app", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(artifact_served, "application/octet-stream");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        install_dir = dir.path() / "opt" / "voxtera";
        std::filesystem::create_directories(install_dir);
        fw::testing::write_file(install_dir / "voxtera", "old application");
    }
    void TearDown() override {
        server.stop();
        thread.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    void offer(const std::string& signature) {
        feed_body = Json{{"version", "0.2.33"},
                         {"notes", "n"},
                         {"platforms", {{"linux-x86_64", {{"url", base() + "/app"}, {"signature", signature}}}}}}
                        .dump();
    }
    fw::HttpUpdater updater(const std::string& pubkey) {
        return fw::HttpUpdater({base() + "/latest.json", pubkey, "0.2.32", install_dir / "voxtera",
                                dir.path() / "build", 10});
    }

    TempDir dir;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string feed_body, artifact = "new application \x7f", artifact_served = artifact;
    std::filesystem::path install_dir;
};

TEST_F(UpdaterServer, ValidUpdateReplacesTheInstalledApplication) {
    offer(key().sign(artifact, true));
    auto u = updater(key().public_file_base64());
    auto found = u.check();
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_TRUE(found->has_value());
    ASSERT_FALSE(u.download_and_install(**found).has_value());
    EXPECT_EQ(fw::testing::read_file(install_dir / "voxtera"), artifact);
    struct stat st {};
    ::stat((install_dir / "voxtera").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Nothing else is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(install_dir), {}), 1);
}

TEST_F(UpdaterServer, RefusedUpdatesLeaveTheApplicationAlone) {
    auto other = fw::testing::make_test_key();
    struct Case {
        std::string what, signature, served, error_start;
    } cases[] = {
        {"tampered artifact", key().sign(artifact), artifact + "!", "the update signature does not verify"},
        {"wrong key id", other.sign(artifact), artifact, "the update was signed with another key"},
        {"malformed signature", "bm9wZQ==", artifact, "the update signature is malformed"},
    };
    for (const auto& c : cases) {
        offer(c.signature);
        artifact_served = c.served;
        auto u = updater(key().public_file_base64());
        auto found = u.check();
        ASSERT_TRUE(found.ok() && found->has_value()) << c.what;
        auto err = u.download_and_install(**found);
        ASSERT_TRUE(err.has_value()) << c.what;
        EXPECT_TRUE(err->starts_with(c.error_start)) << c.what << ": " << *err;
        EXPECT_EQ(fw::testing::read_file(install_dir / "voxtera"), "old application") << c.what;
    }
}

TEST_F(UpdaterServer, MalformedOrMissingFeedIsAnError) {
    feed_body = "{\"version\":";
    auto u = updater(key().public_file_base64());
    auto r = u.check();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the update feed is malformed: not a JSON object");

    fw::HttpUpdater missing({base() + "/nothing.json", key().public_file_base64(), "0.2.32", install_dir / "voxtera",
                             {}, 10});
    auto m = missing.check();
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().starts_with("update check failed: ")) << m.error();
    EXPECT_NE(m.error().find("404"), std::string::npos);
}

TEST_F(UpdaterServer, CopiesThatCannotBeReplacedSayWhy) {
    offer(key().sign(artifact));
    // Run from the build tree.
    std::filesystem::create_directories(dir.path() / "build" / "bin");
    fw::testing::write_file(dir.path() / "build" / "bin" / "voxtera", "dev");
    fw::HttpUpdater from_build({base() + "/latest.json", key().public_file_base64(), "0.2.32",
                                dir.path() / "build" / "bin" / "voxtera", dir.path() / "build", 10});
    auto found = from_build.check();
    ASSERT_TRUE(found.ok() && found->has_value());
    EXPECT_EQ(from_build.download_and_install(**found),
              std::optional<std::string>("this copy of the application runs from its build folder and cannot update itself"));
    EXPECT_EQ(fw::testing::read_file(dir.path() / "build" / "bin" / "voxtera"), "dev");

    // A copy whose folder is gone.
    fw::HttpUpdater gone({base() + "/latest.json", key().public_file_base64(), "0.2.32",
                          dir.path() / "missing" / "voxtera", {}, 10});
    auto gone_err = gone.download_and_install(**found);
    ASSERT_TRUE(gone_err.has_value());
    EXPECT_TRUE(gone_err->starts_with("cannot replace ")) << *gone_err;

    // A folder it may not write (skipped as root, who may write anywhere).
    if (::geteuid() != 0) {
        ::chmod(install_dir.c_str(), 0555);
        auto u = updater(key().public_file_base64());
        auto err = u.download_and_install(**found);
        ::chmod(install_dir.c_str(), 0755);
        ASSERT_TRUE(err.has_value());
        EXPECT_TRUE(err->starts_with("cannot replace ")) << *err;
        EXPECT_EQ(fw::testing::read_file(install_dir / "voxtera"), "old application");
    }
}
