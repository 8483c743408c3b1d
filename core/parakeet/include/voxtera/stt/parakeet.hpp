#pragma once
// The local speech-to-text front: the one `SpeechToText` implementation, over the Parakeet TDT
// 0.6b v3 int8 export run by the speech engine `quillon`.
//
// It finds a model directory (VOXTERA_PARAKEET_MODEL_DIR, the packaged resources, development
// layouts, the per-user cache $XDG_DATA_HOME/Voxtera/models/parakeet-tdt-0.6b-v3-int8),
// downloads the three model files once from the model hub when none is complete, loads the
// engine on first use or in the background when a recording starts, and drops it again once it
// has stayed unused for 300 s after a transcription.
//
//     auto stt = ParakeetStt::create();            // shared; nothing is loaded yet
//     stt->set_bundled_model_dir(resource_dir);
//     stt->preload();                              // returns at once
//     auto text = stt->transcribe_wav(wav_bytes);  // blocks until the text is ready
//
// Every operation may be called from several threads at once. Failures are error texts whose
// wording is part of the contract: the core classifies them by the words they contain.
//
// The speech engine stays behind this front: nothing here names its types. Tests and benchmarks
// that bring an engine of their own set `Options::load_engine` from a callable, with
// voxtera/stt/parakeet_engine.hpp included (which does name them).

#include "voxtera/expected.hpp"
#include "voxtera/stt.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace voxtera::stt::parakeet {

// The model files, in the order of the completeness test and of the download.
inline constexpr std::array<std::string_view, 3> kModelFiles = {
    "encoder-model.int8.onnx",
    "decoder_joint-model.int8.onnx",
    "vocab.txt",
};
inline constexpr std::string_view kModelDirName = "parakeet-tdt-0.6b-v3-int8";
inline constexpr std::string_view kHubRepository = "morvelink/parakeet-tdt-0.6b-v3-onnx";
inline constexpr const char* kModelDirEnv = "VOXTERA_PARAKEET_MODEL_DIR";
inline constexpr std::string_view kUserAgent = "voxtera-desktop/local-stt";
// A model file counts only when it is larger than this; a smaller download is refused.
inline constexpr std::uintmax_t kMinModelFileBytes = 1024;
// One read from the download's answer body, and the step of the progress log.
inline constexpr std::size_t kDownloadPieceBytes = 256 * 1024;
inline constexpr std::uint64_t kProgressLogStepBytes = 50ull * 1024 * 1024;
// The largest model file a download accepts (the encoder, the largest, is about 650 MB).
inline constexpr std::uint64_t kMaxModelFileBytes = 2ull * 1024 * 1024 * 1024;
// The folder of the temporary WAV files inside the user's runtime directory; without one, the
// stem of a private folder with a unique name in the system's temporary directory.
inline constexpr std::string_view kTempWavFolder = "voxtera-local-stt";
// The lock file that serialises downloads into one model directory (also between processes).
inline constexpr std::string_view kDownloadLockFile = ".download.lock";

// Loads a model directory into an engine, or gives the engine's error. Empty: the Parakeet TDT
// loader. Made from a callable where voxtera/stt/parakeet_engine.hpp is included (it defines the
// conversion and the callable's type).
class EngineLoader {
public:
    EngineLoader() = default;
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, EngineLoader>>>
    EngineLoader(F load);  // NOLINT(google-explicit-constructor): set like the function it holds

    explicit operator bool() const { return impl_ != nullptr; }

    struct Impl;
    std::shared_ptr<const Impl> impl_;
};

struct Options {
    // The model hub's base address; the file URLs are
    // "{hub_url}/{kHubRepository}/resolve/main/{file}?download=true".
    std::string hub_url;  // empty: voxtera::build::model_hub_url
    // A download fails when no byte arrives for this long (a network that hangs ends with a
    // clear failure rather than an endless wait).
    std::chrono::seconds download_stall_limit{60};
    // A download fails when the connection is not made within this time.
    std::chrono::seconds download_connect_limit{30};
    // A download fails, and its temporary file is removed, once a file grows past this size.
    std::uint64_t max_model_file_bytes = kMaxModelFileBytes;
    // An engine left unused this long after a transcription is dropped.
    std::chrono::milliseconds idle_unload_after{std::chrono::seconds(300)};
    // An engine left unused this long after a transcription gives back the memory its runs
    // kept for later ones (after a long utterance, about a gigabyte). A user dictating in a
    // row starts the next recording before that and keeps it.
    std::chrono::milliseconds release_run_memory_after{std::chrono::seconds(30)};
    // How the engine is loaded (empty: parakeet_tdt_loader()).
    EngineLoader load_engine;
    // The user's runtime directory, where the WAV files go (nullopt: $XDG_RUNTIME_DIR). Used
    // only when it is a folder of this user's that nobody else may enter.
    std::optional<std::filesystem::path> runtime_dir;
    // The system's temporary directory, for a private folder with a unique name per
    // transcription when there is no usable runtime directory (empty: $TMPDIR or /tmp).
    std::filesystem::path temp_dir;
    // The development layout fixed at build time: the model folder in the desktop
    // application's resources folder of the source tree (nullopt: that build-time path).
    std::optional<std::filesystem::path> source_tree_model_dir;
};

class ParakeetStt final : public SpeechToText {
    struct PrivateTag {};

public:
    // The shared front with no engine loaded and no resource directory.
    static std::shared_ptr<ParakeetStt> create(Options options = {});

    ParakeetStt(PrivateTag, Options options);
    ~ParakeetStt() override;
    ParakeetStt(const ParakeetStt&) = delete;
    ParakeetStt& operator=(const ParakeetStt&) = delete;

    // --- Model directory and download ---

    // VOXTERA_PARAKEET_MODEL_DIR (trimmed) when set and not blank, otherwise
    // $XDG_DATA_HOME/Voxtera/models/parakeet-tdt-0.6b-v3-int8; or the error text.
    expected<std::filesystem::path, std::string> model_cache_dir() const;
    // Directories that may hold a packaged model, in the order they are tried.
    std::vector<std::filesystem::path> bundled_candidates() const;
    // Whether each model file is a regular file (links followed) of more than 1024 bytes.
    static bool dir_has_complete_model(const std::filesystem::path& dir);
    // A complete model directory, downloading the missing files into the cache when needed.
    expected<std::filesystem::path, std::string> ensure_model_dir() const;
    // The same, with the failure's cause. A packaged or development folder that holds some of
    // the model files but not a complete model is reported as damaged; nothing is downloaded
    // elsewhere in its place.
    expected<std::filesystem::path, ModelFailure> locate_model() const;
    // Fetches one model file into `dir` unless a complete copy is already there; nothing, or
    // the error text.
    expected<void, std::string> download_model_file(const std::filesystem::path& dir, std::string_view file) const;
    expected<void, ModelFailure> fetch_model_file(const std::filesystem::path& dir, std::string_view file) const;
    // The first model file of `dir` that is broken (not a regular file, or 1024 bytes or less)
    // when `dir` holds at least one of the model files; nothing otherwise.
    static std::optional<std::filesystem::path> damaged_model_file(const std::filesystem::path& dir);

    // --- SpeechToText ---
    bool is_ready() override;
    expected<void, std::string> ensure_model_downloaded() override;
    expected<void, ModelFailure> prepare_model() override;
    std::optional<ModelFailure> last_model_failure() const override;
    void preload() override;
    void preload_ahead() override;
    expected<std::string, std::string> transcribe_wav(std::span<const unsigned char> wav) override;
    void unload() override;
    void set_bundled_model_dir(std::filesystem::path dir) override;
    void warm_up() override;

    // --- Engine lifecycle ---

    std::weak_ptr<ParakeetStt> weak_self() const;
    // Transcribes a WAV file with the engine, loading it first when needed.
    expected<std::string, std::string> transcribe_wav_file(const std::filesystem::path& wav) const;

    // Diagnostics for the shell and tests: whether an engine is loaded, and the generation
    // counter (changed by each transcription, preload and manual unload).
    bool engine_loaded() const;
    std::uint64_t generation() const;

private:
    struct Slot;
    struct IdleTimer;

    std::optional<std::filesystem::path> env_model_dir() const;
    std::optional<std::filesystem::path> resource_dir() const;
    // After a transcription: the release of run memory, then the unload, while nothing newer happens.
    void schedule_idle_steps(std::uint64_t generation) const;
    static void idle_unload(const std::weak_ptr<ParakeetStt>& weak, std::uint64_t generation);
    static void idle_release(const std::weak_ptr<ParakeetStt>& weak, std::uint64_t generation);
    static void run_preload(const std::weak_ptr<ParakeetStt>& weak);
    static void run_preload_ahead(const std::weak_ptr<ParakeetStt>& weak);

    Options options_;
    std::unique_ptr<Slot> slot_;  // the engine lock and what it guards
    mutable std::mutex resource_mutex_;
    std::optional<std::filesystem::path> resource_dir_;
    mutable std::mutex self_mutex_;
    std::weak_ptr<ParakeetStt> self_;
    std::shared_ptr<IdleTimer> idle_timer_;
    mutable std::mutex failure_mutex_;
    mutable std::optional<ModelFailure> last_failure_;
};

// The folder "voxtera-local-stt" in `parent`, of this user's only (mode 0700), created when
// missing. Refused when the path is a symbolic link, not a folder, or someone else's.
// Exposed for tests.
expected<std::filesystem::path, std::string> private_temp_folder(const std::filesystem::path& parent);

// Where one transcription's WAV file goes. In a shared temporary directory any fixed name may
// already be taken by another local user, so the folder is per user: "voxtera-local-stt" in the
// runtime directory when that is a folder of this user's that nobody else may enter, otherwise
// a new folder "voxtera-local-stt-XXXXXX" (unique name, mode 0700) in `system_temp`, which the
// caller removes once done (`remove_after`).
struct TempWavFolder {
    std::filesystem::path path;
    bool remove_after = false;
};
expected<TempWavFolder, std::string> temp_wav_folder(const std::filesystem::path& runtime_dir,
                                                     const std::filesystem::path& system_temp);

// Writes `bytes` to a new file "dictation-{ms}-{random}.wav" in `folder`, created exclusively
// with mode 0600. Exposed for tests.
expected<std::filesystem::path, std::string> write_temp_wav(const std::filesystem::path& folder,
                                                            std::span<const unsigned char> bytes);

}  // namespace voxtera::stt::parakeet
