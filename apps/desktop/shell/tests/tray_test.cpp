// The tray menu and its style submenu over the framework's fake tray, with a running engine
// thread and a fake account service.
#include "running_shell.hpp"

#include <shell/account.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace voxtera;
using namespace voxtera::desktop;
using shelltest::RunningShellTest;
using ::testing::HasSubstr;
namespace fw = voxtera::framework;

// Only the top level is flattened and separators become "---", so one comparison checks both
// wording and positions; the entries inside the style submenu need their own loop.
std::vector<std::string> texts(const fw::Menu& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu) out.push_back(item.kind == fw::MenuItem::Kind::Separator ? "---" : item.text);
    return out;
}

// Inheriting the constructors lets a derived fixture start the shell from another config. As it
// stands the shell starts with the fast style and no token.
class TrayTest : public RunningShellTest {
protected:
    using RunningShellTest::RunningShellTest;
    // Returns the outcome of the whole choice, so a refusal reaches the test as its error text and
    // not as a log line, which is how it surfaces in MenuEvents.
    expected<void, std::string> choose(const std::string& style) {
        return off_main([&] { return set_prompt_mode_from_tray(h.handle, style); });
    }
};

TEST_F(TrayTest, MenuItemsOrderAndCheckMarks) {
    Config file = config::load_config();
    // Set in the file alone, not in the running shell's snapshot; it decides the fifth style entry
    // expected below, style:translate_de.
    file.last_translate_mode = config::PromptMode::TranslateDe;
    ASSERT_TRUE(config::save_config(file));
    // The padding and capitals are deliberate: " FORMAL " must still put the check mark on
    // style:formal.
    auto menu = build_tray_menu(h.handle, " FORMAL ");
    ASSERT_TRUE(menu) << menu.error();
    EXPECT_EQ(texts(*menu),
              (std::vector<std::string>{"Abrir Voxtera", "Configurações", "---", "Estilo", "---", "Sair"}));
    // These ids are what handle_tray_menu_event acts on. Indexes 2 and 4 are separators and 3 is
    // the submenu.
    EXPECT_EQ((*menu)[0].id, "open");
    EXPECT_EQ((*menu)[1].id, "settings");
    EXPECT_EQ((*menu)[5].id, "quit");
    std::vector<std::string> ids, labels;
    for (const auto& item : (*menu)[3].children) {
        EXPECT_EQ(item.kind, fw::MenuItem::Kind::Check);
        // Compared for each item, so a second check mark fails the test just as a missing one
        // does.
        EXPECT_EQ(item.checked, item.id == "style:formal") << item.id;
        ids.push_back(item.id);
        labels.push_back(item.text);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"style:fast", "style:formal", "style:casual", "style:relaxado",
                                             "style:translate_de", "style:yoda"}));
    EXPECT_EQ(labels[0], config::prompt_mode_label("fast"));
    EXPECT_EQ(labels[4], config::prompt_mode_label("translate_de"));

    // A translation style other than the remembered one is the submenu's translation entry.
    auto translating = build_tray_menu(h.handle, "translate_ja");
    ASSERT_TRUE(translating);
    // The file still remembers TranslateDe, so the style passed in wins over the remembered one
    // for this slot.
    EXPECT_EQ((*translating)[3].children[4].id, "style:translate_ja");
    EXPECT_TRUE((*translating)[3].children[4].checked);
}

TEST_F(TrayTest, SyncReplacesTheMenuOrReportsWhy) {
    // Starting the shell may already have set a menu, so only the increase is checked.
    const int calls = h.fake.tray.set_menu_calls;
    ASSERT_TRUE(sync_tray_menu(h.handle, "casual"));
    EXPECT_EQ(h.fake.tray.set_menu_calls, calls + 1);
    EXPECT_EQ(checked_styles(), std::vector<std::string>{"style:casual"});
    h.fake.tray.fail_set_menu = "panel gone";
    auto failed = sync_tray_menu(h.handle, "fast");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to update tray menu: panel gone");
    // Without the icon there is nothing to do.
    h.fake.tray.trays.clear();
    // fail_set_menu is still set, so this success cannot come from a menu update that worked.
    EXPECT_TRUE(sync_tray_menu(h.handle, "fast"));
}

TEST_F(TrayTest, TheStyleInForceOnlyPutsTheCheckMarkBack) {
    // With the menu emptied, the check mark expected below can only come from choose putting the
    // menu back, not from startup.
    h.fake.tray.trays.at(kTrayId).menu = {};
    const int events = app_state_events();
    ASSERT_TRUE(choose("fast"));
    EXPECT_EQ(checked_styles(), std::vector<std::string>{"style:fast"});
    EXPECT_EQ(file_text(), original_file);
    EXPECT_EQ(cloud.request_count(), 0u);
    // An event queued by the choice would arrive late; pumping first gives it time to be counted
    // before the comparison.
    h.pump_for(std::chrono::milliseconds(100));
    EXPECT_EQ(app_state_events(), events);
}

TEST_F(TrayTest, AStyleWithoutATokenIsRefused) {
    auto r = choose("formal");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Conecte-se para usar estilos com IA.");
    EXPECT_EQ(file_text(), original_file);
    EXPECT_EQ(checked_styles(), std::vector<std::string>{"style:fast"});
    // The missing token is noticed before any request, so the refusal costs no call to the account
    // service.
    EXPECT_EQ(cloud.request_count(), 0u);
}

class TokenTrayTest : public TrayTest {
protected:
    // Starting from Formal with a token makes both fast and casual real changes, which do not end
    // early as choosing the style in force does.
    TokenTrayTest() : TrayTest(shelltest::config_with("Right Alt", "tok-1", config::PromptMode::Formal)) {}
};

TEST_F(TokenTrayTest, FastIsAllowedButTheServiceIsStillAsked) {
    // Primes the cache with a positive answer for the same token, so a request count of 1 proves
    // the cache was bypassed.
    store_account_tier_cache(h.state, "tok-1", true);
    cloud.set_default("/auth/me", shelltest::answer(401, ""));
    ASSERT_TRUE(choose("fast"));
    EXPECT_EQ(cloud.request_count(), 1u);  // forced: the cached answer is not reused
    EXPECT_EQ(config::load_config().prompt_mode, config::PromptMode::Fast);
    // The file and the running snapshot are separate copies; a style change has to reach both.
    EXPECT_EQ(h.state.snapshot->copy().prompt_mode, config::PromptMode::Fast);
    EXPECT_EQ(checked_styles(), std::vector<std::string>{"style:fast"});
    EXPECT_FALSE(h.state.account_tier_cache->copy().entry->answer);  // the 401 replaced it
}

TEST_F(TokenTrayTest, ATranslationStyleIsRememberedForTheSubmenu) {
    cloud.set_default("/auth/me", shelltest::answer(200, shelltest::kAccountUser));
    ASSERT_TRUE(choose("translate_fr"));
    Config file = config::load_config();
    EXPECT_EQ(file.prompt_mode, config::PromptMode::TranslateFr);
    EXPECT_EQ(file.last_translate_mode, config::PromptMode::TranslateFr);
    EXPECT_EQ(file.api_token, "tok-1");  // kept from the file
    EXPECT_EQ(checked_styles(), std::vector<std::string>{"style:translate_fr"});
    ASSERT_TRUE(choose("casual"));
    // A style that is not a translation leaves the remembered one alone: after translate_fr then
    // casual, the fifth entry is still translate_fr, now unchecked.
    EXPECT_EQ(config::load_config().last_translate_mode, config::PromptMode::TranslateFr);
    auto styles = h.fake.tray.trays.at(kTrayId).menu[3].children;
    EXPECT_EQ(styles[4].id, "style:translate_fr");
    EXPECT_EQ(checked_styles(), std::vector<std::string>{"style:casual"});
}

// Someone edits config.toml while the application runs: choosing a style keeps their edit.
TEST_F(TokenTrayTest, AStyleChangeKeepsWhatWasWrittenToTheFileMeanwhile) {
    cloud.set_default("/auth/me", shelltest::answer(200, shelltest::kAccountUser));
    Config edited = config::load_config();
    edited.dictionary_terms = {"Kubernetes", "Voxtera"};
    edited.show_dictation_indicator = false;
    // The running shell still holds tok-1, so writing its own copy back over the file would lose
    // this token and the two edits above.
    edited.api_token = "tok-2";
    ASSERT_TRUE(config::save_config(edited));
    ASSERT_TRUE(choose("casual"));
    Config file = config::load_config();
    EXPECT_EQ(file.prompt_mode, config::PromptMode::Casual);
    // Putting the one expected difference back, Casual to Formal, lets the whole config be
    // compared, so a change to another compared field fails too.
    file.prompt_mode = edited.prompt_mode;
    EXPECT_EQ(file, edited);
    EXPECT_EQ(h.state.snapshot->copy().dictionary_terms, edited.dictionary_terms);  // applied as well
}

TEST_F(TokenTrayTest, AWriteThatFailsChangesNothing) {
    cloud.set_default("/auth/me", shelltest::answer(200, shelltest::kAccountUser));
    block_file_writes();
    auto r = choose("casual");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("is corrupt"));
    // The snapshot must not run ahead of the file: when the save fails, the style in memory stays
    // Formal.
    EXPECT_EQ(h.state.snapshot->copy().prompt_mode, config::PromptMode::Formal);
}

class BusyTrayTest : public TrayTest {
protected:
    // Static because it supplies the base constructor's argument, before this class's own part of
    // the object exists.
    static Config no_engine_at_start() {
        Config c = shelltest::config_with("Right Alt", "tok-1", config::PromptMode::Formal);
        c.privacy_mode = config::PrivacyMode::Low;  // the warm capture cannot open
        return c;
    }
    BusyTrayTest() : TrayTest(no_engine_at_start()) { h.audio_host->build_error = "device busy"; }
};

TEST_F(BusyTrayTest, ABusyEngineGetsThePreviousFileAndMenuBack) {
    cloud.set_default("/auth/me", shelltest::answer(200, shelltest::kAccountUser));
    // The engine thread is busy with another request when the tray's arrives.
    hold_engine_creation();
    auto other = std::async(std::launch::async, [&] { return apply_engine_config(h.handle, h.config); });
    // Without this wait the tray's request could reach the engine thread first and find it free.
    ASSERT_TRUE(latch->wait_until_waiting());
    auto r = choose("casual");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Engine is busy (transcription in progress). Try again in a moment.");
    // The text is compared with the one from the start, so the new style must be gone from the
    // file, not merely overridden in memory.
    EXPECT_EQ(file_text(), original_file);
    EXPECT_EQ(checked_styles(), std::vector<std::string>{"style:formal"});
    // Has to come before other.get(), which would otherwise wait on an engine creation that is
    // still held.
    latch->release();
    (void)other.get();
}

TEST_F(TrayTest, MenuEvents) {
    int quits = 0;
    auto quit = [&] { ++quits; };
    auto* settings = h.settings_window();
    (void)settings->hide();
    // The window is hidden before each event, so being visible afterwards is the work of that
    // event alone.
    handle_tray_menu_event(h.handle, "open", quit);
    EXPECT_TRUE(settings->visible);
    (void)settings->hide();
    handle_tray_menu_event(h.handle, "settings", quit);
    EXPECT_TRUE(settings->visible);
    handle_tray_menu_event(h.handle, "style", quit);  // too short for a style: ignored
    handle_tray_menu_event(h.handle, "unknown", quit);
    EXPECT_EQ(quits, 0);
    handle_tray_menu_event(h.handle, "quit", quit);
    EXPECT_EQ(quits, 1);
    // A style item runs on the settings worker; its refusal is logged.
    ::testing::internal::CaptureStderr();
    handle_tray_menu_event(h.handle, "style:formal", quit);
    // The condition is never true, so this pumps for the full 500 ms and gives the worker time to
    // log before the capture ends.
    h.pump_until([&] { return false; }, std::chrono::milliseconds(500));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[voxtera] Conecte-se para usar estilos com IA."));
}

}  // namespace
