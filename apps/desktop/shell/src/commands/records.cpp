/*
 * Turns records into JSON for the page and reads the settings change it sends back. Reading is
 * driven by a member table built at compile time from the declared record: each member is found by
 * position or by key, checked against its kind, then stored in its field. The first value of the
 * wrong kind refuses the whole input, so the caller never receives a partly read one.
 */
#include <shell/commands/records.hpp>

#include <shell/page_commands.hpp>

#include <array>
#include <string_view>

namespace voxtera::desktop::commands {

namespace {

fw::Json optional_text(const std::optional<std::string>& v) { return v ? fw::Json(*v) : fw::Json(nullptr); }

enum class Kind { TextOrNull, Text, TextList, Boolean };

struct Member {
    std::string_view key;
    Kind kind;
};

// A declared member type this reader knows; any other stops the build.
constexpr Kind kind_of(std::string_view type) {
    if (type == "string | null") return Kind::TextOrNull;
    if (type == "string") return Kind::Text;
    if (type == "string[]") return Kind::TextList;
    if (type == "boolean") return Kind::Boolean;
    throw "a settings change member of a type the reader does not know";
}

// The members as declared, in the order of the array form.
constexpr auto members = [] {
    constexpr auto& declared = protocol::records::SaveSettingsInput;
    std::array<Member, declared.size()> out{};
    for (std::size_t i = 0; i < declared.size(); ++i) out[i] = {declared[i].name, kind_of(declared[i].type)};
    return out;
}();
// The refusal below spells the count out as "dez", so a change in the number of declared members
// stops the build until that text is looked at too.
static_assert(members.size() == 10, "the array form's refusal says ten values");

// Null never passes here, even for TextOrNull: the reader deals with it before asking. An empty
// list passes as TextList, while one item that is not a string, as in ["a", 1], refuses the list.
bool has_kind(const fw::Json& v, Kind kind) {
    switch (kind) {
        case Kind::TextOrNull:
        case Kind::Text: return v.is_string();
        case Kind::Boolean: return v.is_boolean();
        case Kind::TextList:
            if (!v.is_array()) return false;
            for (const auto& item : v) {
                if (!item.is_string()) return false;
            }
            return true;
    }
    return false;
}

std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::TextOrNull:
        case Kind::Text: return "um texto";
        case Kind::Boolean: return "um booleano";
        case Kind::TextList: return "uma lista de textos";
    }
    return "";
}

// Expects a value whose kind was already checked, since get throws on another type. A key without
// a branch is dropped silently, so a newly declared member needs its branch here as well.
void store(SaveSettingsInput& in, std::string_view key, const fw::Json& v) {
    auto text = [&] { return v.get<std::string>(); };
    if (key == "micDevice") {
        // Null has to be told apart first, because reading it as text would throw.
        in.mic_device = v.is_null() ? std::optional<std::string>() : std::optional<std::string>(text());
    } else if (key == "promptMode") {
        in.prompt_mode = config::PromptMode::parse_lenient(text());
    } else if (key == "transcriptionEndpoint") {
        in.transcription_endpoint = text();
    } else if (key == "dictionaryTerms") {
        in.dictionary_terms = v.get<std::vector<std::string>>();
    } else if (key == "hotkeyMode") {
        in.hotkey_mode = config::HotkeyMode::parse_lenient(text());
    } else if (key == "hotkey") {
        in.hotkey = text();
    } else if (key == "apiToken") {
        in.api_token = text();
    } else if (key == "showDictationIndicator") {
        in.show_dictation_indicator = v.get<bool>();
    } else if (key == "startWithWindows") {
        in.start_with_windows = v.get<bool>();
    } else if (key == "onboardingCompleted") {
        in.onboarding_completed = v.get<bool>();
    }
}

}  // namespace

fw::Json to_json(const SettingsPayload& p) {
    fw::Json j = fw::Json::object();
    j["snapshot"] = p.snapshot.to_json();
    j["microphones"] = p.microphones;
    j["startWithWindows"] = p.start_with_windows;
    return j;
}

fw::Json to_json(const OnboardingStatus& s) {
    fw::Json j = fw::Json::object();
    j["isMacos"] = s.is_macos;
    j["completed"] = s.completed;
    j["accessibilityTrusted"] = s.accessibility_trusted;
    j["microphoneGranted"] = s.microphone_granted;
    // From here on a key is sent only when it has something to say; the page must treat a missing
    // one as empty.
    if (!s.desktop_notices.empty()) j["desktopNotices"] = s.desktop_notices;
    if (s.hotkey_hint) j["hotkeyHint"] = *s.hotkey_hint;
    if (s.desktop_consent) j["desktopConsent"] = *s.desktop_consent;
    // Sent only when false, so a missing holdWorks means that holding works.
    if (!s.hold_works) j["holdWorks"] = false;
    // The failure and its notice go together: with just one of them set, neither is sent.
    if (s.paste_failure && s.paste_failure_notice) {
        j["pasteFailure"] = *s.paste_failure;
        j["pasteFailureNotice"] = *s.paste_failure_notice;
    }
    return j;
}

fw::Json to_json(const AccountStatus& s) {
    fw::Json j = fw::Json::object();
    j["connected"] = s.connected;
    // Unlike the optional onboarding keys, email and name are always present, as null when
    // unknown.
    j["email"] = optional_text(s.email);
    j["name"] = optional_text(s.name);
    return j;
}

expected<SaveSettingsInput, std::string> read_save_settings_input(const fw::Json& input, const std::string& command) {
    const bool by_position = input.is_array();
    if (!by_position && !input.is_object()) {
        return unexpected("Argumento input de " + command + " deve ser um objeto ou uma lista.");
    }
    // Checked before the loop because indexing a const array past its end is undefined. Nine
    // values are refused rather than read as a shorter change.
    if (by_position && input.size() != members.size()) {
        return unexpected("Argumento input de " + command + " deve ter exatamente dez valores.");
    }
    SaveSettingsInput out;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        const fw::Json* v = nullptr;
        if (by_position) {
            v = &input[i];
        } else if (auto it = input.find(m.key); it != input.end()) {
            v = &*it;
        }
        // A member missing from the object form leaves its field as SaveSettingsInput initialises
        // it.
        if (!v) continue;
        // Null is a value only for a TextOrNull member. For the other kinds it counts as absent,
        // which lets the array form skip a member while keeping the positions of those after it.
        if (v->is_null()) {
            if (m.kind == Kind::TextOrNull) store(out, m.key, *v);
            continue;
        }
        // For example, showDictationIndicator given as 1 is refused with "um booleano": numbers
        // are not converted.
        if (!has_kind(*v, m.kind)) {
            return unexpected("Argumento input." + std::string(m.key) + " de " + command + " deve ser " +
                              std::string(kind_name(m.kind)) + ".");
        }
        store(out, m.key, *v);
    }
    return out;
}

}  // namespace voxtera::desktop::commands
