// Links from the pages: which addresses reach the browser and which are refused, and that the
// opener gets the address as one argument.
#include "shell_harness.hpp"
#include "temp_dir.hpp"

#include <shell/commands.hpp>
#include <shell/commands/external_links.hpp>

#include <framework/desktop.hpp>
#include <voxtera/build_config.hpp>
#include <voxtera/config.hpp>
#include <voxtera/fsutil.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

using namespace voxtera::desktop;

const std::string web(voxtera::build::website_domain);
// The parent domain of the default worker host.
const std::string worker_parent = [] {
    const std::string worker = voxtera::config::default_worker_host();
    return worker.substr(worker.find('.') + 1);
}();

const std::string empty = "URL vazia.";
const std::string invalid = "URL inválida.";
const std::string not_https = "Apenas URLs https (ou localhost) são permitidas.";
const std::string not_allowed = "URL não permitida.";

struct LinkCase {
    std::string url;
    std::string error;   // empty: opened
    std::string opened;  // what the opener gets (the trimmed address)
};

LinkCase opens(std::string url, std::string as = {}) {
    if (as.empty()) as = url;
    return {std::move(url), "", std::move(as)};
}
LinkCase refuses(std::string url, std::string error) { return {std::move(url), std::move(error), ""}; }

std::vector<LinkCase> link_cases() {
    return {
        refuses("", empty),
        refuses(" \t\n ", empty),
        opens("  https://" + web + "/precos \r\n", "https://" + web + "/precos"),
        // Control characters anywhere: the opener or the browser would not open what was checked.
        refuses("https://" + web + "/a\nb", invalid),
        refuses("https://" + web + "/a\rb", invalid),
        refuses(std::string("https://evil.example\0.", 22) + web + "/", invalid),
        refuses("https://evil.example\t." + web, invalid),
        refuses("https://" + web + "/\x01", invalid),
        refuses("https://" + web + "/\x7f", invalid),
        refuses("https://" + web + "/\u0085x", invalid),
        refuses("https://" + web + "/\u009bx", invalid),
        refuses("https://" + web + "/\xff", invalid),
        // Schemes.
        refuses("HTTPS://" + web, not_https),
        refuses("ftp://" + web, not_https),
        refuses("mailto:contato@" + web, not_https),
        refuses("https:/" + web, not_https),
        refuses("http://" + web, not_https),
        refuses("http://localhost.evil.example", not_https),
        refuses("http://localhost@evil.example", not_https),
        refuses("http://", not_https),
        opens("http://localhost:5173/pair?code=1"),
        opens("http://127.0.0.1:8787/a#b"),
        opens("https://localhost"),
        // Hosts.
        opens("https://" + web),
        opens("https://www." + web + "/x"),
        opens("https://a.b." + web),
        opens("https://pair." + worker_parent + "/device"),
        opens("https://WWW." + web + "/X"),
        opens("https://user:pw@" + web + ":8443/conta"),
        opens("https://" + web + "?next=1"),
        opens("https://" + web + "#top"),
        opens("https://" + web + "/a\\@evil.example"),
        opens("https://" + web + "?next=a\\@evil.example"),
        refuses("https://", not_allowed),
        refuses("https://:443/", not_allowed),
        refuses("https://evil" + web, not_allowed),
        refuses("https://" + web + ".evil.example", not_allowed),
        refuses("https://" + web + "@evil.example", not_allowed),
        refuses("https://evil.example/" + web, not_allowed),
        refuses("https://evil.example?." + web, not_allowed),
        refuses("https://evil.example#." + web, not_allowed),
        refuses("https://evil.example\\." + web, not_allowed),
        refuses("https://127.0.0.2", not_allowed),
        // Addresses whose host one reader takes as the maker's and another (libcurl, text-mode
        // browsers) as someone else's.
        refuses("https://" + web + "\\x", not_allowed),
        refuses("https://" + web + "\\@evil.example/", not_allowed),
        refuses("https://" + web + "\\@evil.example", not_allowed),
        refuses("https://" + web + "\\\\@evil.example/", not_allowed),
        refuses("https://" + web + "\\:443@evil.example/", not_allowed),
        refuses("https://user\\@" + web + "/", not_allowed),
        refuses("https://" + web + ":443\\@evil.example/", not_allowed),
        refuses("http://localhost\\@evil.example/", not_allowed),
        refuses("http://127.0.0.1:8787\\@evil.example", not_allowed),
        refuses("https://evil.example%2F." + web, not_allowed),
        refuses("https://evil.example%23." + web, not_allowed),
        refuses("https://evil%2Eexample." + web + "/", not_allowed),
        refuses("https://%65vil.example%2F%2F." + web, not_allowed),
        refuses("https://evil.example%40" + web, not_allowed),
        refuses("https://a@evil.example@" + web + "/", not_allowed),
        refuses("https://evil.example @" + web + "/", not_allowed),
        refuses("https://" + web + ":x@evil.example:y/", not_allowed),
    };
}

TEST(ExternalLinks, OpensOnlyAllowedAddresses) {
    for (const auto& c : link_cases()) {
        voxtera::framework::fakes::FakeOpener opener;
        auto r = commands::open_external_url(opener, c.url);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.url << ": " << r.error();
            EXPECT_EQ(opener.opened, std::vector<std::string>{c.opened}) << c.url;
        } else {
            ASSERT_FALSE(r) << c.url << " was opened";
            EXPECT_EQ(r.error(), c.error) << c.url;
            EXPECT_TRUE(opener.opened.empty()) << c.url;
        }
    }
}

TEST(ExternalLinks, TheCommandAnswersNullOrTheRefusal) {
    shelltest::ShellHarness h;
    commands::register_page_commands(h.handle);
    h.create_windows();
    auto ok = h.invoke("open_external_url", {{"url", "https://" + web + "/ajuda"}});
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_TRUE(ok.value.is_null());
    auto refused = h.invoke("open_external_url", {{"url", "https://evil.example"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, not_allowed);
    EXPECT_EQ(h.fake.opener.opened, std::vector<std::string>{"https://" + web + "/ajuda"});

    h.fake.opener.fail = "cannot start xdg-open: No such file or directory";
    auto failed = h.invoke("open_external_url", {{"url", "https://" + web}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "Falha ao abrir o navegador: cannot start xdg-open: No such file or directory");
}

std::string read_file(const std::filesystem::path& p) {
    std::string text, error;
    voxtera::fsutil::read_file(p, text, error);
    return text;
}

TEST(ExternalLinks, TheOpenerGetsTheAddressAsItsOneArgument) {
    voxtera::testutil::TempDir dir;
    const auto out = dir.path() / "argv";
    const auto program = dir.path() / "fake-opener";
    {
        std::ofstream script(program);
        script << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" << out.string()
               << ".tmp'\nmv '" << out.string() << ".tmp' '" << out.string() << "'\n";
    }
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    voxtera::framework::XdgOpener opener(program.string());
    const std::string url = "https://" + web + "/a b;touch x'$(id)\"&x=1|y";
    ASSERT_TRUE(commands::open_external_url(opener, url));

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(read_file(out), "1\n" + url + "\n");
}

}  // namespace
