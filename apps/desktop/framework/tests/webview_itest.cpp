// Real windows and web views under the test X server: the bridge in both directions, the
// content security policy, script checks, path rules and leaving the built-in pages.
#include <framework/app.hpp>
#include <framework/app_windows.hpp>
#include <framework/fakes.hpp>
#include <framework/gtk_platform.hpp>

#include <voxtera_framework_test_pages/assets.hpp>
#include <voxtera_pages/assets.hpp>

#include "support/gtk_fixture.hpp"
#include "support/signing.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <unistd.h>

namespace fw = voxtera::framework;
using namespace std::chrono_literals;
using fw::Json;

namespace {

// Key order of objects that went through the page is the web engine's; compare as sets.
nlohmann::json unordered(const Json& j) { return nlohmann::json::parse(j.dump()); }

// What a shell command writes on its output.
std::string run_for_output(const std::string& command) {
    // Collects standard output only: a caller that wants error text must add 2>&1 to the command.
    // The exit status is dropped, and a pipe that cannot be opened gives an empty string, so
    // callers have to check the text itself.
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        // fread does not end the buffer with a zero, so the count n decides how much is appended.
        // A read of 0, at the end or on an error, stops the loop.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

fw::AppContext test_context(const fw::AssetTable& assets) {
    auto ctx = fw::make_app_context(fw::build_settings(), assets);
    EXPECT_TRUE(ctx.has_value());
    return *ctx;
}

// The real main thread and windows; fakes for the rest.
struct Harness {
    explicit Harness(const fw::AssetTable& assets)
        : context(test_context(assets)),
          windows(
              main, assets, [this](std::string_view nonce) { return context.csp(nonce); }, data.path().string()),
          app(fw::Platform{main, windows, fakes.tray, fakes.shortcuts, fakes.keys, fakes.autostart, fakes.process, pool,
                           fakes.opener, fakes.accessibility, fakes.updater},
              context) {
        auto& c = app.commands();
        c.add("probe_ran", [this](const fw::Invocation& inv) -> voxtera::expected<Json, std::string> {
            // The arguments and the window label are pushed in the same call, so an index means
            // the same page load in both vectors.
            probes.push_back(inv.args);
            probe_windows.push_back(inv.window);
            return Json(nullptr);
        });
        c.add("inline_ran", [this](const fw::Invocation&) -> voxtera::expected<Json, std::string> {
            ++inline_runs;
            return Json(nullptr);
        });
        c.add("test_hello", [this](const fw::Invocation& inv) -> voxtera::expected<Json, std::string> {
            // Keeps the arguments as the shell saw them and also sends them back, so a test can
            // check each direction on its own.
            hello = inv.args;
            return Json{{"echo", inv.args}, {"window", inv.window}};
        });
        // The quotes and the characters outside ASCII are there to go through the bridge's
        // escaping; the page must get this exact text as its error.
        c.add("test_fail", [](const fw::Invocation&) -> voxtera::expected<Json, std::string> {
            return voxtera::unexpected("Falhou: \"erro\" de teste…");
        });
        c.add_async("test_async", [](const fw::Invocation& inv, fw::Reply reply) {
            // The delay is read before the thread starts. The thread holds copies of the reply and
            // the delay and does not touch inv, which is a reference that belongs to the call. The
            // answer therefore comes after the handler has returned, and from another thread.
            int delay = inv.args.value("delay", 0);
            std::thread([reply, delay] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                reply.resolve("done later");
            }).detach();
        });
        c.add("test_echo", [](const fw::Invocation& inv) -> voxtera::expected<Json, std::string> { return inv.args; });
        c.add("test_report", [this](const fw::Invocation& inv) -> voxtera::expected<Json, std::string> {
            // Reports are keyed by their "what" field, so a later one with the same key replaces
            // the earlier one, and one without the field lands under the empty key. A test that
            // waits for a second report of a kind has to erase the first.
            reports[inv.args.value("what", "")] = inv.args;
            return Json(nullptr);
        });
    }

    // The order of these members matters: they are built from top to bottom, whatever the
    // initialiser list says, and destroyed in reverse. The windows need the data folder, the
    // context and the main thread, and the app is given references to the members above it, so it
    // must come last. The command handlers and the policy callback hold this, so a Harness must
    // stay where it was built.
    fw::testing::TempDir data;
    fw::AppContext context;
    fw::GtkMainThread main;
    fw::GtkWindowSystem windows;
    fw::fakes::FakePlatform fakes;
    fw::ThreadPool pool{2};
    fw::App app;

    std::vector<Json> probes;
    std::vector<std::string> probe_windows;
    int inline_runs = 0;
    Json hello;
    std::map<std::string, Json> reports;

    // A failed creation is recorded with EXPECT, because an ASSERT cannot return from a function
    // that yields a value. The caller then gets a null pointer, though most tests ignore the
    // result and go by what the page reports.
    fw::Window* open(const std::string& label, const std::string& page) {
        fw::WindowDescription d;
        d.label = label;
        d.page = page;
        d.title = label;
        d.inner_size = {400, 300};
        d.visible = true;
        auto w = windows.create_window(d);
        EXPECT_TRUE(w.has_value());
        return w.has_value() ? *w : nullptr;
    }
};

}  // namespace

TEST(WebViewBridge, CommandsEventsAndErrorsTravelBothWays) {
    VOXTERA_REQUIRE_DISPLAY();
    Harness h(fw::testing::test_pages());
    h.open("settings", "index.html");
    // The four reports come in no fixed order, since the async answer is sent from its own thread.
    // All must be there before the values are compared.
    ASSERT_TRUE(fw::testing::run_until([&] {
        return h.reports.count("listening") && h.reports.count("async") && h.reports.count("error") &&
               h.reports.count("hello_answer");
    }));
    // An ASSERT, because the lines below index the first probe. Exactly one also shows that the
    // page was loaded once.
    ASSERT_EQ(h.probes.size(), 1u);
    EXPECT_EQ(h.probes[0]["path"], "/index.html");
    EXPECT_EQ(h.probes[0]["label"], "settings");
    EXPECT_EQ(h.probes[0]["margin"], "7px");  // the inline style with the page's nonce applied
    EXPECT_EQ(h.probe_windows[0], "settings");

    EXPECT_EQ(unordered(h.hello), unordered(Json{{"n", 1}, {"text", "olá"}}));
    // The expected value is built from what the shell recorded, so this checks the way back to the
    // page, while the line before checks the way in.
    EXPECT_EQ(unordered(h.reports["hello_answer"]["value"]),
              unordered(Json{{"echo", h.hello}, {"window", "settings"}}));
    EXPECT_EQ(h.reports["error"]["value"], "Falhou: \"erro\" de teste…");
    EXPECT_EQ(h.reports["error"]["type"], "string");
    EXPECT_EQ(h.reports["async"]["value"], "done later");

    // An event from another thread, with a payload that would break any script it was pasted into.
    Json payload = {{"text", "</script><b>'\"x\"'</b>\\u2028\xe2\x80\xa8"}, {"n", 42}, {"list", {1, nullptr, true}}};
    // The main thread is blocked in join while emit runs, so emit must not wait for the main
    // thread: it has to queue the event and return. Delivery happens in the wait that follows.
    std::thread([&] { h.app.events().emit("test-event", payload); }).join();
    ASSERT_TRUE(fw::testing::run_until([&] { return h.reports.count("event") > 0; }));
    EXPECT_EQ(unordered(h.reports["event"]["value"]), unordered(payload));

    // An event nobody listens to is not delivered.
    h.reports.erase("event");
    h.app.events().emit("other-event", Json(1));
    // There is nothing to wait for when the expected result is silence, so a fixed time passes in
    // which a wrong delivery would show up.
    fw::testing::run_for(300ms);
    EXPECT_EQ(h.reports.count("event"), 0u);
}

TEST(WebViewBridge, ArgumentsThatAreNotJsonAreRefusedWithAText) {
    VOXTERA_REQUIRE_DISPLAY();
    Harness h(fw::testing::test_pages());
    h.open("settings", "index.html");
    ASSERT_TRUE(fw::testing::run_until([&] { return h.reports.count("listening") > 0; }));
    // The event makes the page try each kind of argument. It is sent after the "listening" report,
    // since an event without a listener is not delivered.
    h.app.events().emit("test-unserialisable", Json(nullptr));
    // The first field completes the report key, so "symbol" is looked up as "args-symbol"; the
    // second is the whole text the page must see, naming the key at fault where there is one.
    struct Case {
        std::string what, error;
    } refused[] = {
        {"function", "Os argumentos de test_echo não podem ser enviados ao aplicativo: \"callback\" é uma função."},
        {"nested", "Os argumentos de test_echo não podem ser enviados ao aplicativo: \"1\" é uma função."},
        {"symbol", "Os argumentos de test_echo não podem ser enviados ao aplicativo: \"s\" é um símbolo."},
        {"bigint", "Os argumentos de test_echo não podem ser enviados ao aplicativo: \"n\" é um BigInt."},
        {"cyclic",
         "Os argumentos de test_echo não podem ser enviados ao aplicativo: contêm uma referência circular ou "
         "um valor que não pode ser convertido."},
    };
    // Every call is answered: a refused one never reaches the shell, a plain one is echoed.
    ASSERT_TRUE(fw::testing::run_until(
        [&] {
            // Waits for the five refused calls and the plain one together. A call left without an
            // answer would show up here as a timeout rather than as a wrong value later.
            return std::all_of(std::begin(refused), std::end(refused),
                               [&](const Case& c) { return h.reports.count("args-" + c.what) > 0; }) &&
                   h.reports.count("args-plain") > 0;
        },
        20s));
    for (const auto& c : refused) {
        const Json& r = h.reports["args-" + c.what];
        EXPECT_EQ(r["ok"], false) << c.what;
        // The page receives the refusal as a plain string, the same shape as an error returned by
        // a command.
        EXPECT_EQ(r["type"], "string") << c.what;
        EXPECT_EQ(r["value"], c.error) << c.what;
    }
    const Json& plain = h.reports["args-plain"];
    EXPECT_EQ(plain["ok"], true);
    // test_echo returns its arguments untouched, so this is what reached the shell: the moment
    // zero as ISO text, and the null kept in its place in the list.
    EXPECT_EQ(unordered(plain["value"]),
              unordered(Json{{"when", "1970-01-01T00:00:00.000Z"}, {"list", {1, "dois", nullptr}}}));
}

TEST(WebViewBridge, UnknownAndUngrantedCommandsAreRefused) {
    VOXTERA_REQUIRE_DISPLAY();
    Harness h(fw::testing::test_pages());
    // Answers are checked through the router directly with the page's own path in the next test;
    // here a page calls an unknown command and an ungranted operation.
    h.app.commands().add("probe_ran", [&](const fw::Invocation& inv) -> voxtera::expected<Json, std::string> {
        h.probes.push_back(inv.args);
        return Json(nullptr);
    });
    h.open("settings", "index.html");
    ASSERT_TRUE(fw::testing::run_until([&] { return h.reports.count("listening") > 0; }));
    // Each answer is a success flag and the payload as text.
    std::vector<std::pair<bool, std::string>> answers;
    for (std::string cmd : {"no_such_command", "framework:window.set_size", "framework:window.is_maximized"}) {
        // The router is called directly, without a page in between. Each command gets a fresh
        // reply, and the size is checked right after the loop with no waiting, so these three must
        // be answered before handle_page_message returns.
        fw::Reply r([&answers](bool ok, const std::string& p) { answers.push_back({ok, p}); });
        fw::handle_page_message(h.app.commands(), "settings", "voxtera://app/index.html",
                                Json{{"kind", "invoke"}, {"cmd", cmd}}.dump(), r);
    }
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0], (std::pair<bool, std::string>{false, "Comando desconhecido: no_such_command"}));
    EXPECT_EQ(answers[1], (std::pair<bool, std::string>{false, "Operação não permitida: framework:window.set_size"}));
    // A success carries the result as JSON, so true here means that the call was allowed and
    // "false" is its result: the window is not maximised. The two refusals above carry their bare
    // text.
    EXPECT_EQ(answers[2], (std::pair<bool, std::string>{true, "false"}));
}

TEST(WebViewPolicy, InlineScriptIsRefused) {
    VOXTERA_REQUIRE_DISPLAY();
    Harness h(fw::testing::test_pages());
    h.open("settings", "inline.html");
    // The probe shows that the page loaded and that its permitted script can reach the shell.
    // Without it, a count of zero inline runs could just mean that nothing had loaded.
    ASSERT_TRUE(fw::testing::run_until([&] { return !h.probes.empty(); }));
    fw::testing::run_for(700ms);
    EXPECT_EQ(h.inline_runs, 0);
}

TEST(WebViewPolicy, TamperedScriptDoesNotRun) {
    VOXTERA_REQUIRE_DISPLAY();
    // A copy of the table, so the change does not leak into other tests.
    fw::AssetTable tampered = fw::testing::test_pages();
    for (auto& a : tampered.assets) {
        if (a.path == "/assets/app.js") {
            // The script is unpacked, one byte is changed ("olá" becomes "Olá", with the same
            // length) and it is packed again. Nothing else in the table is touched, so the content
            // no longer agrees with what was recorded for it at build time. The script has to
            // contain "olá" for this to work.
            auto bytes = fw::brotli_decompress(a.compressed);
            ASSERT_TRUE(bytes.has_value());
            (*bytes)[bytes->find("olá")] = 'O';
            a.compressed = fw::testing::brotli_compress(*bytes);
        }
    }
    Harness h(tampered);
    h.open("settings", "index.html");
    ASSERT_TRUE(fw::testing::run_until([&] { return !h.probes.empty(); }));
    fw::testing::run_for(700ms);
    // The probe arrived, so the page itself ran. A null hello and no reports mean that the changed
    // script did nothing at all.
    EXPECT_TRUE(h.hello.is_null());
    EXPECT_TRUE(h.reports.empty());
}

TEST(WebViewPaths, RequestsFollowThePathRules) {
    VOXTERA_REQUIRE_DISPLAY();
    Harness h(fw::testing::test_pages());
    h.open("a", "settings");       // no such page: the main page
    h.open("b", "sub/");           // folder with an index
    h.open("c", "indicator");      // ".html" added
    h.open("d", "%69nline.html");  // percent-decoded
    ASSERT_TRUE(fw::testing::run_until([&] { return h.probes.size() == 4 && !h.hello.is_null(); }));
    std::map<std::string, std::string> paths;
    // The four windows load in any order, so the paths are sorted out by window label and not by
    // position.
    for (size_t i = 0; i < h.probes.size(); ++i) paths[h.probe_windows[i]] = h.probes[i]["path"];
    // The page sees the address it was asked for, not the file that was served: the main page
    // answers here, yet the path stays "/settings".
    EXPECT_EQ(paths["a"], "/settings");
    EXPECT_EQ(paths["b"], "/sub/");
    EXPECT_EQ(paths["c"], "/indicator");
    // Decoding is done for the lookup only: %69 is the letter i, so inline.html is found, while
    // the address keeps its escape.
    EXPECT_EQ(paths["d"], "/%69nline.html");
    // These are the arguments that index.html sends in the first test, so the main page's script
    // ran for the name that matches no page.
    EXPECT_EQ(unordered(h.hello), unordered(Json{{"n", 1}, {"text", "olá"}}));
}

TEST(WebViewPolicy, PagesCannotLeaveTheBuiltInPages) {
    VOXTERA_REQUIRE_DISPLAY();
    httplib::Server server;
    // Atomic because the server's thread counts while the test thread reads.
    std::atomic<int> hits{0};
    server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content(
            "<script>window.__VOXTERA__ && window.__VOXTERA__.invoke('probe_ran', {path: 'outside'})</script>",
            "text/html");
    });
    // Bound before the thread starts, so the port is known when the address is put together.
    // Letting the system choose avoids a clash with other programs.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    std::string outside = "http://127.0.0.1:" + std::to_string(port) + "/";

    Harness h(fw::testing::test_pages());
    h.open("settings", "index.html");
    ASSERT_TRUE(fw::testing::run_until([&] { return h.reports.count("listening") > 0; }));
    // The page tries to navigate and to open a window; the shell tries a foreign load too.
    h.app.events().emit("test-escape", Json(outside));
    h.windows.load_uri("settings", outside);
    fw::testing::run_for(1000ms);
    // No request at all may arrive, so the navigation has to be stopped before the network and not
    // after the answer.
    EXPECT_EQ(hits.load(), 0);
    EXPECT_TRUE(h.windows.current_uri("settings").starts_with("voxtera://app/")) << h.windows.current_uri("settings");
    // The outside page would call probe_ran if it ever ran with the bridge, so the count must
    // still be that of the first load.
    EXPECT_EQ(h.probes.size(), 1u);

    // A message that claims to come from another page is refused by the bridge.
    std::string error;
    fw::Reply r([&](bool ok, const std::string& p) { error = ok ? "" : p; });
    // The label is right and the command exists; only the address is foreign, so the refusal has
    // to come from the address. An accepted call would leave the error empty and fail the
    // comparison.
    fw::handle_page_message(h.app.commands(), "settings", outside,
                            Json{{"kind", "invoke"}, {"cmd", "test_hello"}}.dump(), r);
    EXPECT_EQ(error, "Os comandos só estão disponíveis para as páginas do aplicativo.");
    // The serving thread sits in listen_after_bind until the server is stopped, so joining first
    // would hang.
    server.stop();
    serving.join();
}

TEST(WebViewWindow, APressOnThePageStartsAWindowDrag) {
    VOXTERA_REQUIRE_DISPLAY();
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
    Harness h(fw::testing::test_pages());
    fw::Window* w = h.open("settings", "index.html");
    ASSERT_TRUE(fw::testing::run_until([&] { return h.reports.count("listening") > 0; }));
    (void)w->set_position({0, 0});
    // Gives the window time to arrive at the top left corner, because the pointer is aimed at
    // screen coordinates.
    fw::testing::run_for(300ms);
    // The point 150, 120 is inside the 400 by 300 window now placed at 0, 0. The button stays
    // down, since a drag starts from a press that is still held.
    ASSERT_EQ(std::system("xdotool mousemove 150 120 mousedown 1"), 0);
    ASSERT_TRUE(fw::testing::run_until([&] { return h.reports.count("drag") > 0; }, 10s));
    EXPECT_EQ(h.reports["drag"]["value"], "started");
    // Let go of the button, or it would still be pressed on the display for the tests that follow.
    ASSERT_EQ(std::system("xdotool mouseup 1"), 0);
    fw::testing::run_for(200ms);
}

TEST(WebViewPolicy, PermissionRequestsAreRefused) {
    VOXTERA_REQUIRE_DISPLAY();
    Harness h(fw::testing::test_pages());
    h.open("settings", "index.html");
    ASSERT_TRUE(fw::testing::run_until([&] { return h.reports.count("listening") > 0; }));
    fw::testing::run_for(200ms);
    h.app.events().emit("test-permission", Json(nullptr));
    ASSERT_TRUE(
        fw::testing::run_until([&] { return h.reports.count("notification") && h.reports.count("geolocation"); }, 10s));
    // Any answer except "granted" will do, so the test does not depend on how the engine words its
    // refusal.
    EXPECT_NE(h.reports["notification"]["value"], "granted");
    EXPECT_NE(h.reports["geolocation"]["value"], "granted");
}

TEST(AppWindows, SettingsAndIndicatorAreCreatedAsDescribed) {
    VOXTERA_REQUIRE_DISPLAY();
    Harness h(fw::testing::test_pages());
    ASSERT_TRUE(fw::create_app_windows(h.windows, h.main, 300ms).has_value());
    fw::Window* settings = h.windows.find("settings");
    fw::Window* indicator = h.windows.find("indicator");
    ASSERT_TRUE(settings && indicator);
    EXPECT_FALSE(settings->is_visible());
    EXPECT_FALSE(indicator->is_visible());
    // The reveal shows the settings window even though its page never asks.
    ASSERT_TRUE(fw::testing::run_until([&] { return settings->is_visible(); }, 5s));
    EXPECT_EQ(*indicator->inner_size(), (fw::Size{200, 72}));
    EXPECT_EQ(indicator->focus(), voxtera::unexpected(std::string("the window cannot take the keyboard focus")));

    // Operations from another thread are posted to the main thread.
    std::thread([&] {
        // Both calls run while the main thread is blocked in join, so neither may wait for it.
        // Success for show means only that the request was posted, which is why visibility is
        // waited for afterwards. A size has to be returned at once, so off the main thread the
        // call gives an error.
        EXPECT_TRUE(indicator->show().has_value());
        EXPECT_FALSE(indicator->inner_size().has_value());
    }).join();
    ASSERT_TRUE(fw::testing::run_until([&] { return indicator->is_visible(); }, 5s));
    // It grows for a message and takes its own size back, shown or not.
    ASSERT_TRUE(fw::resize_indicator(h.windows, *indicator, {560, 94}).has_value());
    // A resize takes effect some time after the call returns, so the size is polled and not
    // compared straight away.
    EXPECT_TRUE(fw::testing::run_until([&] { return *indicator->inner_size() == fw::Size{560, 94}; }, 5s))
        << indicator->inner_size()->width << "x" << indicator->inner_size()->height;
    ASSERT_TRUE(fw::resize_indicator(h.windows, *indicator, {200, 72}).has_value());
    EXPECT_TRUE(fw::testing::run_until([&] { return *indicator->inner_size() == fw::Size{200, 72}; }, 5s))
        << indicator->inner_size()->width << "x" << indicator->inner_size()->height;
    std::thread([&] { (void)indicator->hide(); }).join();
    ASSERT_TRUE(fw::testing::run_until([&] { return !indicator->is_visible(); }, 5s));

    // Closing hides and keeps the window.
    settings->request_close();
    fw::testing::run_for(200ms);
    // The same pointer proves that the window was kept, not destroyed and made again.
    EXPECT_EQ(h.windows.find("settings"), settings);
    EXPECT_FALSE(settings->is_visible());
    EXPECT_TRUE(fw::show_settings_window(h.windows, h.main).has_value());
    EXPECT_TRUE(settings->is_visible());
}

TEST(GtkPlatformWiring, TheWholePlatformRunsTheBuiltInPages) {
    VOXTERA_REQUIRE_DISPLAY();
    fw::testing::TempDir data;
    // Set before the platform is built, so that the autostart entry enabled below is written under
    // the temporary folder and not in the user's own configuration.
    fw::testing::ScopedEnv config("XDG_CONFIG_HOME", (data.path() / "config").string());
    auto context = test_context(fw::testing::test_pages());
    fw::GtkPlatform platform(context, {{"voxtera"}, "/opt/voxtera/voxtera", {}, (data.path() / "web").string(), {}});
    fw::App app(platform.platform(), context);
    std::vector<std::string> probes;
    app.commands().add("probe_ran", [&](const fw::Invocation& inv) -> voxtera::expected<Json, std::string> {
        probes.push_back(inv.window);
        return Json(nullptr);
    });
    ASSERT_TRUE(fw::create_app_windows(app.windows(), app.main(), 10s).has_value());
    ASSERT_TRUE(fw::testing::run_until([&] { return probes.size() == 2; }));
    // The two pages load in either order, so the labels are sorted before the comparison.
    std::sort(probes.begin(), probes.end());
    EXPECT_EQ(probes, (std::vector<std::string>{"indicator", "settings"}));
    EXPECT_TRUE(app.platform().accessibility.is_trusted());
    ASSERT_TRUE(app.platform().autostart.enable().has_value());
    EXPECT_TRUE(std::filesystem::exists(data.path() / "config" / "autostart" / "com.quorvandel.voxtera.desktop"));
    // Work posted from another thread runs on the main thread, in order.
    std::vector<int> order;
    std::thread([&] {
        // i is captured by value because the loop has moved on when the work runs. The vector is
        // only touched by the posted work and by this test, both on the main thread, so it needs
        // no lock.
        for (int i = 0; i < 100; ++i) app.main().post([&order, i] { order.push_back(i); });
    }).join();
    ASSERT_TRUE(fw::testing::run_until([&] { return order.size() == 100; }));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_TRUE(app.main().is_main_thread());
}

TEST(BuiltInPages, TheMainPageShowsItsWindow) {
    VOXTERA_REQUIRE_DISPLAY();
    // The embedded pages (the real ones once built, else the placeholder set) run under the
    // policy with their build-time hashes; the main page shows its window itself.
    Harness h(voxtera::pages::builtin_assets());
    // With the automatic reveal put off for an hour, the window can become visible in time only if
    // the page asks for it.
    ASSERT_TRUE(fw::create_app_windows(h.windows, h.main, std::chrono::hours(1)).has_value());
    fw::Window* settings = h.windows.find("settings");
    ASSERT_TRUE(fw::testing::run_until([&] { return settings->is_visible(); }));
}

TEST(AppWindows, ClicksPassThroughTheIndicatorManagedOrNot) {
    VOXTERA_REQUIRE_DISPLAY();
    for (const char* tool : {"xdotool", "xwininfo", "xprop"}) {
        if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << tool << " is not installed";
    }
    struct Case {
        fw::IndicatorStacking stacking;
        const char* override_redirect;  // as xwininfo tells it
    } cases[] = {{fw::IndicatorStacking::managed, "no"}, {fw::IndicatorStacking::unmanaged, "yes"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.override_redirect);
        // A new harness for each case, so that no "drag" report from the managed case can satisfy
        // the unmanaged one.
        Harness h(fw::testing::test_pages());
        ASSERT_TRUE(fw::create_app_windows(h.windows, h.main, std::chrono::hours(1), {}, c.stacking).has_value());
        fw::Window* indicator = h.windows.find("indicator");
        ASSERT_TRUE(indicator->show().has_value());
        // Both pages must be running before the clicks, otherwise a missing report would prove
        // nothing.
        ASSERT_TRUE(fw::testing::run_until([&] { return h.probe_windows.size() == 2; }));
        EXPECT_EQ(indicator->focus(), voxtera::unexpected(std::string("the window cannot take the keyboard focus")));
        // This program's indicator (other test programs may show theirs on the same display).
        const std::string id = run_for_output("xdotool search --all --pid " + std::to_string(::getpid()) +
                                              " --name '^Voxtera Indicator$' | head -n 1 | tr -d '\\n'");
        ASSERT_FALSE(id.empty());
        // Error output is included so that a failed lookup shows its reason in the test's message.
        const std::string info = run_for_output("xwininfo -id " + id + " 2>&1");
        EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos) << info;
        EXPECT_NE(info.find(std::string("Override Redirect State: ") + c.override_redirect), std::string::npos) << info;
        // A notification to the window system: Xwayland's window managers give the focus to an
        // unmanaged window of no such kind.
        const std::string kind = run_for_output("xprop -id " + id + " _NET_WM_WINDOW_TYPE 2>&1");
        EXPECT_NE(kind.find("_NET_WM_WINDOW_TYPE_NOTIFICATION"), std::string::npos) << kind;
        auto monitor = h.windows.primary_monitor();
        ASSERT_TRUE(monitor.has_value());
        // The expected place is worked out from the monitor and the window's own size. The line
        // end in the search below keeps a shorter number from matching the start of a longer one,
        // such as 54 in 540.
        fw::Position at = fw::indicator_position(*monitor, *indicator->inner_size());
        // Placed where it was put, managed or not.
        EXPECT_NE(info.find("Absolute upper-left X:  " + std::to_string(static_cast<int>(at.x)) + "\n"),
                  std::string::npos)
            << info;
        // The indicator is 200 by 72, so adding 100 and 36 aims at its centre.
        std::string click = "xdotool mousemove " + std::to_string(static_cast<int>(at.x) + 100) + " " +
                            std::to_string(static_cast<int>(at.y) + 36) + " click 1";
        fw::testing::run_for(300ms);
        ASSERT_EQ(std::system(click.c_str()), 0);
        fw::testing::run_for(700ms);
        // The page reports "drag" when it is pressed, so no report means that the click did not
        // reach it.
        EXPECT_EQ(h.reports.count("drag"), 0u);
        // The same click reaches the page once the window takes mouse events again.
        ASSERT_TRUE(indicator->set_ignore_mouse(false).has_value());
        fw::testing::run_for(200ms);
        ASSERT_EQ(std::system(click.c_str()), 0);
        EXPECT_TRUE(fw::testing::run_until([&] { return h.reports.count("drag") > 0; }, 10s));
    }
}

namespace {

// The web engine's page processes started by this test program (its descendants).
int web_processes() {
    std::multimap<int, std::pair<int, std::string>> children;  // parent -> (pid, name)
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, name, state;
        int ppid = 0;
        // Entries of /proc that are not processes have no readable stat, and a process may end
        // between the listing and the read; both are skipped. The "self" links repeat this program
        // under its own parent, which the walk never visits, so nothing is counted twice.
        if (!(stat >> pid >> name >> state >> ppid) || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
        children.emplace(ppid, std::make_pair(std::stoi(pid), name));
    }
    int n = 0;
    std::vector<int> todo{static_cast<int>(::getpid())};
    while (!todo.empty()) {
        const int parent = todo.back();
        todo.pop_back();
        auto [b, e] = children.equal_range(parent);
        for (auto it = b; it != e; ++it) {
            todo.push_back(it->second.first);
            // The name is in parentheses in stat, hence the opening one here. WebKitWebProcess has
            // 16 characters, so its last s is cut off. The comparison adds 1 or 0.
            n += it->second.second.starts_with("(WebKitWebProces");  // the kernel keeps 15 characters
        }
    }
    return n;
}

}  // namespace

TEST(WebViewWindow, AWindowHiddenLongEnoughLetsItsPageGoAndTakesItUpWhereItWas) {
    VOXTERA_REQUIRE_DISPLAY();
    Harness h(fw::testing::test_pages());
    fw::WindowDescription d;
    d.label = "settings";
    d.page = "index.html";
    d.title = "settings";
    d.inner_size = {400, 300};
    d.visible = true;
    d.release_page_when_hidden_for = 400ms;
    auto created = h.windows.create_window(d);
    ASSERT_TRUE(created.has_value());
    fw::Window* w = *created;
    ASSERT_TRUE(fw::testing::run_until([&] { return h.probes.size() == 1; }));
    // Where the user is on the page lives in its address.
    const std::string kept = std::string(fw::page_origin) + "/index.html#styles";
    // Only the fragment differs from the loaded address, so the page is not loaded again; the
    // probe count further down is still 1.
    h.windows.load_uri("settings", kept);
    ASSERT_TRUE(fw::testing::run_until([&] { return h.windows.current_uri("settings") == kept; }));
    // Taken as a baseline, and later counts are compared with it, so page processes that belong to
    // something else in this program do not matter as long as their number holds.
    const int with_page = web_processes();
    ASSERT_GE(with_page, 1);

    // Hidden for less than the delay: the page stays.
    ASSERT_TRUE(w->hide().has_value());
    fw::testing::run_for(150ms);
    ASSERT_TRUE(w->show().has_value());
    // The window was hidden for 150 ms and now waits 600 ms more, well past the 400 ms delay. A
    // release still pending from the hide would have happened by now.
    fw::testing::run_for(600ms);
    EXPECT_EQ(h.probes.size(), 1u);
    EXPECT_EQ(web_processes(), with_page);

    // Hidden for longer: the page and its process go; events meanwhile reach nobody.
    ASSERT_TRUE(w->hide().has_value());
    ASSERT_TRUE(fw::testing::run_until([&] { return web_processes() == with_page - 1; }, 10s));
    h.app.events().emit("test-event", Json(1));
    fw::testing::run_for(200ms);
    EXPECT_FALSE(w->is_visible());

    // Shown again: the page is loaded anew at the address it had.
    ASSERT_TRUE(w->show().has_value());
    // The second probe can come only from a fresh load, as the first page's process is gone.
    ASSERT_TRUE(fw::testing::run_until([&] { return h.probes.size() == 2; }));
    EXPECT_EQ(h.windows.current_uri("settings"), kept);
    EXPECT_EQ(h.probes[1]["path"], "/index.html");
    // This page never shows its window: it comes into sight after a short wait all the same.
    EXPECT_TRUE(fw::testing::run_until([&] { return w->is_visible(); }));
    EXPECT_EQ(web_processes(), with_page);
}

TEST(WebViewWindow, AWindowThatPaintsBeforeItIsShownStaysOutOfSightUntilShown) {
    VOXTERA_REQUIRE_DISPLAY();
    Harness h(fw::testing::test_pages());
    fw::WindowDescription d;
    d.label = "settings";
    d.page = "index.html";
    d.title = "settings";
    d.inner_size = {400, 300};
    d.centered = true;
    d.paint_before_shown = true;
    auto created = h.windows.create_window(d);
    ASSERT_TRUE(created.has_value());
    fw::Window* w = *created;
    // The page runs while the window is out of sight, and the window counts as hidden.
    ASSERT_TRUE(fw::testing::run_until([&] { return h.probes.size() == 1; }));
    EXPECT_FALSE(w->is_visible());
    ASSERT_TRUE(w->show().has_value());
    ASSERT_TRUE(fw::testing::run_until([&] { return w->is_visible(); }));
    // Shown: on the screen, centred on the work area, focused.
    GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default());
    // A display need not have a primary monitor; the first one stands in for it then.
    if (!m) m = gdk_display_get_monitor(gdk_display_get_default(), 0);
    GdkRectangle area;
    gdk_monitor_get_workarea(m, &area);
    int x = -1, y = -1;
    ASSERT_TRUE(fw::testing::run_until(
        [&] {
            GList* tops = gtk_window_list_toplevels();
            // Looks at this program's visible top-level windows; if there were several, the last
            // in the list would decide. The list belongs to the caller and is freed, the windows
            // in it do not.
            for (GList* l = tops; l; l = l->next) {
                if (gtk_widget_get_visible(GTK_WIDGET(l->data))) gtk_window_get_position(GTK_WINDOW(l->data), &x, &y);
            }
            g_list_free(tops);
            // The coordinates start at -1, so with a work area at 0, 0 the wait cannot end before
            // a visible window has been found at a place on the screen.
            return x >= area.x && y >= area.y;
        },
        5s))
        << x << "," << y;
    // With the lower bounds from the wait, this puts the whole 400 by 300 window inside the work
    // area. In an area 1280 wide, a centred window starts at 440 and ends at 840.
    EXPECT_LE(x + 400, area.x + area.width);
    EXPECT_LE(y + 300, area.y + area.height);
}
