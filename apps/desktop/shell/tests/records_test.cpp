// The page records: the settings change read from a page (by keys or as ten values), the
// arguments every command declares (refused before the command runs) and the JSON forms the
// pages receive.
#include "shell_harness.hpp"

#include <shell/commands.hpp>
#include <shell/commands/records.hpp>

#include <voxtera/config.hpp>
#include <voxtera/fsutil.hpp>

#include <gtest/gtest.h>

namespace {

using namespace voxtera::desktop;
using commands::read_save_settings_input;
using fw::Json;

// What both full_object and full_array must read as. The three hold the same ten values, so a
// change to one has to be made in the others.
SaveSettingsInput full_input() {
    SaveSettingsInput in;
    in.mic_device = std::optional<std::string>("USB Mic");
    in.prompt_mode = voxtera::config::PromptMode::Formal;
    in.transcription_endpoint = "http://localhost:8787";
    in.dictionary_terms = std::vector<std::string>{"Voxtera", "Quillon"};
    in.hotkey_mode = voxtera::config::HotkeyMode::Toggle;
    in.hotkey = "Ctrl+Shift+K";
    in.api_token = "tok";
    in.show_dictation_indicator = false;
    in.start_with_windows = true;
    in.onboarding_completed = true;
    return in;
}

// The microphone has two levels of optional. An empty outer one means no change, while a filled
// outer one with nothing inside chooses the default device. Assigning std::nullopt instead would
// clear the outer level and turn this into an input that changes nothing.
SaveSettingsInput only_default_microphone() {
    SaveSettingsInput in;
    in.mic_device = std::optional<std::string>();
    return in;
}

const Json full_object = {{"micDevice", "USB Mic"},
                          {"promptMode", "formal"},
                          {"transcriptionEndpoint", "http://localhost:8787"},
                          {"dictionaryTerms", {"Voxtera", "Quillon"}},
                          {"hotkeyMode", "toggle"},
                          {"hotkey", "Ctrl+Shift+K"},
                          {"apiToken", "tok"},
                          {"showDictationIndicator", false},
                          {"startWithWindows", true},
                          {"onboardingCompleted", true}};

// Here the position alone says which member a value is for, from micDevice at 0 to
// onboardingCompleted at 9, in the order of the keys above. Swapping two texts would still be
// read, but into the wrong members.
const Json full_array = Json::array({"USB Mic", "formal", "http://localhost:8787", Json::array({"Voxtera", "Quillon"}),
                                     "toggle", "Ctrl+Shift+K", "tok", false, true, true});

// Ten values, all null but the one at `index`, which must be from 0 to 9. The null at position 0
// is not neutral: unless it is replaced, it chooses the default microphone, so the expected input
// has to say so.
Json array_with(std::size_t index, Json value) {
    Json a = Json::array();
    for (int i = 0; i < 10; ++i) a.push_back(nullptr);
    a[index] = std::move(value);
    return a;
}

// Builds the refusal for one member, such as "Argumento input.hotkey de save_settings deve ser um
// texto." The member goes by its key even when the input was a list: a 7 at position 1 is reported
// as promptMode.
std::string wrong_type(const std::string& member, const std::string& type) {
    return "Argumento input." + member + " de save_settings deve ser " + type + ".";
}

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores. A filled `read` holding a default SaveSettingsInput is
// an accepted input that changes nothing, which is not the same as an empty `read`.
struct InputCase {
    std::string name;
    Json input;
    std::optional<SaveSettingsInput> read;  // nothing: refused with `error`
    std::string error;
};

// Starts from an input with nothing set and lets the caller fill in the members that a case
// expects, so a row shows only what differs from no change.
SaveSettingsInput with(std::function<void(SaveSettingsInput&)> set) {
    SaveSettingsInput in;
    set(in);
    return in;
}

class SaveSettingsInputReading : public testing::TestWithParam<InputCase> {};

// The assertions come before the value or the error is taken out, because the result holds just
// one of them. The whole input is compared, so a member set by mistake fails the case as well as
// one that was missed.
TEST_P(SaveSettingsInputReading, ReadsOrRefusesTheWholeInput) {
    const auto& c = GetParam();
    auto r = read_save_settings_input(c.input);
    if (c.read) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, *c.read);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

// The accepted inputs come first, then the refused ones. Null has two readings: for micDevice it
// chooses the default device, for the other members it means absent. Unknown keys are skipped, but
// a known key with the wrong type refuses everything, as with a good hotkey beside a
// showDictationIndicator of 0. The closing lambda names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveSettingsInputReading,
    testing::Values(
        InputCase{"EmptyObjectChangesNothing", Json::object(), SaveSettingsInput{}, ""},
        InputCase{"EveryMemberByKey", full_object, full_input(), ""},
        InputCase{"EveryMemberAsTenValues", full_array, full_input(), ""},
        InputCase{"MicDeviceNullIsTheDefaultDevice", Json{{"micDevice", nullptr}}, only_default_microphone(), ""},
        InputCase{"MicDeviceNullInTheArray", array_with(0, nullptr), only_default_microphone(), ""},
        InputCase{"MicDeviceBlanksAreKeptForTheSave", Json{{"micDevice", "  "}},
                  with([](auto& in) { in.mic_device = std::optional<std::string>("  "); }), ""},
        InputCase{"NullLeavesOtherMembersAbsent",
                  Json{{"promptMode", nullptr}, {"dictionaryTerms", nullptr}, {"showDictationIndicator", nullptr}},
                  SaveSettingsInput{}, ""},
        InputCase{"UnknownKeysAreIgnored", Json{{"promtMode", 5}, {"privacyMode", "low"}, {"hotkey", "F5"}},
                  with([](auto& in) { in.hotkey = "F5"; }), ""},
        InputCase{"ModesAreReadLeniently", Json{{"promptMode", " Cleanup "}, {"hotkeyMode", " TOGGLE "}},
                  with([](auto& in) {
                      // The blanks and the capital in " Cleanup " don't matter, and the word is
                      // accepted as another way to write Formal.
                      in.prompt_mode = voxtera::config::PromptMode::Formal;
                      in.hotkey_mode = voxtera::config::HotkeyMode::Toggle;
                  }),
                  ""},
        InputCase{"UnknownModesReadAsTheDefaults", Json{{"promptMode", "shouting"}, {"hotkeyMode", "press"}},
                  with([](auto& in) {
                      // A text that names no mode is not an error: "shouting" falls back to Fast
                      // and "press" to Hold. Only a value that isn't text is refused, as the
                      // boolean and number cases further down show.
                      in.prompt_mode = voxtera::config::PromptMode::Fast;
                      in.hotkey_mode = voxtera::config::HotkeyMode::Hold;
                  }),
                  ""},
        InputCase{"EmptyDictionaryReplacesTheList", Json{{"dictionaryTerms", Json::array()}},
                  with([](auto& in) { in.dictionary_terms = std::vector<std::string>{}; }), ""},
        InputCase{"LastOfTheTenValues", array_with(9, false), with([](auto& in) {
                      // The list carries null at position 0, so the default microphone is chosen
                      // along with the one value this case is about.
                      in.mic_device = std::optional<std::string>();
                      in.onboarding_completed = false;
                  }),
                  ""},
        InputCase{"NineValues",
                  [] {
                      // Removes the last of the ten. A short list is refused as a whole; the
                      // missing value is not taken as null.
                      Json a = array_with(0, nullptr);
                      a.erase(9);
                      return a;
                  }(),
                  std::nullopt, "Argumento input de save_settings deve ter exatamente dez valores."},
        InputCase{"ElevenValues",
                  [] {
                      // Ten good values and a null after them. The count alone decides, so even an
                      // extra value that says nothing is refused.
                      Json a = full_array;
                      a.push_back(nullptr);
                      return a;
                  }(),
                  std::nullopt, "Argumento input de save_settings deve ter exatamente dez valores."},
        InputCase{"NotARecord", Json("formal"), std::nullopt,
                  "Argumento input de save_settings deve ser um objeto ou uma lista."},
        InputCase{"MicDeviceNumber", Json{{"micDevice", 1}}, std::nullopt, wrong_type("micDevice", "um texto")},
        InputCase{"PromptModeBoolean", Json{{"promptMode", true}}, std::nullopt, wrong_type("promptMode", "um texto")},
        InputCase{"EndpointObject", Json{{"transcriptionEndpoint", Json::object()}}, std::nullopt,
                  wrong_type("transcriptionEndpoint", "um texto")},
        InputCase{"DictionaryText", Json{{"dictionaryTerms", "Voxtera"}}, std::nullopt,
                  wrong_type("dictionaryTerms", "uma lista de textos")},
        InputCase{"DictionaryWithANumber", Json{{"dictionaryTerms", {"Voxtera", 3}}}, std::nullopt,
                  wrong_type("dictionaryTerms", "uma lista de textos")},
        InputCase{"DictionaryWithANull", Json{{"dictionaryTerms", {"Voxtera", nullptr}}}, std::nullopt,
                  wrong_type("dictionaryTerms", "uma lista de textos")},
        InputCase{"HotkeyModeNumber", Json{{"hotkeyMode", 0}}, std::nullopt, wrong_type("hotkeyMode", "um texto")},
        InputCase{"HotkeyList", Json{{"hotkey", {"F5"}}}, std::nullopt, wrong_type("hotkey", "um texto")},
        InputCase{"TokenNumber", Json{{"apiToken", 12345}}, std::nullopt, wrong_type("apiToken", "um texto")},
        InputCase{"IndicatorText", Json{{"showDictationIndicator", "true"}}, std::nullopt,
                  wrong_type("showDictationIndicator", "um booleano")},
        InputCase{"StartWithWindowsNumber", Json{{"startWithWindows", 1}}, std::nullopt,
                  wrong_type("startWithWindows", "um booleano")},
        InputCase{"OnboardingText", Json{{"onboardingCompleted", "yes"}}, std::nullopt,
                  wrong_type("onboardingCompleted", "um booleano")},
        InputCase{"OneBadMemberRefusesTheRest", Json{{"hotkey", "F5"}, {"showDictationIndicator", 0}}, std::nullopt,
                  wrong_type("showDictationIndicator", "um booleano")},
        InputCase{"WrongTypeByPosition", array_with(1, 7), std::nullopt, wrong_type("promptMode", "um texto")}),
    [](const testing::TestParamInfo<InputCase>& info) { return info.param.name; });

// ---- Declared arguments: refused before the command runs --------------------------------

struct ArgumentCase {
    // Plain text, not a declared command, because the table also holds a name that is not
    // installed.
    std::string command;
    Json args;
    std::string error;
};

// The result of the read and its error text are dropped: the test below only compares two readings
// of the same path.
std::string file_text(const std::filesystem::path& p) {
    std::string text, error;
    voxtera::fsutil::read_file(p, text, error);
    return text;
}

TEST(PageCommandArguments, MissingOrMistypedArgumentsAreRefusedBeforeTheCommandRuns) {
    shelltest::ShellHarness h;
    commands::register_page_commands(h.handle);
    h.create_windows();
    // Read after the windows exist, so anything written while setting up is already in it and only
    // the calls below could make a difference.
    const std::string config_before = file_text(voxtera::config::config_path());

    // Null for a required argument counts as missing, while a value of another type gets the type
    // message. For save_settings the check goes on inside the input: a list with one value fails
    // on the count, and a good promptMode does not rescue a bad showDictationIndicator. The limits
    // -1, 1.5 and "5" share one message, since each fails to be a non-negative integer. The last
    // row is refused for the command's name, not for an argument.
    const std::vector<ArgumentCase> cases = {
        {"set_dictation_hotkeys_paused", Json::object(),
         "Argumento obrigatório ausente em set_dictation_hotkeys_paused: paused."},
        {"set_dictation_hotkeys_paused",
         {{"paused", nullptr}},
         "Argumento obrigatório ausente em set_dictation_hotkeys_paused: paused."},
        {"set_dictation_hotkeys_paused",
         {{"paused", "true"}},
         "Argumento paused de set_dictation_hotkeys_paused deve ser um booleano."},
        {"open_external_url", Json::object(), "Argumento obrigatório ausente em open_external_url: url."},
        {"open_external_url",
         {{"url", Json::array({"https://voxtera.app"})}},
         "Argumento url de open_external_url deve ser um texto."},
        {"save_settings", Json::object(), "Argumento obrigatório ausente em save_settings: input."},
        {"save_settings",
         {{"input", "promptMode=formal"}},
         "Argumento input de save_settings deve ser um objeto ou uma lista."},
        {"save_settings",
         {{"input", {{"promptMode", "formal"}, {"showDictationIndicator", "no"}}}},
         wrong_type("showDictationIndicator", "um booleano")},
        {"save_settings",
         {{"input", Json::array({"Fake Mic"})}},
         "Argumento input de save_settings deve ter exatamente dez valores."},
        {"get_settings_state",
         {{"refreshMicrophones", 1}},
         "Argumento refreshMicrophones de get_settings_state deve ser um booleano."},
        {"get_onboarding_status",
         {{"probe", "true"}},
         "Argumento probe de get_onboarding_status deve ser um booleano."},
        {"start_mic_meter", {{"deviceName", 0}}, "Argumento deviceName de start_mic_meter deve ser um texto."},
        {"get_transcript_history",
         {{"limit", -1}},
         "Argumento limit de get_transcript_history deve ser um inteiro não negativo."},
        {"get_transcript_history",
         {{"limit", 1.5}},
         "Argumento limit de get_transcript_history deve ser um inteiro não negativo."},
        {"get_transcript_history",
         {{"limit", "5"}},
         "Argumento limit de get_transcript_history deve ser um inteiro não negativo."},
        {"get_dictation_state", Json::object(), "Comando desconhecido: get_dictation_state"},
    };
    // All rows go through the same harness, and a failed expectation doesn't stop the loop. The
    // checks after it therefore cover the effects of all the calls together, and the printed
    // arguments tell which row failed.
    for (const auto& c : cases) {
        auto a = h.invoke(c.command, c.args);
        EXPECT_FALSE(a.ok) << c.command << " " << c.args.dump();
        EXPECT_EQ(a.error, c.error) << c.command << " " << c.args.dump();
    }

    // Nothing ran: no flag, no link, no microphone, no settings written.
    EXPECT_FALSE(*h.state.hotkeys_paused);
    EXPECT_TRUE(h.fake.opener.opened.empty());
    // Covers the start_mic_meter row, whose numeric deviceName must be refused before a stream is
    // opened.
    EXPECT_EQ(h.audio_host->stream_count(), 0u);
    EXPECT_FALSE(h.state.microphones->copy().has_value());
    // Compares the whole text, so a save that applied only the good promptMode from the mixed
    // input would be noticed.
    EXPECT_EQ(file_text(voxtera::config::config_path()), config_before);
}

TEST(PageCommandArguments, EveryPageCommandIsInstalled) {
    shelltest::ShellHarness h;
    commands::register_page_commands(h.handle);
    // The names are spelled out here instead of being taken from the declaration, so a rename
    // there that breaks the pages' spelling fails this test. Only the presence of a command is
    // asked for; none is run, which is why those that open a microphone or prepare a model can be
    // listed.
    for (const char* name :
         {"get_settings_state", "save_settings", "get_engine_snapshot", "get_onboarding_status",
          "request_macos_permissions", "start_mic_meter", "stop_mic_meter", "get_mic_meter_level",
          "set_dictation_hotkeys_paused", "open_external_url", "get_account_status", "get_transcript_history",
          "get_history_stats", "get_history_problem", "local_stt_model_ready", "prepare_local_stt_model"}) {
        EXPECT_TRUE(h.app.commands().has(name)) << name;
    }
    // Lookup is by exact name: the same word with capitals finds nothing.
    EXPECT_FALSE(h.app.commands().has("Get_Settings_State"));
}

// ---- The JSON forms ---------------------------------------------------------------------

std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

// The page may learn that a token is set, but not what it is. hasApiToken covers the first half.
// For the second, the whole payload is searched as text, which finds the token under any key and
// at any depth.
TEST(PageRecords, KeysInOrderAndNeverTheToken) {
    auto config = voxtera::config::default_config();
    config.api_token = "secret-token-123";
    SettingsPayload p{EngineSnapshot::from_config(config, "Pronto"), {"Fake Mic", "USB Mic"}, true};
    const Json payload = commands::to_json(p);
    EXPECT_EQ(keys(payload), (std::vector<std::string>{"snapshot", "microphones", "startWithWindows"}));
    // The payload must carry the snapshot exactly as the snapshot writes itself, so the two forms
    // can't drift apart.
    EXPECT_EQ(payload["snapshot"], p.snapshot.to_json());
    EXPECT_EQ(payload["microphones"], Json::array({"Fake Mic", "USB Mic"}));
    EXPECT_EQ(payload["startWithWindows"], true);
    EXPECT_EQ(payload["snapshot"]["hasApiToken"], true);
    EXPECT_EQ(payload.dump().find("secret-token-123"), std::string::npos);

    // The four values fill the first members by position, so a new member placed among them would
    // shift their meaning. The members left out keep their defaults, and the exact text shows that
    // their keys are then not written at all.
    const Json onboarding = commands::to_json(OnboardingStatus{false, true, true, false});
    EXPECT_EQ(onboarding.dump(),
              R"({"isMacos":false,"completed":true,"accessibilityTrusted":true,"microphoneGranted":false})");

    EXPECT_EQ(commands::to_json(AccountStatus{true, "ana@example.com", "Ana"}).dump(),
              R"({"connected":true,"email":"ana@example.com","name":"Ana"})");
    // An account without an address or a name still has all three keys, with null for the two that
    // are empty. Comparing the text also fixes the order, which a comparison of parsed objects
    // might not.
    EXPECT_EQ(commands::to_json(AccountStatus{}).dump(), R"({"connected":false,"email":null,"name":null})");
}

}  // namespace
