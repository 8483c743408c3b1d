// Local dictation end to end: a PulseAudio pipe source plays the four-tone recording, the real
// DictationEngine drives the real ParakeetStt on the speech engine's synthetic tone models
// (found through VOXTERA_PARAKEET_MODEL_DIR), and the text is pasted into a window of the test
// under Xvfb.
//
// Needs scripts/with-test-services.sh (DISPLAY with XTEST, PULSE_SERVER) and pactl.

#include "voxtera/dictation.hpp"
#include "voxtera/stt/parakeet.hpp"

#include "private_xvfb.hpp"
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

bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

bool services_present() { return std::getenv("DISPLAY") && std::getenv("PULSE_SERVER") && have("pactl"); }

bool services_required() {
    const char* v = std::getenv("VOXTERA_REQUIRE_SERVICES");
    return v != nullptr && std::string(v) == "1";
}

// Output of a command line built from test-controlled values only.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// The window and the paste need the focus and the clipboard to themselves.
class PrivateDisplay : public ::testing::Environment {
public:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !have("Xvfb")) return;
        server_ = std::make_unique<testutil::PrivateXvfb>();
        if (!server_->display().empty()) ::setenv("DISPLAY", server_->display().c_str(), 1);
        else ::unsetenv("DISPLAY");
    }
    void TearDown() override { server_.reset(); }

private:
    std::unique_ptr<testutil::PrivateXvfb> server_;
};
[[maybe_unused]] auto* const g_display = ::testing::AddGlobalTestEnvironment(new PrivateDisplay);

// A microphone fed from a FIFO: a PulseAudio pipe source of this process at 16 kHz mono.
class PipeMicrophone {
public:
    explicit PipeMicrophone(const std::filesystem::path& dir)
        : fifo_(dir / "mic.fifo"), name_("VoxteraLocalSttMic" + std::to_string(::getpid())) {
        std::string out = run("pactl load-module module-pipe-source source_name=voxtera_stt_mic_" +
                              std::to_string(::getpid()) + " file=" + fifo_.string() +
                              " format=s16le rate=16000 channels=1 source_properties=device.description=" + name_ +
                              " 2>&1");
        module_ = std::atoi(out.c_str());
        if (module_ <= 0) {
            error_ = out;
            return;
        }
        // Kept open for writing so the source never sees the writer go away.
        fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~PipeMicrophone() {
        if (fd_ >= 0) ::close(fd_);
        if (module_ > 0) run("pactl unload-module " + std::to_string(module_) + " >/dev/null 2>&1");
    }
    bool ok() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }

    void play(const std::vector<std::int16_t>& samples) {
        const char* p = reinterpret_cast<const char*>(samples.data());
        std::size_t left = samples.size() * sizeof(std::int16_t);
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

private:
    std::filesystem::path fifo_;
    std::string name_;
    int module_ = 0;
    int fd_ = -1;
    std::string error_;
};

// A focused window that reads the clipboard's UTF8_STRING whenever Ctrl+V is pressed in it.
class PasteTarget {
public:
    PasteTarget() {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        XSetWindowAttributes attrs{};
        attrs.event_mask = KeyPressMask | StructureNotifyMask;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 300, 100, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWEventMask, &attrs);
        XMapWindow(display_, window_);
        XEvent ev;
        do XWindowEvent(display_, window_, StructureNotifyMask, &ev);
        while (ev.type != MapNotify);
        XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
        XSync(display_, False);
        thread_ = std::thread([this] { loop(); });
    }
    ~PasteTarget() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

    std::optional<std::string> next_paste(std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, limit, [&] { return !pastes_.empty(); })) return std::nullopt;
        auto t = pastes_.front();
        pastes_.erase(pastes_.begin());
        return t;
    }

private:
    void loop() {
        const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        const Atom prop = XInternAtom(display_, "VOXTERA_STT_PASTE", False);
        while (!stop_) {
            if (XPending(display_) == 0) {
                pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
                ::poll(&pfd, 1, 50);
                continue;
            }
            XEvent ev;
            XNextEvent(display_, &ev);
            if (ev.type != KeyPress) continue;
            if (XLookupKeysym(&ev.xkey, 0) != XK_v || !(ev.xkey.state & ControlMask)) continue;
            XConvertSelection(display_, clipboard, utf8, prop, window_, ev.xkey.time);
            XFlush(display_);
            std::string text = "<no answer>";
            const auto end = std::chrono::steady_clock::now() + 2s;
            XEvent reply;
            while (std::chrono::steady_clock::now() < end) {
                if (XCheckTypedWindowEvent(display_, window_, SelectionNotify, &reply)) {
                    if (reply.xselection.property != None) {
                        Atom type;
                        int format;
                        unsigned long n, after;
                        unsigned char* data = nullptr;
                        XGetWindowProperty(display_, window_, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                                           &n, &after, &data);
                        text = data ? std::string(reinterpret_cast<char*>(data), n) : std::string();
                        if (data) XFree(data);
                    }
                    break;
                }
                std::this_thread::sleep_for(5ms);
            }
            std::lock_guard lock(mutex_);
            pastes_.push_back(text);
            cv_.notify_all();
        }
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> pastes_;
};

template <typename F>
bool eventually(std::chrono::milliseconds limit, F check) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

TEST(LocalDictationEndToEnd, FourTonesArePastedAsText) {
    if (!services_present()) {
        if (services_required()) FAIL() << "needs DISPLAY, PULSE_SERVER and pactl";
        GTEST_SKIP() << "needs an X server and a PulseAudio server; run under scripts/with-test-services.sh";
    }
    testutil::ScopedXdgHome home;
    testutil::TempDir dir;
    testutil::ScopedEnv model_dir(stt::parakeet::kModelDirEnv, testutil::synthetic_model_dir("tone").string());
    ASSERT_TRUE(stt::parakeet::ParakeetStt::dir_has_complete_model(testutil::synthetic_model_dir("tone")));

    PipeMicrophone mic(dir.path());
    ASSERT_TRUE(mic.ok()) << mic.error();
    PasteTarget window;
    ASSERT_TRUE(window.ok());

    stt::parakeet::Options options;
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
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "tmp" / "voxtera-local-stt")) << "temporary WAV removed";
}
