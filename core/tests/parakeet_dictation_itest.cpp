// Local dictation end to end: a PulseAudio pipe source plays the four-tone recording, the real
// DictationEngine drives the real ParakeetStt on the speech engine's synthetic tone models
// (found through VOXTERA_PARAKEET_MODEL_DIR), and the text is pasted into a window of the test
// under Xvfb.
//
// Needs scripts/with-test-services.sh (DISPLAY with XTEST, PULSE_SERVER) and pactl.

#include "voxtera/dictation.hpp"
#include "voxtera/stt/parakeet.hpp"

#include "paste_target.hpp"
#include "pipe_microphone.hpp"
#include "private_xvfb.hpp"
#include "test_env.hpp"
#include "temp_dir.hpp"
#include "tone_wav.hpp"

// GoogleTest before Xlib: Xlib's None and Status macros would break it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

// ONNX Runtime keeps a few bytes of its process-wide environment until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }

using namespace voxtera;
using namespace std::chrono_literals;

namespace {

using voxtera::testutil::eventually;

[[maybe_unused]] auto* const g_display =
    ::testing::AddGlobalTestEnvironment(new testutil::PrivateDisplayEnvironment(true));

bool services_present() {
    return std::getenv("DISPLAY") && std::getenv("PULSE_SERVER") && testutil::have_tool("pactl");
}

}  // namespace

TEST(LocalDictationEndToEnd, FourTonesArePastedAsText) {
    if (!services_present()) {
        if (testutil::services_required()) FAIL() << "needs DISPLAY, PULSE_SERVER and pactl";
        GTEST_SKIP() << "needs an X server and a PulseAudio server; run under scripts/with-test-services.sh";
    }
    testutil::ScopedXdgHome home;
    testutil::TempDir dir;
    testutil::ScopedEnv model_dir(stt::parakeet::kModelDirEnv, testutil::synthetic_model_dir("tone").string());
    ASSERT_TRUE(stt::parakeet::ParakeetStt::dir_has_complete_model(testutil::synthetic_model_dir("tone")));

    testutil::PipeMicrophone mic(dir.path(), 16000);
    ASSERT_TRUE(mic.ok()) << mic.error();
    testutil::PasteTarget window;
    ASSERT_TRUE(window.ok());

    stt::parakeet::Options options;
    options.runtime_dir = std::filesystem::path();  // none: a private folder of a unique name in tmp
    options.temp_dir = dir.path() / "tmp";
    options.hub_url = "http://127.0.0.1:9";  // the model is found locally; nothing is fetched
    auto speech = stt::parakeet::ParakeetStt::create(options);

    config::Config config = config::default_config();
    config.mic_device = mic.name();
    auto created = dictation::DictationEngine::create(config, speech);
    ASSERT_TRUE(created) << created.error();
    auto& engine = *created.value();

    auto pressed = engine.handle_hotkey_press();
    ASSERT_TRUE(pressed) << pressed.error();
    ASSERT_EQ(pressed->status, "Gravando…");
    // The press preloads the engine while the user speaks.
    ASSERT_TRUE(eventually(10s, [&] { return speech->engine_loaded(); }));
    mic.play(testutil::four_tone_samples());
    // The source reads the FIFO as fast as it is filled; give the stream time to deliver.
    std::this_thread::sleep_for(600ms);
    auto released = engine.handle_hotkey_release();
    ASSERT_TRUE(released) << released.error();
    ASSERT_EQ(released->status, "Transcrevendo…");
    ASSERT_TRUE(eventually(20s, [&] {
        engine.poll_job();
        return !engine.is_processing();
    }));

    EXPECT_EQ(engine.snapshot().status, "Colado 20 caracteres");
    EXPECT_EQ(window.next_paste(), "Olá mundo capítulo 3");
    EXPECT_EQ(speech->generation(), 2u) << "one preload and one transcription";
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "tmp")) << "temporary WAV and its folder removed";
}
