#include <shell/commands/records.hpp>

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

// The members in the order of the array form.
constexpr std::array<Member, 10> members{{
    {"micDevice", Kind::TextOrNull},
    {"promptMode", Kind::Text},
    {"transcriptionEndpoint", Kind::Text},
    {"dictionaryTerms", Kind::TextList},
    {"hotkeyMode", Kind::Text},
    {"hotkey", Kind::Text},
    {"apiToken", Kind::Text},
    {"showDictationIndicator", Kind::Boolean},
    {"startWithWindows", Kind::Boolean},
    {"onboardingCompleted", Kind::Boolean},
}};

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

void store(SaveSettingsInput& in, std::size_t index, const fw::Json& v) {
    auto text = [&] { return v.get<std::string>(); };
    switch (index) {
        case 0: in.mic_device = v.is_null() ? std::optional<std::string>() : std::optional<std::string>(text()); break;
        case 1: in.prompt_mode = config::PromptMode::parse_lenient(text()); break;
        case 2: in.transcription_endpoint = text(); break;
        case 3: in.dictionary_terms = v.get<std::vector<std::string>>(); break;
        case 4: in.hotkey_mode = config::HotkeyMode::parse_lenient(text()); break;
        case 5: in.hotkey = text(); break;
        case 6: in.api_token = text(); break;
        case 7: in.show_dictation_indicator = v.get<bool>(); break;
        case 8: in.start_with_windows = v.get<bool>(); break;
        case 9: in.onboarding_completed = v.get<bool>(); break;
        default: break;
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
    return j;
}

fw::Json to_json(const AccountStatus& s) {
    fw::Json j = fw::Json::object();
    j["connected"] = s.connected;
    j["email"] = optional_text(s.email);
    j["name"] = optional_text(s.name);
    return j;
}

Outcome<SaveSettingsInput> read_save_settings_input(const fw::Json& input, const std::string& command) {
    const bool by_position = input.is_array();
    if (!by_position && !input.is_object()) {
        return fail("Argumento input de " + command + " deve ser um objeto ou uma lista.");
    }
    if (by_position && input.size() != members.size()) {
        return fail("Argumento input de " + command + " deve ter exatamente dez valores.");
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
        if (!v) continue;
        if (v->is_null()) {
            if (m.kind == Kind::TextOrNull) store(out, i, *v);
            continue;
        }
        if (!has_kind(*v, m.kind)) {
            return fail("Argumento input." + std::string(m.key) + " de " + command + " deve ser " +
                        std::string(kind_name(m.kind)) + ".");
        }
        store(out, i, *v);
    }
    return out;
}

}  // namespace voxtera::desktop::commands
