// The simple page commands as a page calls them, and the commands that wait answering from the
// pool while the main thread goes on.
#include "fake_cloud.hpp"
#include "fake_hub.hpp"
#include "shell_harness.hpp"

#include <shell/commands.hpp>

#include <framework/desktop.hpp>
#include <voxtera/history.hpp>
#include <voxtera/stt/parakeet.hpp>
#include <voxtera/text.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>

namespace {

using namespace voxtera::desktop;
using fw::Json;

// googletest builds a new fixture for each test, so a harness changed by one test, its state,
// fakes or speech front, is not seen by the next.
class PageCommands : public testing::Test {
protected:
    void SetUp() override {
        // Tests may replace parts of `h.state` after this, such as the speech front, because the
        // commands look them up when they are called and not when they are registered.
        commands::register_page_commands(h.handle);
        h.create_windows();
    }
    shelltest::ShellHarness h;
};

TEST_F(PageCommands, EngineSnapshotIsTheStoredOne) {
    auto snapshot = h.state.snapshot->copy();
    snapshot.status = "Pronto";
    snapshot.dictionary_terms = {"Voxtera"};
    // `copy()` gave a separate value, so the edits above reach the state only through this call.
    h.state.snapshot->set(snapshot);
    auto a = h.invoke("get_engine_snapshot");
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, snapshot.to_json());
}

TEST_F(PageCommands, HotkeysPausedFlag) {
    // The middle round is the only one that resumes. Pausing must not load the model, which is why
    // the count after three calls is 1.
    for (bool paused : {true, false, true}) {
        auto a = h.invoke("set_dictation_hotkeys_paused", {{"paused", paused}});
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_TRUE(a.value.is_null());
        EXPECT_EQ(h.state.hotkeys_paused->load(), paused);
    }
    // Resumed hotkeys (the onboarding's last steps): the model loads ahead of the dictation.
    EXPECT_EQ(h.stt->calls().preload_ahead, 1u);
}

TEST_F(PageCommands, SettingsStateCarriesTheSnapshotTheMicrophonesAndLaunchAtLogin) {
    h.fake.autostart.enabled = true;
    auto a = h.invoke("get_settings_state");
    ASSERT_TRUE(a.ok) << a.error;
    // The whole object is compared, so a member added to or dropped from the answer fails here
    // too.
    EXPECT_EQ(a.value, Json({{"snapshot", h.state.snapshot->copy().to_json()},
                             {"microphones", Json::array({"Fake Mic"})},
                             {"startWithWindows", true}}));

    // A launch-at-login state that cannot be read is logged and read as off.
    h.fake.autostart.fail = "no autostart folder";
    testing::internal::CaptureStderr();
    auto unread = h.invoke("get_settings_state");
    // The capture ends before any ASSERT, which could otherwise leave the test with stderr still
    // redirected.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(unread.ok) << unread.error;
    // The fake still has launch at login enabled, so this false comes from the failed read.
    EXPECT_EQ(unread.value["startWithWindows"], false);
    EXPECT_NE(err.find("[voxtera] Failed to read auto-start state: no autostart folder"), std::string::npos) << err;
}

TEST_F(PageCommands, TranscriptHistoryNewestFirstWithItsLimit) {
    // 52 is two more than the default limit of 50, enough to tell a limited list from a complete
    // one.
    for (int i = 1; i <= 52; ++i) {
        ASSERT_TRUE(voxtera::history::append_transcript("texto " + std::to_string(i), "fast", 1.0));
    }
    struct Case {
        Json args;
        std::size_t count;
    };
    // A missing or null limit means 50, zero is honoured as no records, and 500 returns the 52
    // there are.
    for (const auto& c : std::vector<Case>{{Json::object(), 50},
                                           {{{"limit", nullptr}}, 50},
                                           {{{"limit", 1}}, 1},
                                           {{{"limit", 0}}, 0},
                                           {{{"limit", 500}}, 52}}) {
        auto a = h.invoke("get_transcript_history", c.args);
        ASSERT_TRUE(a.ok) << a.error;
        ASSERT_EQ(a.value.size(), c.count) << c.args.dump();
        // With a limit of 0 there is no first record to look at.
        if (c.count > 0) {
            EXPECT_EQ(a.value[0]["text"], "texto 52");
        }
    }
    auto stats = h.invoke("get_history_stats");
    ASSERT_TRUE(stats.ok) << stats.error;
    // Each text, such as "texto 7", has two words, and 52 × 2 = 104. The statistics cover every
    // record, not just the 50 a page gets by default.
    EXPECT_EQ(stats.value["totalWords"], 104);
}

// The home page's note when a dictation's record cannot be kept: none while it can; otherwise
// what cannot be written, and that the paste still happens.
TEST_F(PageCommands, HistoryProblem) {
    auto fine = h.invoke("get_history_problem");
    ASSERT_TRUE(fine.ok) << fine.error;
    EXPECT_TRUE(fine.value.is_null());

    // The settings folder's place is taken by a file: nothing can be written under it.
    const auto dir = voxtera::history::history_path().parent_path();
    // The folder has to go first, as a file cannot be created where a directory stands. A file in
    // the way stops writes even for root, which a read-only folder would not.
    std::filesystem::remove_all(dir);
    std::ofstream(dir) << "";
    ::chmod(dir.c_str(), 0600);
    // The expected sentence is built from this result because the path in it differs from run to
    // run.
    const auto problem = voxtera::history::save_problem();
    ASSERT_TRUE(problem);
    auto told = h.invoke("get_history_problem");
    ASSERT_TRUE(told.ok) << told.error;
    EXPECT_EQ(told.value,
              "Os ditados continuam sendo colados, mas o histórico não pode ser salvo: não é possível gravar em " +
                  *problem + ".");
    std::filesystem::remove(dir);
}

TEST_F(PageCommands, HistoryErrorsPassThrough) {
    // A folder where the history file should be: it cannot be read.
    std::filesystem::create_directories(voxtera::history::history_path());
    // The library is called directly to learn its own error text, which the command must hand on
    // without rewording.
    auto direct = voxtera::history::list_recent(5);
    ASSERT_FALSE(direct);
    auto a = h.invoke("get_transcript_history", {{"limit", 5}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, direct.error());
    auto stats = h.invoke("get_history_stats");
    EXPECT_FALSE(stats.ok);
    EXPECT_EQ(stats.error, voxtera::history::compute_stats().error());
}

TEST_F(PageCommands, LocalModel) {
    auto not_ready = h.invoke("local_stt_model_ready");
    ASSERT_TRUE(not_ready.ok);
    EXPECT_EQ(not_ready.value, false);
    // Asking about a model that is not there must not start a load.
    EXPECT_EQ(h.stt->calls().preload_ahead, 0u);
    h.stt->set_ready(true);
    // This query has a side effect: when the answer is yes it also requests a preload, counted
    // below.
    EXPECT_EQ(h.invoke("local_stt_model_ready").value, true);
    // A page showing that the model is here: it loads ahead of the next dictation.
    EXPECT_EQ(h.stt->calls().preload_ahead, 1u);

    auto prepared = h.invoke("prepare_local_stt_model");
    ASSERT_TRUE(prepared.ok) << prepared.error;
    EXPECT_TRUE(prepared.value.is_null());
    EXPECT_EQ(h.stt->calls().preload_ahead, 2u);
    h.stt->set_download_error(std::string("Falha na conexão com o servidor de modelos."));
    auto failed = h.invoke("prepare_local_stt_model");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "Falha na conexão com o servidor de modelos.");
    // Both prepare calls reached the download, but only the first succeeded. The preload count
    // therefore stays at 2: one from the readiness query, one from the good preparation.
    EXPECT_EQ(h.stt->calls().ensure_model_downloaded, 2u);
    EXPECT_EQ(h.stt->calls().preload_ahead, 2u);
}

// The model step's command over the real speech front and a model hub on 127.0.0.1: the page
// gets what happened and what to do, never the downloader's own English.
TEST_F(PageCommands, ModelPreparationTellsTheCauseInPortuguese) {
    namespace parakeet = voxtera::stt::parakeet;
    using voxtera::testutil::FakeHub;
    using voxtera::testutil::HubAnswer;
    // Unset for the length of the test, so a value on the machine running it cannot change where
    // the model is looked for.
    voxtera::testutil::ScopedEnv no_model_dir(parakeet::kModelDirEnv, std::nullopt);
    // `hub` and `source` must stay declared ahead of `cases`, whose lambdas hold references to
    // them.
    FakeHub hub;
    voxtera::testutil::TempDir source;
    struct Case {
        const char* name;
        // Runs on options that already hold the loop's defaults, so a case changes only what makes
        // it fail.
        std::function<void(parakeet::Options&)> arrange;
        std::string start;
    };
    // The first two differ in where the connection breaks. Names under .invalid are reserved and
    // never resolve, so the lookup fails; the refused address needs no lookup and fails on
    // connecting. The page gets different advice for each.
    const Case cases[] = {
        {"no network", [](parakeet::Options& o) { o.hub_url = "http://voxtera-model-hub.invalid"; },
         "Sem conexão com a internet"},
        {"hub unreachable", [](parakeet::Options& o) { o.hub_url = voxtera::testutil::refused_base_url(); },
         "O servidor do modelo de voz não respondeu"},
        {"hub error",
         [&hub](parakeet::Options& o) {
             hub.serve(std::string(parakeet::kModelFiles[0]), HubAnswer::error(503, "busy"));
             o.hub_url = hub.base_url();
         },
         "O servidor do modelo de voz respondeu com um erro"},
        {"damaged model folder",
         [&source](parakeet::Options& o) {
             std::filesystem::create_directories(source.path() / "model");
             // Every expected file is created, so the folder looks complete and what fails is its
             // contents. A missing file would test something else.
             for (auto f : parakeet::kModelFiles)
                 std::ofstream(source.path() / "model" / std::string(f)) << std::string(2000, 'm');
             // Overwrites the first file with a shorter filler: 500 bytes in place of 2000.
             std::ofstream(source.path() / "model" / std::string(parakeet::kModelFiles[0]), std::ios::trunc)
                 << std::string(500, 'e');
             o.source_tree_model_dir = source.path() / "model";
         },
         "O modelo de voz está danificado"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        parakeet::Options o;
        // This folder is never created, so nothing is found locally and the first three cases have
        // to go to the hub. The last one points the option at its own folder.
        o.source_tree_model_dir = source.path() / "none";
        // Keeps a hub that goes silent from holding up the test for long.
        o.download_stall_limit = std::chrono::seconds(2);
        c.arrange(o);
        h.state.stt = parakeet::ParakeetStt::create(o);
        auto failed = h.invoke("prepare_local_stt_model");
        ASSERT_FALSE(failed.ok);
        EXPECT_TRUE(failed.error.starts_with(c.start)) << failed.error;
        EXPECT_EQ(failed.error.find("download "), std::string::npos) << failed.error;
        // A failed preparation must not leave the model reported as ready, not even in the last
        // case, where all the files exist.
        EXPECT_EQ(h.invoke("local_stt_model_ready").value, false);
    }
}

// A speech front whose download ends abnormally.
class ThrowingSpeech : public voxtera::stt::SpeechToText {
public:
    // Never ready, so preparing the model has to go through the download below.
    bool is_ready() override { return false; }
    voxtera::expected<void, std::string> ensure_model_downloaded() override {
        // Thrown instead of returned, so it bypasses the `expected` through which ordinary
        // download failures travel.
        throw std::runtime_error("disk went away");
    }
    void preload() override {}
    voxtera::expected<std::string, std::string> transcribe_wav(std::span<const unsigned char>) override {
        return std::string();
    }
    void unload() override {}
    void set_bundled_model_dir(std::filesystem::path) override {}
    void warm_up() override {}
};

TEST_F(PageCommands, AnAbnormallyEndedJobStillAnswersWithItsText) {
    h.state.stt = std::make_shared<ThrowingSpeech>();
    auto a = h.invoke("prepare_local_stt_model");
    EXPECT_FALSE(a.ok);
    // The exception's text gets a Portuguese lead-in, unlike a returned download error, which
    // LocalModel expects unchanged. Without an answer here the page would wait for good.
    EXPECT_EQ(a.error, "Falha ao baixar o modelo: disk went away");
}

TEST_F(PageCommands, AccountStatusWithoutATokenIsNotConnected) {
    auto a = h.invoke("get_account_status");
    ASSERT_TRUE(a.ok) << a.error;
    // The absent email and name are sent as null rather than left out, so a page can count on all
    // three members.
    EXPECT_EQ(a.value.dump(), R"({"connected":false,"email":null,"name":null})");
}

TEST_F(PageCommands, SettingsChangeWithAMistypedMemberNeverReachesTheSave) {
    // `promptMode` is valid and only the second dictionary term is not. The request is refused as
    // a whole, so the valid part must not be saved either.
    auto a = h.invoke("save_settings", {{"input", {{"promptMode", "formal"}, {"dictionaryTerms", {"a", false}}}}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "Argumento input.dictionaryTerms de save_settings deve ser uma lista de textos.");
    // Read back from disk and compared with the settings the harness started from.
    EXPECT_EQ(voxtera::config::load_config(), h.config);
}

// A page can send any amount of text; a refusal that quotes it quotes a few hundred bytes, cut
// between two characters.
TEST_F(PageCommands, RefusalsQuoteABoundedPieceOfWhatThePageSent) {
    std::string euros;
    for (int i = 0; i < 40000; ++i) euros += "€";  // 120 kB of three-byte characters
    struct Case {
        std::string command;
        Json args;
        std::string prefix, suffix;
    };
    // Four places that repeat the page's text: a hotkey's key, an endpoint's host, an unknown
    // command and a refused framework command. The ellipsis in each suffix shows the text was cut,
    // and the fixed words after it must survive the cut.
    const std::vector<Case> cases = {
        {"save_settings", {{"input", {{"hotkey", "Ctrl + " + euros}}}}, "Unsupported key `€€", "…`."},
        {"save_settings",
         {{"input", {{"transcriptionEndpoint", "https://" + euros + ".evil.example"}}}},
         "transcription endpoint host `€€",
         "…` is not allowlisted"},
        {euros, Json::object(), "Comando desconhecido: €€", "…"},
        {"framework:" + euros, Json::object(), "Operação não permitida: framework:€€", "…"},
    };
    for (const auto& c : cases) {
        auto a = h.invoke(c.command, c.args);
        ASSERT_FALSE(a.ok) << c.prefix;
        EXPECT_TRUE(a.error.starts_with(c.prefix)) << a.error.substr(0, 80);
        EXPECT_TRUE(a.error.ends_with(c.suffix)) << c.prefix;
        // The limit covers the whole message, fixed words included, against the 120 kB that were
        // sent.
        EXPECT_LE(a.error.size(), 400u) << c.prefix;
        EXPECT_TRUE(voxtera::text::is_valid_utf8(a.error)) << c.prefix;
    }
    EXPECT_EQ(voxtera::config::load_config(), h.config);
}

// The commands that wait do it on the framework's pool: the main thread runs other work meanwhile
// and the answer arrives when the work is done.
TEST(PageCommandsOffTheMainThread, AccountStatusWaitsOnThePool) {
    // Declared first so that it is destroyed last, after the pool whose threads talk to it.
    voxtera::testutil::FakeCloud cloud;
    voxtera::testutil::ScriptedAnswer held;
    held.body = R"({"user":{"email":"ana@example.com","name":"Ana"}})";
    // The server keeps this answer back until release(), which freezes the command in mid-wait for
    // the checks below.
    held.hold = true;
    cloud.script("/auth/me", held);

    auto config = voxtera::config::default_config();
    config.api_token = "tok-1";
    shelltest::ShellHarness h(config);
    // Real threads take the place of the harness's pool, while the rest of the platform below
    // stays the harness's fakes.
    fw::ThreadPool pool(2);
    auto& f = h.fake;
    fw::Platform platform{f.main,    f.windows, f.tray,   f.shortcuts,     f.keys,   f.autostart,
                          f.process, pool,      f.opener, f.accessibility, f.updater};
    fw::App app(platform, {});  // now the windows' pages talk to this App
    AppHandle handle(app, h.state, Services{h.audio_host, {}, cloud.base_url(), shelltest::fast_timings()},
                     h.settings_worker);
    // The App is new and has no commands of its own, so they are registered again, this time with
    // a handle to it. State and settings worker are still the harness's.
    commands::register_page_commands(handle);
    h.create_windows();
    auto* page = h.settings_window();

    page->page_invoke("get_account_status");
    // Makes sure the request is really under way. Without this, the checks that follow could pass
    // before the command had begun to wait.
    ASSERT_TRUE(cloud.wait_for_held(1));
    bool ran = false;
    // Runs only if the main loop gets a turn, so it shows that the pending command is not blocking
    // it.
    f.main.post([&] { ran = true; });
    EXPECT_TRUE(h.pump_until([&] { return ran; }));
    // The service has not answered yet, so neither may the command.
    EXPECT_EQ(page->reply_count(), 0u);

    cloud.release();
    // The main loop has to be pumped for the reply to reach the page, even though the work itself
    // was done on the pool.
    ASSERT_TRUE(h.pump_until([&] { return page->reply_count() == 1; }));
    auto a = page->reply(0);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value.dump(), R"({"connected":true,"email":"ana@example.com","name":"Ana"})");
}

}  // namespace
