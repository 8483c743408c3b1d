// The updater: keys, both signature forms, the signed release, the feed, installation, and a
// whole update against local HTTPS and HTTP servers with a test key and a test certificate.
#include <framework/app_config.hpp>
#include <framework/updater.hpp>

#include "support/signing.hpp"
#include "support/temp_dir.hpp"
#include "support/tls.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

namespace fw = voxtera::framework;
using fw::Json;
using fw::testing::TempDir;

namespace {
// The static makes one key pair on first use and keeps it for the whole process, so the public key
// and the signatures in these tests belong together.
const fw::testing::TestKey& key() {
    static const auto k = fw::testing::make_test_key();
    return k;
}

// The trusted comment of a release's signature.
std::string release(const std::string& version, const std::string& file) {
    // The fields are separated by tabs: version 0.2.33 and file app give "timestamp:1767225600",
    // "file:app" and "version:0.2.33" in that order.
    return "timestamp:1767225600\tfile:" + file + "\tversion:" + version;
}
}  // namespace

TEST(UpdateKey, ParsesThePublicKeyFile) {
    std::string text = key().public_file_base64();
    // The inner text is 40 characters of comment, 16 of key id, a newline, 56 of Base64 and a
    // newline, 114 in all. Encoding that again gives 114 / 3 * 4 = 152.
    EXPECT_EQ(text.size(), 152u);
    auto k = fw::parse_public_key(text);
    ASSERT_TRUE(k.has_value()) << k.error();
    EXPECT_EQ(k->key_id, key().key_id);
    EXPECT_EQ(k->key, key().public_key);
    // Two ways to fail: text that is not Base64, and valid Base64 whose content is not a key file.
    EXPECT_FALSE(fw::parse_public_key("not base64!").has_value());
    EXPECT_FALSE(fw::parse_public_key("aGVsbG8K").has_value());  // "hello\n"
}

// Checks the key configured for this build rather than a test key; an unparsable one would leave
// the updater with nothing to verify against.
TEST(UpdateKey, TheBuildsKeyParses) {
    auto k = fw::parse_public_key(fw::build_settings().update_pubkey);
    ASSERT_TRUE(k.has_value()) << k.error();
}

TEST(UpdateSignature, BothFormsVerifyAndTamperingIsRefused) {
    auto k = *fw::parse_public_key(key().public_file_base64());
    std::string data = "the new application\x01\x02";
    EXPECT_TRUE(fw::verify_signature(k, data, key().sign(data, false)).has_value());
    EXPECT_TRUE(fw::verify_signature(k, data, key().sign(data, true)).has_value());

    std::string tampered = data;
    // Changes one letter and keeps the length, so only the signature check can notice.
    tampered[0] = 'T';
    EXPECT_EQ(fw::verify_signature(k, tampered, key().sign(data, false)),
              voxtera::unexpected(std::string("A assinatura da atualização não confere.")));
    EXPECT_EQ(fw::verify_signature(k, tampered, key().sign(data, true)),
              voxtera::unexpected(std::string("A assinatura da atualização não confere.")));

    // A fresh key also has its own random id, so the refusal names the foreign key instead of
    // reporting a mismatch.
    auto other = fw::testing::make_test_key();
    auto err = fw::verify_signature(k, data, other.sign(data));
    ASSERT_FALSE(err.has_value());
    EXPECT_TRUE(err.error().starts_with("A atualização foi assinada com outra chave (id ")) << err.error();

    // Same key id, another secret: the id matches but the signature does not.
    auto impostor = fw::testing::make_test_key();
    impostor.key_id = key().key_id;
    EXPECT_EQ(fw::verify_signature(k, data, impostor.sign(data)),
              voxtera::unexpected(std::string("A assinatura da atualização não confere.")));

    // This text decodes as Base64 but is no signature file, while the next one holds a character
    // outside the Base64 alphabet. Each has its own message.
    EXPECT_EQ(fw::verify_signature(k, data, "Z2FyYmFnZQ=="),
              voxtera::unexpected(std::string("A assinatura da atualização está malformada.")));
    EXPECT_EQ(fw::verify_signature(k, data, "garbage!"),
              voxtera::unexpected(std::string("A assinatura da atualização não está em Base64 válido.")));
}

// Alters the trusted comment while leaving both signatures in the file as they were. The data
// still verifies, so the refusal must come from the second signature.
TEST(UpdateSignature, TrustedCommentIsChecked) {
    auto k = *fw::parse_public_key(key().public_file_base64());
    std::string data = "payload";
    std::string sig = key().sign(data, false, "timestamp:1 file:app");
    // Decode, change the trusted comment, encode again.
    std::string file;
    {
        // Decoded bytes never outnumber the Base64 characters, so the input size is enough room;
        // the real length comes back in len.
        std::string b(sig.size(), '\0');
        size_t len = 0;
        ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(b.data()), b.size(), sig.data(), sig.size(),
                                    nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
                  0);
        b.resize(len);
        file = b;
    }
    // Both names have 8 characters, so the rest of the file keeps its layout.
    file.replace(file.find("file:app"), 8, "file:bad");
    std::string reencoded(sodium_base64_ENCODED_LEN(file.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(reencoded.data(), reencoded.size(), reinterpret_cast<const unsigned char*>(file.data()),
                      file.size(), sodium_base64_VARIANT_ORIGINAL);
    // Removes the NUL that the encoded length includes.
    reencoded.pop_back();
    EXPECT_EQ(fw::verify_signature(k, data, reencoded),
              voxtera::unexpected(std::string("O comentário confiável da assinatura da atualização não confere.")));
}

// A genuine signature is not enough: its trusted comment must also name the version and file on
// offer. Otherwise an old signed build could be presented as a new one.
TEST(UpdateSignature, TheSignedCommentMustNameTheOfferedRelease) {
    auto k = *fw::parse_public_key(key().public_file_base64());
    std::string data = "the application 0.2.33";
    // The address carries a query, so the expected file name is voxtera-0.2.33 without "?x=1". The
    // signature is filled in for each case below.
    fw::UpdateInfo offered{"0.2.33", "0.2.32", "", "", "https://updates.example/v/voxtera-0.2.33?x=1", ""};
    const std::string wrong_version = "A assinatura da atualização não é da versão 0.2.33 oferecida.";
    const std::string wrong_file = "A assinatura da atualização não é do arquivo voxtera-0.2.33 oferecido.";
    // An empty error means that the release is accepted. The accepted rows show that field order
    // is free, that a space separates as well as a tab, and that a leading "v" and a "+build"
    // suffix do not count. The refused rows show that a pre-release differs from its release, and
    // that "myversion:" does not pass for "version:".
    struct Case {
        std::string comment;
        std::optional<std::string> error;
    } cases[] = {
        {release("0.2.33", "voxtera-0.2.33"), std::nullopt},
        {"file:voxtera-0.2.33 version:v0.2.33+build.7", std::nullopt},
        {"version:0.2.33\tfile:voxtera-0.2.33\ttimestamp:1", std::nullopt},
        {release("0.2.31", "voxtera-0.2.33"), wrong_version},  // an older build's signature
        {release("0.2.33-rc.1", "voxtera-0.2.33"), wrong_version},
        {"timestamp:1767225600\tfile:voxtera-0.2.33", wrong_version},  // names no version at all
        {"timestamp:1767225600\tfile:voxtera-0.2.33\tversion:", wrong_version},
        {"timestamp:1767225600\tfile:voxtera-0.2.33\tmyversion:0.2.33", wrong_version},
        {release("0.2.33", "voxtera-0.2.31"), wrong_file},
        {release("0.2.33", "voxtera-0.2.33.old"), wrong_file},
        {"timestamp:1767225600\tversion:0.2.33", wrong_file},
    };
    for (const auto& c : cases) {
        // Both signature forms must give the same verdict, so the 11 cases make 22 checks.
        for (bool prehashed : {false, true}) {
            offered.signature = key().sign(data, prehashed, c.comment);
            auto verified = fw::verify_update(k, data, offered);
            // Turns the result into an optional error, empty on success, so one comparison serves
            // accepted and refused cases.
            EXPECT_EQ(verified ? std::nullopt : std::optional<std::string>(verified.error()), c.error) << c.comment;
        }
    }
    // The signature over the bytes is checked first.
    offered.signature = key().sign(data, false, release("0.2.33", "voxtera-0.2.33"));
    // The comment names the right release here, leaving the extra byte as the only reason to
    // refuse.
    EXPECT_EQ(fw::verify_update(k, data + "!", offered),
              voxtera::unexpected(std::string("A assinatura da atualização não confere.")));
}

TEST(UpdateSignature, TheFileIsTheLastSegmentOfTheAddress) {
    // The query and fragment are cut before the last slash is sought, so "token=a/b" does not
    // yield "b". Percent escapes are decoded after the split: "a%20b%2Fc" becomes "a b/c", with
    // the decoded slash kept in the name. Incomplete or invalid escapes such as "%4" and "%zz"
    // stay as written, and an address without a path gives an empty name.
    struct Case {
        std::string url, file;
    } cases[] = {
        {"https://u.example/releases/voxtera-0.2.33", "voxtera-0.2.33"},
        {"https://u.example/releases/voxtera-0.2.33?token=a/b#part", "voxtera-0.2.33"},
        {"https://u.example/a%20b%2Fc%zz%4", "a b/c%zz%4"},
        {"https://u.example/", ""},
        {"https://u.example", ""},
        {"app", "app"},
    };
    for (const auto& c : cases) EXPECT_EQ(fw::update_file_name(c.url), c.file) << c.url;
}

TEST(UpdateFeed, OffersOnlyNewerVersionsForThisPlatform) {
    // Builds a feed with entries for two platforms, so the checks below also prove that the
    // linux-x86_64 one is picked.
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
    // The result has two layers: the outer one fails for a bad feed, the inner one is empty when
    // there is nothing newer to offer.
    ASSERT_TRUE(newer.has_value()) << newer.error();
    ASSERT_TRUE(newer->has_value());
    EXPECT_EQ((*newer)->version, "0.2.33");
    EXPECT_EQ((*newer)->current_version, "0.2.32");
    EXPECT_EQ((*newer)->url, "https://u/app");
    EXPECT_EQ((*newer)->signature, "c2ln");
    EXPECT_EQ((*newer)->body, "Correções");
    EXPECT_EQ((*newer)->date, "2026-12-01T00:00:00Z");
    // The leading "v" of the feed's version is dropped in the offer.
    EXPECT_EQ((**fw::parse_update_feed(feed("v1.0.0"), "0.2.32")).version, "1.0.0");

    // With 0.2.33 installed, each of these ranks lower, including the pre-release 0.2.33-rc.1,
    // whatever its build suffix. The feed is valid, so the answer is an empty offer and not an
    // error.
    for (const char* same_or_older : {"0.2.32", "0.2.31", "0.1.99", "0.2.33-rc.1+b"}) {
        auto r = fw::parse_update_feed(feed(same_or_older), "0.2.33");
        ASSERT_TRUE(r.has_value()) << same_or_older;
        EXPECT_FALSE(r->has_value()) << same_or_older;
    }

    // The bodies fail at successive stages: not an object, no version, an invalid version, no
    // platforms, no entry for this platform, and an entry without its signature. The valid version
    // 0.3.0 is above 0.2.32, so being out of date cannot explain the last three.
    struct Bad {
        std::string body, error;
    } bad[] = {
        {"not json", "O feed de atualizações está malformado: não é um objeto JSON."},
        {"[]", "O feed de atualizações está malformado: não é um objeto JSON."},
        {R"({"platforms":{}})", "O feed de atualizações está malformado: falta a versão."},
        {R"({"version":"latest","platforms":{}})",
         "O feed de atualizações está malformado: versão inválida \"latest\"."},
        {R"({"version":"0.3.0"})", "O feed de atualizações está malformado: faltam as plataformas."},
        {R"({"version":"0.3.0","platforms":{"windows-x86_64":{}}})",
         "O feed de atualizações não oferece nada para linux-x86_64."},
        {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"u"}}})",
         "O feed de atualizações está malformado: a entrada linux-x86_64 precisa de url e signature."},
    };
    for (const auto& b : bad) {
        auto r = fw::parse_update_feed(b.body, "0.2.32");
        ASSERT_FALSE(r.has_value()) << b.body;
        EXPECT_EQ(r.error(), b.error);
    }
}

// The feed and the update over HTTPS (a test certificate the updater is told to trust), and a
// plain HTTP server beside it that must never be asked for the update.
class UpdaterServer : public ::testing::Test {
protected:
    // The certificate is written into the temporary folder and then handed to the HTTPS server, so
    // this relies on dir, tls and server being declared in that order.
    UpdaterServer()
        : tls(fw::testing::make_loopback_certificate(dir.path() / "ca.pem")),
          server(tls.certificate.get(), tls.key.get()) {}

    void SetUp() override {
        // The server is invalid if it could not use the certificate or key.
        ASSERT_TRUE(server.is_valid());
        // The handlers read the member strings at each request, on server threads and without a
        // lock. A test therefore sets them before it calls the updater.
        server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(feed_body, "application/json");
        });
        server.Get("/app", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(artifact_served, "application/octet-stream");
        });
        // Starts on HTTPS but points to the plain server, for the test of redirects that leave
        // HTTPS.
        server.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(plain_base() + "/app");
        });
        plain.Get("/app", [this](const httplib::Request&, httplib::Response& res) {
            ++plain_downloads;
            res.set_content(artifact_served, "application/octet-stream");
        });
        // Binding picks free ports on this thread, so both numbers are known before the listening
        // threads start and before any test builds an address.
        port = server.bind_to_any_port("127.0.0.1");
        plain_port = plain.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        plain_thread = std::thread([this] { plain.listen_after_bind(); });
        // Placed outside the "build" folder, so this copy counts as an installed one.
        install_dir = dir.path() / "opt" / "voxtera";
        std::filesystem::create_directories(install_dir);
        fw::testing::write_file(install_dir / "voxtera", "old application");
    }
    void TearDown() override {
        // Stopping makes the listen calls return, which lets the joins finish. The joins are
        // required, since destroying a running std::thread ends the process.
        server.stop();
        plain.stop();
        thread.join();
        plain_thread.join();
    }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
    std::string plain_base() const { return "http://127.0.0.1:" + std::to_string(plain_port); }
    // Offers version 0.2.33, by default from /app, so a matching signature must name the file
    // "app". It needs the port, so it can be called only once SetUp has bound the server.
    void offer(const std::string& signature, const std::string& url = {}) {
        feed_body = Json{{"version", "0.2.33"},
                         {"notes", "n"},
                         {"platforms",
                          {{"linux-x86_64", {{"url", url.empty() ? base() + "/app" : url}, {"signature", signature}}}}}}
                        .dump();
    }
    // The values are matched to the fields by position. The installed version is 0.2.32, one below
    // what offer() announces, and the last value is the certificate file to trust.
    fw::UpdaterSettings settings(const std::filesystem::path& install_path, const std::filesystem::path& build) {
        return {base() + "/latest.json", key().public_file_base64(), "0.2.32", install_path, build, 10,
                tls.pem_file.string()};
    }
    fw::HttpUpdater updater() { return fw::HttpUpdater(settings(install_dir / "voxtera", dir.path() / "build")); }

    // Members are built in this order and destroyed in reverse, so the folder exists before the
    // certificate is written and outlasts the servers.
    TempDir dir;
    fw::testing::LoopbackCertificate tls;
    httplib::SSLServer server;
    httplib::Server plain;
    std::thread thread, plain_thread;
    int port = 0, plain_port = 0;
    // Atomic because a server thread increments it while the test thread reads it.
    std::atomic<int> plain_downloads{0};
    // What is served starts equal to the artifact; a test can change it separately to make the
    // download differ from the signed bytes.
    std::string feed_body, artifact = "new application \x7f", artifact_served = artifact;
    std::filesystem::path install_dir;
};

TEST_F(UpdaterServer, ValidUpdateReplacesTheInstalledApplication) {
    // The signature matches in bytes, version and file name, and uses the prehashed form.
    offer(key().sign(artifact, true, release("0.2.33", "app")));
    auto u = updater();
    auto found = u.check();
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_TRUE(found->has_value());
    ASSERT_TRUE(u.download_and_install(**found).has_value());
    EXPECT_EQ(fw::testing::read_file(install_dir / "voxtera"), artifact);
    struct stat st {};
    ::stat((install_dir / "voxtera").c_str(), &st);
    // The old file was written as an ordinary file without execute bits, so this mode must come
    // from the installation.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Nothing else is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(install_dir), {}), 1);
}

// Each case breaks one condition of an otherwise acceptable update. The installed file must keep
// its content every time.
TEST_F(UpdaterServer, RefusedUpdatesLeaveTheApplicationAlone) {
    auto other = fw::testing::make_test_key();
    const std::string older = "old application build 0.2.31";
    // An empty url means the default /app address. Only the start of the message is compared,
    // because some messages go on with details such as the port or a key id. The redirect case
    // signs for the file "moved", the name in the offered address, so that the file name is not
    // what causes the refusal.
    struct Case {
        std::string what, signature, served, url, error_start;
    } cases[] = {
        {"tampered artifact", key().sign(artifact, false, release("0.2.33", "app")), artifact + "!", "",
         "A assinatura da atualização não confere."},
        {"wrong key id", other.sign(artifact, false, release("0.2.33", "app")), artifact, "",
         "A atualização foi assinada com outra chave"},
        {"malformed signature", "bm9wZQ==", artifact, "", "A assinatura da atualização está malformada."},
        // A feed that claims 0.2.33 but hands out an older build with that build's own signature.
        {"replayed older signed artifact", key().sign(older, true, release("0.2.31", "app")), older, "",
         "A assinatura da atualização não é da versão 0.2.33 oferecida."},
        {"signature of another file", key().sign(artifact, true, release("0.2.33", "app-debug")), artifact, "",
         "A assinatura da atualização não é do arquivo app oferecido."},
        {"plain http artifact", key().sign(artifact, true, release("0.2.33", "app")), artifact, plain_base() + "/app",
         "O endereço da atualização precisa usar https: http://127.0.0.1:"},
        {"https to http redirect", key().sign(artifact, true, release("0.2.33", "moved")), artifact, base() + "/moved",
         "Falha ao baixar a atualização: " + base() + "/moved: endereço não permitido"},
    };
    for (const auto& c : cases) {
        offer(c.signature, c.url);
        // The bytes to serve are set together with the feed, before the updater makes its first
        // request.
        artifact_served = c.served;
        auto u = updater();
        auto found = u.check();
        // The check still reports an offer in these cases; the refusal belongs to
        // download_and_install.
        ASSERT_TRUE(found.has_value() && found->has_value()) << c.what;
        auto err = u.download_and_install(**found);
        ASSERT_FALSE(err.has_value()) << c.what;
        EXPECT_TRUE(err.error().starts_with(c.error_start)) << c.what << ": " << err.error();
        EXPECT_EQ(fw::testing::read_file(install_dir / "voxtera"), "old application") << c.what;
    }
    // Covers the direct http address and the redirect: the refusal must come before any request
    // reaches the plain server, not after a download.
    EXPECT_EQ(plain_downloads.load(), 0);
}

TEST_F(UpdaterServer, MalformedOrMissingFeedIsAnError) {
    // JSON cut off in the middle, as after a broken transfer.
    feed_body = "{\"version\":";
    auto u = updater();
    auto r = u.check();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "O feed de atualizações está malformado: não é um objeto JSON.");

    auto s = settings(install_dir / "voxtera", {});
    // No handler is registered for this path, so the server answers 404, and the message must
    // carry both address and status.
    s.endpoint = base() + "/nothing.json";
    auto m = fw::HttpUpdater(s).check();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), "Falha ao procurar atualizações: " + base() + "/nothing.json respondeu com o status HTTP 404");

    // A server whose certificate is not trusted is not spoken to.
    s = settings(install_dir / "voxtera", {});
    // Without this file nothing vouches for the self-signed certificate, so the TLS connection
    // fails before a feed is read.
    s.ca_file.clear();
    auto untrusted = fw::HttpUpdater(s).check();
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error(), "Falha ao procurar atualizações: " + base() + "/latest.json: falha na conexão segura");
}

// The offer is valid throughout, so each refusal comes from where the running copy lies.
TEST_F(UpdaterServer, CopiesThatCannotBeReplacedSayWhy) {
    offer(key().sign(artifact, false, release("0.2.33", "app")));
    // Run from the build tree.
    std::filesystem::create_directories(dir.path() / "build" / "bin");
    fw::testing::write_file(dir.path() / "build" / "bin" / "voxtera", "dev");
    // The install path lies inside the build folder given as the second argument, which is what
    // marks this copy as a development build.
    fw::HttpUpdater from_build(settings(dir.path() / "build" / "bin" / "voxtera", dir.path() / "build"));
    auto found = from_build.check();
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ(from_build.download_and_install(**found),
              voxtera::unexpected(
                  std::string("Esta cópia do aplicativo roda da pasta de compilação e não pode se atualizar.")));
    EXPECT_EQ(fw::testing::read_file(dir.path() / "build" / "bin" / "voxtera"), "dev");

    // A copy whose folder is gone.
    fw::HttpUpdater gone(settings(dir.path() / "missing" / "voxtera", {}));
    auto gone_err = gone.download_and_install(**found);
    ASSERT_FALSE(gone_err.has_value());
    EXPECT_TRUE(gone_err.error().starts_with("Não foi possível substituir ")) << gone_err.error();

    // A folder it may not write (skipped as root, who may write anywhere).
    if (::geteuid() != 0) {
        ::chmod(install_dir.c_str(), 0555);
        // Mode 0555 removes write permission from the folder, so no file can be created or
        // replaced in it. The mode is put back before the assertions, since a failing ASSERT
        // leaves the test at once, and TempDir restores rights only on its top folder before
        // deleting.
        auto u = updater();
        auto err = u.download_and_install(**found);
        ::chmod(install_dir.c_str(), 0755);
        ASSERT_FALSE(err.has_value());
        EXPECT_TRUE(err.error().starts_with("Não foi possível substituir ")) << err.error();
        EXPECT_EQ(fw::testing::read_file(install_dir / "voxtera"), "old application");
    }
}
