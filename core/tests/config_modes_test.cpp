#include "voxtera/build_config.hpp"
#include "voxtera/config.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace voxtera::config;

namespace {

struct ParseCase {
    const char* input;
    const char* expected;
};

class PromptModeParse : public testing::TestWithParam<ParseCase> {};

TEST_P(PromptModeParse, Lenient) {
    EXPECT_EQ(PromptMode::parse_lenient(GetParam().input).text(), GetParam().expected);
    EXPECT_EQ(normalize_prompt_mode(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, PromptModeParse,
                         testing::Values(ParseCase{"fast", "fast"}, ParseCase{"formal", "formal"},
                                         ParseCase{"Casual", "casual"}, ParseCase{"RELAXADO", "relaxado"},
                                         ParseCase{" yoda\t", "yoda"}, ParseCase{"translate_zh", "translate_zh"},
                                         ParseCase{"  CleanUp \n", "formal"}, ParseCase{"DE", "translate_de"},
                                         ParseCase{"Translate", "translate_en"}, ParseCase{"RU", "translate_ru"},
                                         ParseCase{"pt", "translate_pt"}, ParseCase{"\u00a0ja\u2003", "translate_ja"},
                                         ParseCase{"", "fast"}, ParseCase{"translate_nl", "fast"},
                                         ParseCase{"translate-en", "fast"}, ParseCase{"cleanup now", "fast"},
                                         ParseCase{"whatever", "fast"},
                                         // Only ASCII letters fold: a dotted capital I is not "i".
                                         ParseCase{"\u0130T", "fast"}));

TEST(Modes, TextFormsLabelsAndOrder) {
    const char* texts[] = {"fast",         "formal",       "casual",       "relaxado",     "yoda",
                           "translate_en", "translate_es", "translate_fr", "translate_de", "translate_it",
                           "translate_pt", "translate_ja", "translate_zh", "translate_ko", "translate_ru"};
    const char* labels[] = {"Rápido",
                            "Formal",
                            "Casual",
                            "Relaxado",
                            "Yoda",
                            "Traduzir para inglês",
                            "Traduzir para espanhol",
                            "Traduzir para francês",
                            "Traduzir para alemão",
                            "Traduzir para italiano",
                            "Traduzir para português",
                            "Traduzir para japonês",
                            "Traduzir para chinês",
                            "Traduzir para coreano",
                            "Traduzir para russo"};
    for (std::size_t i = 0; i < PromptMode::count; ++i) {
        const PromptMode m = PromptMode::all()[i];
        EXPECT_EQ(m.text(), texts[i]);
        EXPECT_EQ(m.label(), labels[i]);
        EXPECT_EQ(prompt_mode_label(texts[i]), labels[i]);
        EXPECT_EQ(m.is_translation(), i >= 5);
        EXPECT_EQ(fmt::format("{}", m), texts[i]);
    }
}

TEST(Modes, HotkeyAndPrivacyParsers) {
    const struct {
        const char* input;
        HotkeyMode hotkey;
        PrivacyMode privacy;
    } cases[] = {
        {" TOGGLE ", HotkeyMode::Toggle, PrivacyMode::High}, {"toggled", HotkeyMode::Hold, PrivacyMode::High},
        {"", HotkeyMode::Hold, PrivacyMode::High},           {"Low", HotkeyMode::Hold, PrivacyMode::Low},
        {"lower", HotkeyMode::Hold, PrivacyMode::High},      {"hold", HotkeyMode::Hold, PrivacyMode::High},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HotkeyMode::parse_lenient(c.input), c.hotkey) << c.input;
        EXPECT_EQ(PrivacyMode::parse_lenient(c.input), c.privacy) << c.input;
        EXPECT_EQ(normalize_hotkey_mode(c.input), c.hotkey == HotkeyMode::Toggle ? "toggle" : "hold");
    }
    EXPECT_EQ(fmt::format("{} {}", HotkeyMode(HotkeyMode::Toggle), PrivacyMode(PrivacyMode::Low)), "toggle low");
}

TEST(Modes, TranslationAndCloudPredicates) {
    EXPECT_FALSE(is_translate_mode("yoda"));
    EXPECT_TRUE(is_translate_mode("pt"));
    EXPECT_TRUE(is_translate_mode("translate"));
    EXPECT_FALSE(is_translate_mode("fast"));
    EXPECT_FALSE(mode_requires_cloud_transform(""));
    EXPECT_FALSE(mode_requires_cloud_transform("nonsense"));
    EXPECT_TRUE(mode_requires_cloud_transform("yoda"));
    EXPECT_TRUE(mode_requires_cloud_transform("EN"));
}

TEST(Modes, RememberTranslateMode) {
    const struct {
        const char* chosen;
        const char* remembered;
        const char* expected;
    } cases[] = {
        {"formal", "translate_ja", "translate_ja"},
        {"es", "translate_ja", "translate_es"},
        {"es", "yoda", "translate_es"},
        {"formal", "yoda", "translate_en"},
        {"fast", "KO", "translate_ko"},
        {"", "", "translate_en"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remember_translate_mode(c.chosen, c.remembered), c.expected) << c.chosen << " / " << c.remembered;
    }
}

std::vector<PromptModeOption> menu_with(const char* translation, const char* label) {
    return {{"fast", "Rápido"},       {"formal", "Formal"}, {"casual", "Casual"},
            {"relaxado", "Relaxado"}, {translation, label}, {"yoda", "Yoda"}};
}

TEST(Modes, TrayOptions) {
    EXPECT_EQ(tray_prompt_mode_options("formal", "translate_de"), menu_with("translate_de", "Traduzir para alemão"));
    EXPECT_EQ(tray_prompt_mode_options("translate_ko", "translate_de"),
              menu_with("translate_ko", "Traduzir para coreano"));
    EXPECT_EQ(tray_prompt_mode_options("yoda", "casual"), menu_with("translate_en", "Traduzir para inglês"));
}

TEST(Modes, AccountGate) {
    const char* reason = "Conecte-se para usar estilos com IA.";
    for (const char* fast_like : {"fast", "", "  FAST ", "unknown"}) {
        EXPECT_TRUE(mode_allowed_for_account(fast_like, false)) << fast_like;
        EXPECT_EQ(mode_account_block_reason(fast_like, false), "") << fast_like;
    }
    EXPECT_FALSE(mode_allowed_for_account("translate_en", false));
    EXPECT_EQ(mode_account_block_reason("translate_en", false), reason);
    EXPECT_EQ(mode_account_block_reason("yoda", false), reason);
    for (PromptMode m : PromptMode::all()) {
        EXPECT_TRUE(mode_allowed_for_account(m.text(), true));
        EXPECT_EQ(mode_account_block_reason(m.text(), true), "");
    }
}

TEST(Modes, HotkeyInputIsReachableAsASettingsOperation) {
    EXPECT_EQ(normalize_hotkey_input("ctrl + shift + k").value(), "Ctrl + Shift + K");
    EXPECT_EQ(normalize_hotkey_input("fn").error(), "Unsupported key `fn`.");
}

TEST(Defaults, InCodeRecord) {
    const Config c = default_config();
    EXPECT_FALSE(c.mic_device.has_value());
    EXPECT_EQ(c.privacy_mode, PrivacyMode::High);
    EXPECT_EQ(c.prompt_mode, PromptMode::Fast);
    EXPECT_EQ(c.last_translate_mode, PromptMode::TranslateEn);
    EXPECT_EQ(c.transcription_endpoint, voxtera::build::default_endpoint_url);
    EXPECT_TRUE(c.dictionary_terms.empty());
    EXPECT_EQ(c.hotkey_mode, HotkeyMode::Hold);
    EXPECT_EQ(c.hotkey, "Right Alt");
    EXPECT_EQ(default_hotkey(), "Right Alt");
    EXPECT_EQ(c.api_token, "");
    EXPECT_FALSE(c.macos_onboarding_completed);
    EXPECT_TRUE(c.show_dictation_indicator);
    EXPECT_EQ(default_endpoint_url(), voxtera::build::default_endpoint_url);
    EXPECT_EQ(Config{}, c);
}

}  // namespace
