// The policy in a real web view: which outside origins a page may fetch, and the hero picture
// (JPEG bytes under a ".png" name) still decodes.
#include <framework/app.hpp>
#include <framework/fakes.hpp>
#include <framework/gtk_platform.hpp>

#include "support/gtk_fixture.hpp"
#include "support/signing.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <httplib.h>

#include <atomic>
#include <thread>

namespace fw = voxtera::framework;
using fw::Json;

namespace {

// Gives the bytes of a 32 by 16 JPEG, or an empty string when encoding fails. The sides differ so
// that the size reported by the page identifies this picture.
std::string small_jpeg() {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 32, 16);
    gdk_pixbuf_fill(pixbuf, 0x18191cff);
    gchar* buffer = nullptr;
    gsize size = 0;
    gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", nullptr, nullptr);
    g_object_unref(pixbuf);
    // Built with the explicit size, since JPEG data contains zero bytes.
    std::string out = saved ? std::string(buffer, size) : std::string();
    g_free(buffer);
    return out;
}

// A loopback server answering every GET and POST with `answer`, open to any origin.
struct Loopback {
    httplib::Server server;
    // Atomic because the server's threads count while the test thread reads.
    std::atomic<int> hits{0};
    int port = 0;
    std::thread thread;
    explicit Loopback(std::string answer) {
        auto handle = [this, answer](const httplib::Request&, httplib::Response& res) {
            ++hits;
            // With this header the cross-origin check lets any page read the answer, so a blocked
            // fetch can only be the work of the content policy.
            res.set_header("Access-Control-Allow-Origin", "*");
            res.set_content(answer, "text/plain");
        };
        server.Get(".*", handle);
        server.Post(".*", handle);
        // Binding happens before the thread starts, so the port is known when the constructor
        // returns, and a connection made before the accept loop runs waits in the socket's queue.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~Loopback() {
        // Stopping makes listen_after_bind return; without it the join would never end.
        server.stop();
        thread.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

}  // namespace

TEST(WebViewPolicy, OnlyListedOriginsAreFetchedAndTheHeroDecodes) {
    VOXTERA_REQUIRE_DISPLAY();
    // Two servers on the same address: their origins differ in the port alone, so the policy has
    // to tell them apart by it.
    Loopback worker("paired"), hub("model");
    std::string jpeg = small_jpeg();
    ASSERT_FALSE(jpeg.empty());

    // Success and failure both send a report, so the test gets three answers whatever the policy
    // does and can compare them instead of timing out.
    std::string script =
        "const b = window.__VOXTERA__;\n"
        "const report = (what, value) => b.invoke('report', { what, value });\n"
        "const img = new Image();\n"
        "img.onload = () => report('hero', img.naturalWidth + 'x' + img.naturalHeight);\n"
        "img.onerror = () => report('hero', 'error');\n"
        "img.src = '/dictate-hero.png';\n"
        "fetch('" +
        worker.origin() +
        "/auth/device/start', { method: 'POST' }).then((r) => r.text())\n"
        "  .then((t) => report('worker', t), () => report('worker', 'blocked'));\n"
        "fetch('" +
        hub.origin() +
        "/model.onnx').then((r) => r.text())\n"
        "  .then((t) => report('hub', t), () => report('hub', 'blocked'));\n";
    fw::AssetTable table;
    auto add = [&](std::string path, const std::string& bytes) {
        // The table holds the compressed bytes, while the hash below is taken over the plain ones,
        // because a browser checks a script hash against the decoded source.
        table.assets.push_back({path, fw::testing::brotli_compress(bytes)});
        if (fw::is_script_path(path)) table.script_hashes.push_back(fw::sha256_source(bytes));
    };
    add("/index.html",
        "<!doctype html><html><head><script type=\"module\" src=\"/assets/t.js\"></script></head><body></body></html>");
    add("/assets/t.js", script);
    add("/dictate-hero.png", jpeg);

    // The worker host is one of the four listed origins; the model hub is not.
    fw::PolicyHosts hosts{"https://api.example", worker.origin(), "https://example", "https://updates.example"};
    fw::testing::TempDir data;
    fw::GtkMainThread main;
    fw::GtkWindowSystem windows(
        main, table,
        [&](std::string_view nonce) { return fw::content_security_policy(hosts, table.script_hashes, nonce); },
        data.path().string());
    fw::fakes::FakePlatform fakes;
    fw::ThreadPool pool{1};
    fw::AppContext context;
    // The main thread, the window system and the pool are real; the other services come from the
    // fakes.
    fw::App app(fw::Platform{main, windows, fakes.tray, fakes.shortcuts, fakes.keys, fakes.autostart, fakes.process,
                             pool, fakes.opener, fakes.accessibility, fakes.updater},
                context);
    // Keyed by what is reported, so a repeated report replaces its entry and the size reaches 3
    // only when all three kinds have arrived.
    std::map<std::string, std::string> reports;
    app.commands().add("report", [&](const fw::Invocation& inv) -> voxtera::expected<Json, std::string> {
        reports[inv.args.value("what", "")] = inv.args.value("value", "");
        return Json(nullptr);
    });
    fw::WindowDescription d;
    d.label = "settings";
    d.page = "index.html";
    d.visible = true;
    ASSERT_TRUE(windows.create_window(d).has_value());
    ASSERT_TRUE(fw::testing::run_until([&] { return reports.size() == 3; }));
    EXPECT_EQ(reports["hero"], "32x16");
    EXPECT_EQ(reports["worker"], "paired");
    EXPECT_EQ(reports["hub"], "blocked");
    // The page would also see a failure if the answer were merely withheld from it; zero hits
    // shows that the request never reached the server.
    EXPECT_EQ(hub.hits.load(), 0);
}
