// The command bridge, events and the framework operations through the fakes.
#include <framework/app.hpp>
#include <framework/fakes.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace fw = voxtera::framework;
using fw::Json;

namespace {

class BridgeTest : public ::testing::Test {
protected:
    fw::fakes::FakePlatform fake;
    // The lambda is called on the spot to fill in just the version; the other fields keep their
    // defaults.
    fw::AppContext context = [] {
        fw::AppContext c;
        c.version = "0.2.32";
        return c;
    }();
    // Built from the two members above, so it has to be declared after them. It is also destroyed
    // before them, while the platform it uses still exists.
    fw::App app{fake.platform(), context};
    // Borrowed from fake.windows, which owns both windows. The pointers are set in SetUp and hold
    // only while the windows exist.
    fw::fakes::FakeWindow* settings = nullptr;
    fw::fakes::FakeWindow* indicator = nullptr;

    void SetUp() override {
        fw::WindowDescription s;
        s.label = "settings";
        s.page = "index.html";
        fw::WindowDescription i;
        i.label = "indicator";
        i.page = "indicator.html";
        // The window operation test depends on this: the indicator must not take the focus when it
        // is shown.
        i.focusable = false;
        ASSERT_TRUE(fake.windows.create_window(s).has_value());
        ASSERT_TRUE(fake.windows.create_window(i).has_value());
        settings = fake.windows.window("settings");
        indicator = fake.windows.window("indicator");
    }
};

}  // namespace

TEST_F(BridgeTest, SyncCommandsKnowTheirWindowAndAnswerOnce) {
    // A synchronous command returns its answer, and the bridge turns it into the one reply. The
    // calling window's label comes with the invocation, so the page does not have to send it.
    app.commands().add("who", [](const fw::Invocation& inv) -> voxtera::expected<Json, std::string> {
        return Json{{"window", inv.window}, {"args", inv.args}};
    });
    settings->page_invoke("who", Json{{"x", 1}});
    indicator->page_invoke("who");
    ASSERT_EQ(settings->replies.size(), 1u);
    EXPECT_TRUE(settings->replies[0].ok);
    EXPECT_EQ(settings->replies[0].value, (Json{{"window", "settings"}, {"args", {{"x", 1}}}}));
    // Arguments left out arrive as an empty object and not as null, so a command can look up keys
    // without checking first.
    EXPECT_EQ(indicator->replies[0].value, (Json{{"window", "indicator"}, {"args", Json::object()}}));
}

TEST_F(BridgeTest, FailuresArriveAsThePlainErrorText) {
    app.commands().add("bad", [](const fw::Invocation&) -> voxtera::expected<Json, std::string> {
        return voxtera::unexpected("Falhou…");
    });
    // An exception does not leave the bridge: its what() text becomes the error, in the same form
    // as a returned one.
    app.commands().add("throws", [](const fw::Invocation&) -> voxtera::expected<Json, std::string> {
        throw std::runtime_error("boom");
    });
    // An unknown command and a framework operation that was not granted give different texts.
    // Names starting with "framework:" are reported as not allowed, so the page can tell a typing
    // error from a refusal.
    struct Case {
        std::string command, error;
    } cases[] = {
        {"bad", "Falhou…"},
        {"throws", "boom"},
        {"nope", "Comando desconhecido: nope"},
        {"framework:window.set_title", "Operação não permitida: framework:window.set_title"},
        {"framework:global_shortcut.register", "Operação não permitida: framework:global_shortcut.register"},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so that exactly one reply can be asserted and read at index 0.
        settings->replies.clear();
        settings->page_invoke(c.command);
        ASSERT_EQ(settings->replies.size(), 1u) << c.command;
        EXPECT_FALSE(settings->replies[0].ok);
        EXPECT_EQ(settings->replies[0].error, c.error);
    }
}

TEST_F(BridgeTest, PageLoadedListenersRunAfterTheWindowsSubscriptionsAreGone) {
    settings->page_invoke("framework:event.listen", Json{{"event", "app-state"}});
    std::vector<std::string> loaded;
    app.on_page_loaded([&](const std::string& label) {
        // Checked inside the listener, because the order matters: a subscription added by the new
        // page must not be swept away by a clean-up that runs after it.
        EXPECT_FALSE(app.events().is_listening(label, "app-state"));
        loaded.push_back(label);
    });
    // Makes sure there was a subscription to lose, otherwise the check in the listener would prove
    // nothing.
    ASSERT_TRUE(app.events().is_listening("settings", "app-state"));
    fake.windows.loaded_handler("settings");  // the page reloaded (or its web process came back)
    EXPECT_EQ(loaded, std::vector<std::string>{"settings"});
}

TEST_F(BridgeTest, DeclaredArgumentsAreCheckedBeforeTheCommandRuns) {
    int runs = 0;
    // Each entry gives a name and a type, and a third value of true makes the argument required.
    // Only "flag" is required here.
    app.commands().add("typed",
                       {{"flag", fw::ArgType::Boolean, true},
                        {"name", fw::ArgType::Text},
                        {"limit", fw::ArgType::NonNegativeInteger},
                        {"input", fw::ArgType::ObjectOrArray}},
                       [&](const fw::Invocation& inv) -> voxtera::expected<Json, std::string> {
                           ++runs;
                           // The flag can be dereferenced without a check because the declaration
                           // already guarantees a boolean. The optional ones need a fallback: "-"
                           // for the name and 50 for the limit.
                           return Json{{"flag", *fw::bool_arg(inv.args, "flag")},
                                       {"name", fw::text_arg(inv.args, "name").value_or("-")},
                                       {"limit", fw::unsigned_arg(inv.args, "limit").value_or(50)}};
                       });
    // Null counts as absent: fine for an optional argument, an error for a required one. Nothing
    // is converted, so 1 and "true" are not booleans and "3" is not an integer. Negative and
    // fractional limits fail, zero passes, and an argument that was not declared is ignored.
    struct Case {
        Json args;
        std::optional<std::string> error;  // nothing: the command runs
    } cases[] = {
        {{{"flag", true}}, std::nullopt},
        {{{"flag", false}, {"name", nullptr}, {"limit", nullptr}, {"input", nullptr}}, std::nullopt},
        {{{"flag", true}, {"name", "x"}, {"limit", 0}, {"input", Json::array()}, {"other", "ignored"}}, std::nullopt},
        {{{"flag", true}, {"input", Json::object()}}, std::nullopt},
        {Json::object(), "Argumento obrigatório ausente em typed: flag."},
        {{{"flag", nullptr}}, "Argumento obrigatório ausente em typed: flag."},
        {{{"flag", "true"}}, "Argumento flag de typed deve ser um booleano."},
        {{{"flag", 1}}, "Argumento flag de typed deve ser um booleano."},
        {{{"flag", true}, {"name", 5}}, "Argumento name de typed deve ser um texto."},
        {{{"flag", true}, {"limit", -1}}, "Argumento limit de typed deve ser um inteiro não negativo."},
        {{{"flag", true}, {"limit", 2.5}}, "Argumento limit de typed deve ser um inteiro não negativo."},
        {{{"flag", true}, {"limit", "3"}}, "Argumento limit de typed deve ser um inteiro não negativo."},
        {{{"flag", true}, {"input", "x"}}, "Argumento input de typed deve ser um objeto ou uma lista."},
    };
    for (const auto& c : cases) {
        settings->replies.clear();
        // The counter runs on over all cases, so each one compares against its own starting value:
        // unchanged after a refusal, one higher after a success.
        int before = runs;
        settings->page_invoke("typed", c.args);
        ASSERT_EQ(settings->replies.size(), 1u) << c.args.dump();
        if (c.error) {
            EXPECT_FALSE(settings->replies[0].ok) << c.args.dump();
            EXPECT_EQ(settings->replies[0].error, *c.error);
            EXPECT_EQ(runs, before) << c.args.dump();
        } else {
            EXPECT_TRUE(settings->replies[0].ok) << c.args.dump() << " " << settings->replies[0].error;
            EXPECT_EQ(runs, before + 1);
        }
    }
    // Asynchronous commands are checked the same way.
    bool ran = false;
    app.commands().add_async("typed_async", {{"paused", fw::ArgType::Boolean, true}},
                             [&](const fw::Invocation&, fw::Reply r) {
                                 ran = true;
                                 r.resolve(nullptr);
                             });
    settings->replies.clear();
    // Called without arguments, so the required one is missing and the refusal has to come before
    // the handler is entered.
    settings->page_invoke("typed_async");
    ASSERT_EQ(settings->replies.size(), 1u);
    EXPECT_EQ(settings->replies[0].error, "Argumento obrigatório ausente em typed_async: paused.");
    EXPECT_FALSE(ran);
}

TEST_F(BridgeTest, AsyncCommandsAnswerLaterFromAnyThreadExactlyOnce) {
    std::vector<std::pair<bool, std::string>> answers;
    std::mutex mu;
    // The lock is needed because the two threads below may both try to answer.
    fw::Reply reply([&](bool ok, const std::string& p) {
        std::lock_guard lock(mu);
        answers.push_back({ok, p});
    });
    std::optional<fw::Reply> held;
    // The handler keeps a copy of the reply and returns. The copy keeps the answer open, so
    // nothing has been sent when dispatch comes back.
    app.commands().add_async("later", [&](const fw::Invocation&, fw::Reply r) { held = r; });
    app.commands().dispatch({"settings", "later", Json::object()}, reply);
    EXPECT_TRUE(answers.empty());
    std::thread a([&] { held->resolve(Json{{"n", 1}}); });
    std::thread b([&] { held->reject("second"); });
    a.join();
    b.join();
    // Which thread wins is left open. What counts is that the first answer closes the reply and
    // the other has no effect, even when both come at the same moment.
    ASSERT_EQ(answers.size(), 1u);
}

TEST_F(BridgeTest, AnUnansweredAsyncCommandStillEnds) {
    std::vector<std::pair<bool, std::string>> answers;
    // Takes the reply and lets it go without using it.
    app.commands().add_async("forgotten", [](const fw::Invocation&, fw::Reply) {});
    {
        // The block ends the local copy as well. Once the last copy is gone the reply answers with
        // an error by itself, so a page never waits for good on a command that forgot to answer.
        // Without the block, the answer could still be outstanding when it is checked.
        fw::Reply reply([&](bool ok, const std::string& p) { answers.push_back({ok, p}); });
        app.commands().dispatch({"settings", "forgotten", Json::object()}, reply);
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], (std::pair<bool, std::string>{false, "O comando terminou sem resposta."}));
}

TEST_F(BridgeTest, OnlyWellFormedMessagesFromBuiltInPagesAreHeard) {
    int runs = 0;
    app.commands().add("count", [&](const fw::Invocation&) -> voxtera::expected<Json, std::string> {
        ++runs;
        return Json(nullptr);
    });
    struct Case {
        std::string uri, message, error;
    } cases[] = {
        {"https://evil.example/", R"({"kind":"invoke","cmd":"count"})",
         "Os comandos só estão disponíveis para as páginas do aplicativo."},
        {"voxtera://appx/index.html", R"({"kind":"invoke","cmd":"count"})",
         "Os comandos só estão disponíveis para as páginas do aplicativo."},
        {"voxtera://app/index.html", "not json", "Mensagem de comando malformada."},
        {"voxtera://app/index.html", R"({"kind":"other","cmd":"count"})", "Mensagem de comando malformada."},
        {"voxtera://app/index.html", R"({"kind":"invoke","cmd":7})", "Mensagem de comando malformada."},
        {"voxtera://app/index.html", R"({"kind":5,"cmd":"count"})", "Mensagem de comando malformada."},
        {"voxtera://app/index.html", R"({"kind":null,"cmd":"count"})", "Mensagem de comando malformada."},
        {"voxtera://app/index.html", R"({"cmd":"count"})", "Mensagem de comando malformada."},
        {"voxtera://app/index.html", R"(["invoke","count"])", "Mensagem de comando malformada."},
        {"voxtera://app/index.html", R"({"kind":"invoke","cmd":"count","args":[1]})",
         "Os argumentos de count precisam ser um objeto."},
    };
    for (const auto& c : cases) {
        std::string error;
        fw::Reply r([&](bool ok, const std::string& p) { error = ok ? "" : p; });
        // Called directly, so that the address and the raw message can be chosen freely.
        fw::handle_page_message(app.commands(), "settings", c.uri, c.message, r);
        EXPECT_EQ(error, c.error) << c.uri << " " << c.message;
    }
    EXPECT_EQ(runs, 0);
    // Shows that the command itself works, so the zero above comes from the refusals.
    settings->page_invoke("count");
    EXPECT_EQ(runs, 1);
}

TEST_F(BridgeTest, EventsReachTheWindowsThatListen) {
    settings->page_invoke("framework:event.listen", Json{{"event", "app-state"}});
    indicator->page_invoke("framework:event.listen", Json{{"event", "audio-level"}});
    // Listening answers with the subscription's id, which the page has to send back later to stop
    // it.
    auto settings_id = settings->replies.at(0).value;
    ASSERT_TRUE(settings_id.is_number_unsigned());

    // Events may be emitted from any thread. The immediate join makes sure that all four have been
    // sent before the first check, so the empty list below is not a matter of timing.
    std::thread([&] {
        app.events().emit("app-state", Json{{"status", "</script>\"x\""}});
        app.events().emit("audio-level", Json(0.5));
        // Dropped: being addressed directly does not help, since the settings window has not
        // subscribed to this event.
        app.events().emit_to("settings", "audio-level", Json(0.7));
        app.events().emit_to("indicator", "audio-level", Json(0.9));
    }).join();
    EXPECT_TRUE(settings->events.empty());  // delivered on the main thread only
    fake.main.run_pending();
    ASSERT_EQ(settings->events.size(), 1u);
    EXPECT_EQ(settings->events[0].event, "app-state");
    // A closing script tag and quotes in the payload have to reach the page unchanged.
    EXPECT_EQ(settings->events[0].payload, (Json{{"status", "</script>\"x\""}}));
    ASSERT_EQ(indicator->events.size(), 2u);
    // The indicator gets the broadcast 0.5 and the 0.9 sent to it, in the order they were emitted.
    // The 0.7 was meant for the other window.
    EXPECT_EQ(indicator->events[0].payload, Json(0.5));
    EXPECT_EQ(indicator->events[1].payload, Json(0.9));

    settings->page_invoke("framework:event.unlisten", Json{{"event", "app-state"}, {"id", settings_id}});
    app.events().emit("app-state", Json(nullptr));
    fake.main.run_pending();
    // Still the one event from before: after unlisten the new one goes nowhere.
    EXPECT_EQ(settings->events.size(), 1u);

    // A new page in the indicator drops its subscriptions.
    fake.windows.loaded_handler("indicator");
    app.events().emit("audio-level", Json(0.1));
    fake.main.run_pending();
    // The count stays at 2, because loading a page ended the old page's subscription and the new
    // page has not listened yet.
    EXPECT_EQ(indicator->events.size(), 2u);
}

TEST_F(BridgeTest, ResizeNotificationGoesToTheResizedWindow) {
    settings->page_invoke("framework:event.listen", Json{{"event", "framework:window-resized"}});
    fake.windows.resize_handler("settings", {1100, 800});
    // The settings window is the only one listening, so if this resize were sent to everyone it
    // would show up there as a second event.
    fake.windows.resize_handler("indicator", {10, 10});
    fake.main.run_pending();
    ASSERT_EQ(settings->events.size(), 1u);
    EXPECT_EQ(settings->events[0].payload, (Json{{"width", 1100}, {"height", 800}}));
    EXPECT_TRUE(indicator->events.empty());
}

TEST_F(BridgeTest, WindowOperationsActOnTheCallingWindow) {
    // No window is named in the request. The operation acts on the caller, which is why the
    // indicator stays hidden.
    settings->page_invoke("framework:window.show");
    EXPECT_TRUE(settings->visible);
    EXPECT_FALSE(indicator->visible);
    settings->page_invoke("framework:window.toggle_maximize");
    settings->page_invoke("framework:window.is_maximized");
    // Reads the last reply, since the earlier operations have each added one.
    EXPECT_EQ(settings->replies.back().value, Json(true));
    settings->page_invoke("framework:window.minimize");
    EXPECT_TRUE(settings->minimized);
    settings->page_invoke("framework:window.start_dragging");
    EXPECT_EQ(settings->drag_starts, 1);
    indicator->page_invoke("framework:window.show");
    EXPECT_TRUE(indicator->visible);
    // It becomes visible without taking the focus, so typing goes on in the window the user was
    // in.
    EXPECT_FALSE(indicator->focused);
}

TEST_F(BridgeTest, UpdaterOperationsUseThePool) {
    // Nothing has been found by a check yet, so there is nothing to install and the operation is
    // refused.
    settings->page_invoke("framework:updater.download_and_install");
    EXPECT_EQ(settings->replies.back().error, "Nenhuma atualização pendente; procure atualizações primeiro.");
    settings->page_invoke("framework:updater.check");
    // Null means that there is no update; it is a successful answer and not an error.
    EXPECT_EQ(settings->replies.back().value, Json(nullptr));

    fake.updater.offered = fw::UpdateInfo{"0.2.33", "0.2.32", "2026-01-01", "notes", "http://x/app", "sig"};
    settings->page_invoke("framework:updater.check");
    // Only four of the six fields go to the page. The download address and the signature stay
    // behind.
    EXPECT_EQ(settings->replies.back().value,
              (Json{{"version", "0.2.33"}, {"currentVersion", "0.2.32"}, {"date", "2026-01-01"}, {"body", "notes"}}));
    fake.updater.fail_install = "the update signature does not verify";
    settings->page_invoke("framework:updater.download_and_install");
    EXPECT_EQ(settings->replies.back().error, "the update signature does not verify");
    fake.updater.fail_install.reset();
    // No new check is needed: a failed install keeps the pending update, so the page can simply
    // try again.
    settings->page_invoke("framework:updater.download_and_install");
    EXPECT_TRUE(settings->replies.back().ok);
    EXPECT_EQ(fake.updater.installed, std::vector<std::string>{"0.2.33"});

    fake.updater.fail_check = "update check failed: offline";
    settings->page_invoke("framework:updater.check");
    // A failed check arrives as an error and so cannot be mistaken for the null that means there
    // is no update.
    EXPECT_EQ(settings->replies.back().error, "update check failed: offline");
}

TEST_F(BridgeTest, ProcessOperations) {
    settings->page_invoke("framework:process.restart");
    EXPECT_EQ(fake.process.restarts, 1);
    // A restart that cannot be done has to be reported to the page, which is still running in that
    // case.
    fake.process.fail_restart = "cannot restart";
    settings->page_invoke("framework:process.restart");
    EXPECT_EQ(settings->replies.back().error, "cannot restart");
    // The fake throws in place of ending the process, and the exception gets all the way out
    // through page_invoke, unlike the one thrown by a command further up, which became a reply.
    EXPECT_THROW(settings->page_invoke("framework:process.exit", Json{{"code", 3}}), fw::fakes::ExitRequested);
}

TEST(MainThreadFake, RunsPostedWorkInOrder) {
    fw::fakes::FakeMainThread main;
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) main.post([&order, i] { order.push_back(i); });
    // The outer task posts another one while the queue is being worked off.
    main.post([&] { main.post([&] { order.push_back(99); }); });
    // Five numbers, the outer task and the one it posted make 7, so work added during the run is
    // done in the same call. The list has only 6 entries because the outer task adds none.
    EXPECT_EQ(main.run_pending(), 7);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
}
