/*
 * Test setters script the answers and the calls under test consume them, with one mutex guarding
 * the script, the counters and the kept WAV bytes. A transcription records itself, waits out any
 * hold, then takes the front of the queue or the default answer. One condition variable serves
 * both directions: it tells the test that a call has arrived and held calls that they may go on.
 */
#include "fake_stt.hpp"

#include <chrono>

namespace voxtera::testutil {

void FakeSpeechToText::push_transcript(std::string text) {
    std::lock_guard lock(mutex_);
    queue_.push_back(expected<std::string, std::string>(std::move(text)));
}

void FakeSpeechToText::push_error(std::string message) {
    std::lock_guard lock(mutex_);
    // Errors share the queue with transcripts, so push_transcript("a") then push_error("b") gives
    // "a" first and the failure second.
    queue_.push_back(unexpected(std::move(message)));
}

void FakeSpeechToText::set_default_transcript(std::string text) {
    std::lock_guard lock(mutex_);
    default_ = expected<std::string, std::string>(std::move(text));
}

void FakeSpeechToText::set_default_error(std::string message) {
    std::lock_guard lock(mutex_);
    default_ = unexpected(std::move(message));
}

void FakeSpeechToText::set_ready(bool ready) {
    std::lock_guard lock(mutex_);
    ready_ = ready;
}

void FakeSpeechToText::set_model_failure(std::optional<stt::ModelFailure> failure) {
    std::lock_guard lock(mutex_);
    model_failure_ = std::move(failure);
}

std::optional<stt::ModelFailure> FakeSpeechToText::last_model_failure() const {
    std::lock_guard lock(mutex_);
    return model_failure_;
}

void FakeSpeechToText::set_download_error(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    download_error_ = std::move(error);
}

void FakeSpeechToText::hold_transcriptions() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void FakeSpeechToText::release_transcriptions() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    // Several held calls may be blocked at once, so all are woken, after the lock is dropped so
    // that they can take it.
    cv_.notify_all();
}

bool FakeSpeechToText::wait_for_transcribe_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The count is never reset, so waiting for a second call takes n = 2, even after an earlier
    // wait for 1.
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_.transcribe_wav >= n; });
}

FakeSpeechToText::Calls FakeSpeechToText::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::vector<unsigned char>> FakeSpeechToText::received_wavs() const {
    std::lock_guard lock(mutex_);
    return wavs_;
}

std::optional<std::filesystem::path> FakeSpeechToText::bundled_model_dir() const {
    std::lock_guard lock(mutex_);
    return bundled_dir_;
}

bool FakeSpeechToText::is_ready() {
    std::lock_guard lock(mutex_);
    ++calls_.is_ready;
    return ready_;
}

expected<void, std::string> FakeSpeechToText::ensure_model_downloaded() {
    std::lock_guard lock(mutex_);
    ++calls_.ensure_model_downloaded;
    // The error is copied, not consumed: later calls fail too until set_download_error clears it.
    if (download_error_) return unexpected(*download_error_);
    return {};
}

void FakeSpeechToText::preload() {
    std::lock_guard lock(mutex_);
    ++calls_.preload;
}

void FakeSpeechToText::preload_ahead() {
    std::lock_guard lock(mutex_);
    ++calls_.preload_ahead;
}

expected<std::string, std::string> FakeSpeechToText::transcribe_wav(std::span<const unsigned char> wav) {
    std::unique_lock lock(mutex_);
    ++calls_.transcribe_wav;
    wavs_.emplace_back(wav.begin(), wav.end());
    cv_.notify_all();
    // Waiting gives up the mutex, so the test can still script answers during a hold; the answer
    // is picked only afterwards.
    cv_.wait(lock, [&] { return !held_; });
    if (queue_.empty()) return default_;
    auto answer = std::move(queue_.front());
    queue_.pop_front();
    return answer;
}

void FakeSpeechToText::unload() {
    std::lock_guard lock(mutex_);
    ++calls_.unload;
}

void FakeSpeechToText::set_bundled_model_dir(std::filesystem::path dir) {
    std::lock_guard lock(mutex_);
    ++calls_.set_bundled_model_dir;
    bundled_dir_ = std::move(dir);
}

void FakeSpeechToText::warm_up() {
    std::lock_guard lock(mutex_);
    ++calls_.warm_up;
}

}  // namespace voxtera::testutil
