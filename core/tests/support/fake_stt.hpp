#pragma once
// A scripted SpeechToText for the pipeline's and the engine's tests: answers come from a queue
// (or a fixed default), every call is counted, the WAV bytes handed in are kept, and
// transcribe_wav can be held until the test releases it. Thread-safe.

#include "voxtera/stt.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace voxtera::testutil {

class FakeSpeechToText final : public stt::SpeechToText {
public:
    // Operation counters.
    struct Calls {
        std::size_t is_ready = 0;
        std::size_t ensure_model_downloaded = 0;
        std::size_t preload = 0;
        std::size_t preload_ahead = 0;
        std::size_t transcribe_wav = 0;
        std::size_t unload = 0;
        std::size_t set_bundled_model_dir = 0;
        std::size_t warm_up = 0;
    };

    FakeSpeechToText() = default;

    // Answer of the next transcribe_wav calls, in order; once the queue is empty every call gets
    // the default answer (the text "" unless set_default_transcript/set_default_error was used).
    void push_transcript(std::string text);
    void push_error(std::string message);
    void set_default_transcript(std::string text);
    void set_default_error(std::string message);

    void set_ready(bool ready);
    // Error text of ensure_model_downloaded (nothing = success).
    void set_download_error(std::optional<std::string> error);
    // What last_model_failure answers.
    void set_model_failure(std::optional<stt::ModelFailure> failure);

    // While held, transcribe_wav blocks (after counting the call and keeping the bytes) until
    // release_transcriptions(); wait_for_transcribe_calls lets the test see that a job got there.
    void hold_transcriptions();
    void release_transcriptions();
    // Waits until at least `n` transcribe_wav calls have started; false after ~5 s.
    bool wait_for_transcribe_calls(std::size_t n);

    Calls calls() const;
    // The WAV bytes of each transcribe_wav call, in order.
    std::vector<std::vector<unsigned char>> received_wavs() const;
    std::optional<std::filesystem::path> bundled_model_dir() const;

    bool is_ready() override;
    expected<void, std::string> ensure_model_downloaded() override;
    void preload() override;
    void preload_ahead() override;
    expected<std::string, std::string> transcribe_wav(std::span<const unsigned char> wav) override;
    void unload() override;
    void set_bundled_model_dir(std::filesystem::path dir) override;
    void warm_up() override;
    std::optional<stt::ModelFailure> last_model_failure() const override;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<expected<std::string, std::string>> queue_;
    expected<std::string, std::string> default_ = std::string();
    bool ready_ = false;
    std::optional<std::string> download_error_;
    std::optional<stt::ModelFailure> model_failure_;
    bool held_ = false;
    Calls calls_;
    std::vector<std::vector<unsigned char>> wavs_;
    std::optional<std::filesystem::path> bundled_dir_;
};

}  // namespace voxtera::testutil
