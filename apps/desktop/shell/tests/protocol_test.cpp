// The shell against the page commands' declaration (apps/desktop/protocol/page_commands.json):
// every declared command is installed with its declared arguments, and what the commands and
// the record writers answer has the declared shape, key for key and in the declared order.
#include "shell_harness.hpp"

#include <shell/commands.hpp>
#include <shell/commands/records.hpp>
#include <shell/page_commands.hpp>

#include <voxtera/history.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace voxtera::desktop;
using fw::Json;

// Looks a declared record up by its exact name. The loop binds by reference on purpose: the
// returned pointer leads into protocol::all_records, and a copy would be gone when the loop ends.
// An undeclared name gives nullptr, which the caller reports.
const protocol::Record* find_record(std::string_view name) {
    for (const auto& r : protocol::all_records) {
        if (r.name == name) return &r;
    }
    return nullptr;
}

// Declared early because this function and mismatch_one call each other. The default for `path` is
// given here and can't be repeated in the definition below.
std::string mismatch(const Json& value, std::string_view type, const std::string& path = "answer");

// Checks one alternative, with no " | " left in it: first the plain JSON kinds, then the list
// suffix, then a record name. The path grows on the way down, so a fault deep inside reads like
// "answer.microphones[1] is not a string".
std::string mismatch_one(const Json& value, std::string_view type, const std::string& path) {
    if (type == "null") return value.is_null() ? "" : path + " is not null";
    if (type == "string") return value.is_string() ? "" : path + " is not a string";
    if (type == "number") return value.is_number() ? "" : path + " is not a number";
    if (type == "boolean") return value.is_boolean() ? "" : path + " is not a boolean";
    // Must come before the record lookup, which would take "string[]" for a record's name.
    // Dropping the two last characters gives the element type. An empty list passes without its
    // element type being looked at.
    if (type.ends_with("[]")) {
        if (!value.is_array()) return path + " is not a list";
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto p = mismatch(value[i], type.substr(0, type.size() - 2), path + "[" + std::to_string(i) + "]");
            if (!p.empty()) return p;
        }
        return "";
    }
    // A type that is neither a plain kind nor a known record is a mismatch, so a misspelt type in
    // the declaration fails the test instead of passing unseen.
    const protocol::Record* record = find_record(type);
    if (!record) return path + ": " + std::string(type) + " is not a declared record";
    if (!value.is_object()) return path + " is not a " + std::string(type);
    // The keys in the declared order, those written only when set left out when absent.
    std::vector<std::string> expected, written;
    // A key that is always written is expected even when the value lacks it. With a and b always
    // written and c optional, a value holding a and c gives the expected list a, b, c against the
    // written a, c, and is refused. An undeclared key shows up only in the written list.
    for (const auto& key : record->keys) {
        if (key.always || value.contains(key.name)) expected.emplace_back(key.name);
    }
    for (const auto& [k, v] : value.items()) written.push_back(k);
    if (written != expected) return path + ": keys are not those of " + std::string(type) + " in order";
    // The key lists are equal by now, so a key that is absent here can only be an optional one.
    for (const auto& key : record->keys) {
        if (!value.contains(key.name)) continue;
        auto p = mismatch(value.at(key.name), key.type, path + "." + std::string(key.name));
        if (!p.empty()) return p;
    }
    return "";
}

// Why `value` is not of the declared `type` (alternatives separated by " | "); empty when it is.
std::string mismatch(const Json& value, std::string_view type, const std::string& path) {
    std::string problems;
    while (true) {
        // Without a bar, substr(0, npos) takes all that is left. For "HistoryStats | null" and a
        // null value, the first round notes a problem, the second matches, and the note is
        // dropped. For 0.5 both problems come back, joined by "; or ".
        const auto bar = type.find(" | ");
        auto p = mismatch_one(value, type.substr(0, bar), path);
        if (p.empty()) return "";
        problems += (problems.empty() ? "" : "; or ") + p;
        if (bar == std::string_view::npos) return problems;
        type.remove_prefix(bar + 3);
    }
}

// The history library writes into nlohmann's ordered type, not into Json, so the record crosses
// over as text. Using the ordered type matters: a sorting one would lose the key order that is
// being checked.
Json json_of(const auto& record) {
    nlohmann::ordered_json j;
    voxtera::history::to_json(j, record);
    return Json::parse(j.dump());
}

// Tests the checker itself, since one that returned an empty text for everything would make the
// shape tests below pass. Each wrong answer starts from a good snapshot and spoils one thing: an
// extra key, a value's type or the order.
TEST(PageProtocol, TheShapeCheckTellsAWrongAnswer) {
    const Json snapshot = EngineSnapshot::from_config(voxtera::config::default_config(), "Pronto").to_json();
    EXPECT_EQ(mismatch(snapshot, "EngineSnapshot"), "");
    Json extra = snapshot;
    extra["apiToken"] = "x";
    EXPECT_NE(mismatch(extra, "EngineSnapshot"), "");
    Json wrong = snapshot;
    wrong["hotkey"] = 5;
    EXPECT_NE(mismatch(wrong, "EngineSnapshot"), "");
    Json reordered = Json::object();
    // Copies every key but micDevice, which is then added last. No key is missing or new, so the
    // comparison of key lists fails on order alone, before any value is looked at.
    for (auto it = snapshot.items().begin(); it != snapshot.items().end(); ++it) {
        if (it.key() != "micDevice") reordered[it.key()] = it.value();
    }
    reordered["micDevice"] = nullptr;
    EXPECT_NE(mismatch(reordered, "EngineSnapshot"), "");
    EXPECT_EQ(mismatch(Json(nullptr), "HistoryStats | null"), "");
    EXPECT_NE(mismatch(Json(0.5), "null"), "");
}

TEST(PageProtocol, EveryDeclaredCommandIsInstalledWithItsArguments) {
    shelltest::ShellHarness h;
    commands::register_page_commands(h.handle);
    for (const protocol::Command* c : protocol::commands) {
        EXPECT_TRUE(h.app.commands().has(c->name)) << c->name;
        // A required argument that is missing is refused before the command runs.
        for (const auto& arg : c->args) {
            if (!arg.required) continue;
            // Registration is enough for these calls, with no windows created. The same empty call
            // is made for every required argument, so a command with two of them must name both in
            // its one message.
            auto a = h.invoke(std::string(c->name), Json::object());
            EXPECT_FALSE(a.ok) << c->name;
            EXPECT_NE(a.error.find(std::string(arg.key)), std::string::npos) << c->name << ": " << a.error;
        }
    }
}

TEST(PageProtocol, RecordsAreWrittenInTheirDeclaredShape) {
    auto config = voxtera::config::default_config();
    config.mic_device = "USB Mic";
    config.api_token = "tok";
    EngineSnapshot snapshot = EngineSnapshot::from_config(config, "Pronto");
    EXPECT_EQ(mismatch(snapshot.to_json(), "EngineSnapshot"), "");
    // The same snapshot is checked again with a failure set. It keeps that failure in the settings
    // payload below, so the nested form is covered too.
    snapshot.failure = "Nenhuma fala detectada.";
    EXPECT_EQ(mismatch(snapshot.to_json(), "EngineSnapshot"), "");

    const Json payload = commands::to_json(SettingsPayload{snapshot, {"Fake Mic"}, true});
    EXPECT_EQ(mismatch(payload, "SettingsPayload"), "");
    EXPECT_EQ(mismatch(commands::to_json(OnboardingStatus{}), "OnboardingStatus"), "");
    OnboardingStatus on_wayland;
    on_wayland.desktop_notices = {"Nesta área de trabalho o atalho de ditado só é visto com um app X11 em foco."};
    on_wayland.hotkey_hint = "Nesta área de trabalho a tecla escolhida aqui só é vista com um app X11 em foco.";
    EXPECT_EQ(mismatch(commands::to_json(on_wayland), "OnboardingStatus"), "");
    // Builds on the notices and hint set above, so this check sees all three desktop members
    // filled at once.
    on_wayland.desktop_consent = "refused";
    EXPECT_EQ(mismatch(commands::to_json(on_wayland), "OnboardingStatus"), "");
    EXPECT_EQ(mismatch(commands::to_json(AccountStatus{}), "AccountStatus"), "");
    EXPECT_EQ(mismatch(commands::to_json(AccountStatus{true, "ana@example.com", "Ana"}), "AccountStatus"), "");

    voxtera::history::HistoryEntry entry;
    entry.id = "1-1";
    entry.text = "Olá";
    entry.prompt_mode = "fast";
    entry.word_count = 1;
    entry.created_at = "1";
    EXPECT_EQ(mismatch(json_of(entry), "HistoryEntry"), "");
    EXPECT_EQ(mismatch(json_of(voxtera::history::HistoryStats{}), "HistoryStats"), "");
}

TEST(PageProtocol, AnswersHaveTheDeclaredShape) {
    shelltest::ShellHarness h;
    commands::register_page_commands(h.handle);
    // The calls below share this harness and run in the listed order, so what one changes is still
    // there for the next. The save has an empty input and so asks for no change.
    h.create_windows();
    // Commands that answer in the harness without a microphone open or a model download.
    const std::vector<std::pair<const protocol::Command*, Json>> calls = {
        {&protocol::get_settings_state, Json::object()},
        {&protocol::save_settings, {{"input", Json::object()}}},
        {&protocol::get_engine_snapshot, Json::object()},
        {&protocol::set_dictation_hotkeys_paused, {{"paused", false}}},
        {&protocol::open_external_url, {{"url", "https://voxtera.app/app"}}},
        {&protocol::get_account_status, Json::object()},
        {&protocol::get_onboarding_status, Json::object()},
        {&protocol::request_macos_permissions, Json::object()},
        {&protocol::stop_mic_meter, Json::object()},
        {&protocol::get_transcript_history, {{"limit", 5}}},
        {&protocol::get_history_stats, Json::object()},
        {&protocol::local_stt_model_ready, Json::object()},
    };
    for (const auto& [command, args] : calls) {
        // A refused call has no answer worth checking, so the assertion ends the test there. The
        // shape is then read from the command's own declaration, which means a new row needs only
        // the command and its arguments.
        auto a = h.invoke(std::string(command->name), args);
        ASSERT_TRUE(a.ok) << command->name << ": " << a.error;
        EXPECT_EQ(mismatch(a.value, command->result), "") << command->name << ": " << a.value.dump();
    }
}

}  // namespace
