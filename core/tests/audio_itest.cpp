// Capture, device removal, warm-capture recovery and tones against a real PulseAudio server
// (started by scripts/with-test-services.sh). Microphones are module-pipe-source instances fed
// from WAV files; the tones are recorded from the monitor of a private null sink.

#include "status.hpp"
#include "temp_dir.hpp"
#include "voxtera/audio/capture.hpp"
#include "voxtera/audio/devices.hpp"
#include "voxtera/audio/pulse.hpp"
#include "voxtera/audio/wav.hpp"
#include "voxtera/sound.hpp"
#include "test_env.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <type_traits>
#include <variant>
#include <mutex>
#include <thread>

namespace {

using voxtera::testutil::eventually;

using namespace voxtera;
using namespace voxtera::audio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using voxtera::testutil::error_of;

// Returns what the command printed on stdout, with trailing newlines and spaces cut. The exit
// status is dropped, so callers judge success by the text: a module index from `pactl
// load-module`, or the word `up` from `pactl info ... && echo up`. An empty string also stands for
// a pipe that could not be opened.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The process id keeps parallel test processes apart on a shared server, and the counter keeps
// calls within one process apart: the stem `mic` gives, say, `vx_itest_mic_4242_0`, then `..._1`.
std::string unique_name(const std::string& stem) {
    static std::atomic<int> counter{0};
    return "vx_itest_" + stem + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

// A pipe source: a microphone whose audio is whatever the test writes into its FIFO.
class PipeSource {
public:
    PipeSource(const std::string& description, const std::string& format, unsigned rate, unsigned channels)
        : name_(unique_name("mic")), fifo_(dir_.path() / "fifo") {
        // pactl prints the index of the loaded module, which unload() needs later. The description
        // passes through the shell and then the module's argument parser, hence the nested quotes;
        // without them a name with spaces would be split.
        module_ = run("pactl load-module module-pipe-source \"source_name=" + name_ + " file=" + fifo_.string() +
                      " format=" + format + " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) +
                      " source_properties=\\\"device.description='" + description + "'\\\"\"");
        // Must follow the load: the module creates the FIFO and opens its reading end, and a
        // non-blocking open for writing fails while a FIFO has no reader. ok() reports either
        // failure.
        fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    }
    // The body runs before the members are destroyed, so the module is unloaded before the
    // directory holding its FIFO goes away.
    ~PipeSource() {
        if (fd_ >= 0) ::close(fd_);
        unload();
    }
    bool ok() const { return !module_.empty() && fd_ >= 0; }
    const std::string& name() const { return name_; }

    // Streams the data chunk of a WAV file written by wav::write_pcm16_mono (or raw bytes) into
    // the source, then waits until the server has read it all and delivered it.
    void feed_wav(const std::filesystem::path& wav) {
        std::ifstream in(wav, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // Only the samples may reach the source; header bytes would be captured as a short burst
        // of noise and break the exact comparisons.
        feed_bytes(bytes.substr(wav::kHeaderSize));
    }
    // The descriptor is non-blocking, so a full pipe makes write() fail or take only part. `done`
    // remembers the position, and the short sleep gives the server time to drain the pipe, so
    // input larger than the pipe still arrives whole and in order.
    void feed_bytes(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else
                std::this_thread::sleep_for(5ms);
        }
        // FIONREAD counts the bytes still unread in the pipe. Zero only shows that the server has
        // taken them; the sleep below covers the rest of the way to the capture, without which a
        // stop could cut off the tail.
        eventually([&] {
            int pending = 0;
            return ::ioctl(fd_, FIONREAD, &pending) == 0 && pending == 0;
        });
        std::this_thread::sleep_for(400ms);  // a few 20 ms fragments through the server
    }
    // Clearing the index makes a second call do nothing, so a test can remove the microphone
    // itself and the destructor can still call this.
    void unload() {
        if (!module_.empty()) run("pactl unload-module " + module_);
        module_.clear();
    }

private:
    // Declared before fifo_, whose initialiser uses it; members are initialised in declaration
    // order.
    testutil::TempDir dir_;
    std::string name_;
    std::filesystem::path fifo_;
    // Module index as printed by pactl; empty when loading failed or after unload().
    std::string module_;
    int fd_ = -1;
};

// The samples must be encodable, as the result is dereferenced unchecked. The temporary stream is
// closed at the end of its statement, so the file is complete when the path is returned.
std::filesystem::path write_wav(const testutil::TempDir& dir, const std::string& name,
                                const std::vector<std::int16_t>& samples, std::uint32_t rate) {
    const auto path = dir.path() / name;
    const auto bytes = wav::write_pcm16_mono(samples, rate);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    return path;
}

// Sums two sines on a 16 kHz time base. The seed moves the lower one (seed 1 gives 237 Hz, seed 2
// gives 274 Hz), so recordings with different seeds cannot be mistaken for each other. The sum
// stays within about 11001, far from the 16-bit limits, and the added 1 makes the very first
// sample 1 instead of 0.
std::vector<std::int16_t> speechlike(std::size_t n, int seed) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        v[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * (200 + 37 * seed) * t) +
                                         3000 * std::sin(2 * M_PI * 1300 * t) + 1);
    }
    return v;
}

// What the capture makes of 16 kHz mono signed 16-bit input.
std::vector<std::int16_t> converted(const std::vector<std::int16_t>& in) {
    std::vector<std::int16_t> out;
    for (auto s : in) {
        // Repeats the trip through float so that results can be compared exactly. The cast cuts
        // toward zero, so any rounding just below an integer lowers it by one, and -32768 is
        // clamped to -1.0 and comes back as -32767.
        out.push_back(static_cast<std::int16_t>(std::clamp(static_cast<float>(s) / 32767.0f, -1.0f, 1.0f) * 32767.0f));
    }
    return out;
}

// Writes 16-bit samples into the FIFO of a pipe source and waits until the server has read
// them and delivered them.
void feed_fifo(const std::filesystem::path& fifo, const std::vector<std::int16_t>& samples) {
    // Opens the FIFO anew on each call, so the pipe source must already be loaded as its reader. A
    // failed ASSERT here leaves only this helper; the calling test goes on.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The whole batch has to fit in one write, as there is no retry loop like the one in
    // feed_bytes. The largest batch used here is 6000 samples, or 12000 bytes.
    ASSERT_EQ(::write(fd, samples.data(), samples.size() * 2), static_cast<ssize_t>(samples.size() * 2));
    eventually([&] {
        int pending = 0;
        return ::ioctl(fd, FIONREAD, &pending) == 0 && pending == 0;
    });
    std::this_thread::sleep_for(400ms);
    ::close(fd);
}

// A PulseAudio daemon of the test's own, on its own socket, that the test can kill and start
// again (a server restart).
class PrivateDaemon {
public:
    // Only prepares the directories; start() launches the daemon. The same directory serves each
    // start, so server() stays the same across a restart and clients can reconnect to it.
    explicit PrivateDaemon(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_ / "run");
        // This becomes the daemon's XDG_RUNTIME_DIR, which has to be accessible to its owner only.
        std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    }
    ~PrivateDaemon() { kill(); }
    std::string server() const { return "unix:" + (dir_ / "native").string(); }

    // Spawns the daemon and returns true once it answers pactl, so callers can load modules at
    // once. It may be called again after kill(), but modules loaded earlier are gone then and must
    // be loaded again.
    bool start() {
        const std::string socket_arg =
            "module-native-protocol-unix socket=" + (dir_ / "native").string() + " auth-anonymous=1";
        // `-n` skips the default configuration, so the daemon starts with the socket module alone
        // and has just the sinks and sources a test loads. The idle time of -1 keeps it running
        // while no client is connected.
        std::vector<std::string> args{"pulseaudio",
                                      "-n",
                                      "--daemonize=no",
                                      "--exit-idle-time=-1",
                                      "--use-pid-file=no",
                                      "--disable-shm=yes",
                                      "--log-target=stderr",
                                      "--log-level=error",
                                      "-L",
                                      socket_arg};
        // The pointers refer to the strings in `args`, which therefore must not change until the
        // spawn is done. The list ends with a null pointer, as posix_spawnp requires; `envp` below
        // follows the same rules.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The daemon gets just these three variables, so the PULSE_SERVER and PULSE_SINK set for
        // the test process do not reach it.
        std::vector<std::string> env_strings{
            "HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
            "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
        std::vector<char*> envp;
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // A child inherits the descriptors of the test, and stderr may be redirected by
        // CaptureStderr at that moment; daemon messages would otherwise land in the captured log.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        // A successful spawn does not mean the socket is listening yet, so this polls until `pactl
        // info` succeeds.
        return eventually([&] { return pactl("info >/dev/null 2>&1 && echo up") == "up"; });
    }
    // SIGKILL gives the daemon no chance to say goodbye, so clients see a lost connection, as in a
    // crash. waitpid reaps the process, and the socket file it left behind is removed before a
    // restart. With no daemon running this does nothing, so the destructor may call it after a
    // test did.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        std::filesystem::remove(dir_ / "native");
    }
    // Sets PULSE_SERVER for this one command, so it reaches the private daemon whatever the
    // environment of the test process says.
    std::string pactl(const std::string& args) const { return run("PULSE_SERVER='" + server() + "' pactl " + args); }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

// Shares one reachability check and one null sink among the tests of the suite, while each test
// gets a temporary directory of its own. The tests that stop the server use a PrivateDaemon
// instead, so the shared server stays up for the others.
class PulseItest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Returning early leaves available_ false; SetUp then decides for each test whether that
        // means skip or failure.
        if (!std::getenv("PULSE_SERVER") || run("pactl info >/dev/null 2>&1 && echo up") != "up") {
            return;
        }
        available_ = true;
        // A sink of our own for the tones, so other tests' sounds never mix into the recording.
        // libpulse reads PULSE_SINK when this process first connects.
        sink_ = unique_name("sink");
        sink_module_ = run("pactl load-module module-null-sink sink_name=" + sink_ + " rate=44100 channels=2");
        // Stays set for the rest of the process. Tests that play sound on a private daemon have to
        // clear it, because this sink does not exist there.
        setenv("PULSE_SINK", sink_.c_str(), 1);
    }
    static void TearDownTestSuite() {
        if (!sink_module_.empty()) run("pactl unload-module " + sink_module_);
    }
    void SetUp() override {
        if (available_) return;
        // Where the services are mandatory a missing server must fail the run, since a skip could
        // pass unnoticed.
        if (std::getenv("VOXTERA_REQUIRE_SERVICES") && std::string(std::getenv("VOXTERA_REQUIRE_SERVICES")) == "1") {
            FAIL() << "PulseAudio is required (VOXTERA_REQUIRE_SERVICES=1) but not reachable";
        }
        GTEST_SKIP() << "no PulseAudio server (run under scripts/with-test-services.sh)";
    }

    testutil::TempDir dir_;
    static inline bool available_ = false;
    static inline std::string sink_;
    static inline std::string sink_module_;
};

TEST_F(PulseItest, CapturesExactlyTheSamplesOfTheMicrophone) {
    // The accented letters and the four-byte UTF-8 character check that a description survives
    // listing, matching and logging byte for byte; the unique suffix leaves one device that
    // matches.
    const std::string description = "Micro ção \xf0\x9f\x8e\xa4 " + unique_name("d");
    PipeSource mic(description, "s16le", 16000, 1);
    ASSERT_TRUE(mic.ok());
    const auto names = devices::list_input_devices();
    EXPECT_THAT(names, ::testing::Contains(description));
    for (const auto& n : names) EXPECT_THAT(n, ::testing::Not(HasSubstr("Monitor of")));

    ::testing::internal::CaptureStderr();
    auto capture = capture::start_capture(description, 1'920'000);
    // Taken before the ASSERT, so that the redirection of stderr is over even if the test ends
    // there.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(capture.has_value()) << capture.error();
    EXPECT_THAT(log, HasSubstr("[audio] Using device: " + description + "\n"));
    EXPECT_THAT(log, HasSubstr("[audio] Input format: 16000Hz, 1ch, I16\n"));

    const auto samples = speechlike(12000, 1);
    mic.feed_wav(write_wav(dir_, "in.wav", samples, 16000));
    EXPECT_GT(capture->level().load(), 0.1f);
    EXPECT_FALSE(capture->truncated());
    // Compares length and content, so a lost, repeated or padded block fails the test.
    EXPECT_EQ(capture->stop_and_take_samples(), converted(samples));
}

// Covers the two conversions a capture may need: two channels mixed to one, and 48 kHz reduced to
// 16 kHz. Constant levels make the expected result exact.
TEST_F(PulseItest, ConvertsFortyEightKStereoAndOtherNativeFormats) {
    const std::string description = unique_name("Stereo");
    PipeSource mic(description, "s32le", 48000, 2);
    ASSERT_TRUE(mic.ok());
    ::testing::internal::CaptureStderr();
    auto stereo = capture::start_capture(description, 1'000'000);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("[audio] Input format: 48000Hz, 2ch, F32 (server converts from s32le)\n"));
    ASSERT_TRUE(stereo.has_value()) << stereo.error();

    // 4800 frames: left 0.25, right 0.5 (as signed 32-bit).
    std::string bytes;
    for (int f = 0; f < 4800; ++f) {
        // Full scale is 2^31, so 2^29 is 0.25 and 2^30 is 0.5. Left and right alternate, 8 bytes a
        // frame.
        const std::int32_t left = 1 << 29, right = 1 << 30;
        bytes.append(reinterpret_cast<const char*>(&left), 4);
        bytes.append(reinterpret_cast<const char*>(&right), 4);
    }
    mic.feed_bytes(bytes);
    const auto samples = stereo->stop_and_take_samples();
    // 4800 frames at 48 kHz last 0.1 s, which is 1600 samples at 16 kHz. The mean of 0.25 and 0.5
    // is 0.375, and 0.375 * 32767 = 12287.6 is cut to 12287.
    EXPECT_EQ(samples, std::vector<std::int16_t>(1600, static_cast<std::int16_t>(0.375f * 32767.0f)));
}

TEST_F(PulseItest, RemovedMicrophoneEndsTheCaptureWithALogLine) {
    const std::string description = unique_name("Removable");
    PipeSource mic(description, "s16le", 16000, 1);
    ASSERT_TRUE(mic.ok());
    auto capture = capture::start_capture(description, 1'920'000);
    ASSERT_TRUE(capture.has_value()) << capture.error();
    const auto before = speechlike(4000, 2);
    mic.feed_wav(write_wav(dir_, "a.wav", before, 16000));

    ::testing::internal::CaptureStderr();
    // Unloading the module removes the source under the running capture. The error arrives
    // asynchronously, hence the pause before the log is read.
    mic.unload();
    std::this_thread::sleep_for(500ms);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[audio] Stream error: The device is no longer available (Entity killed)\n"));
    // No silent switch to another microphone: only what arrived before the removal.
    EXPECT_FALSE(capture->truncated());
    EXPECT_EQ(capture->stop_and_take_samples(), converted(before));
}

// Follows one warm capture through a recording, the loss of its device, and a second recording
// after the device returns.
TEST_F(PulseItest, WarmCaptureRecoversOnTheNextRecording) {
    const std::string description = unique_name("Replug");
    // Held by pointer so the test can destroy it and create another. The second one has the same
    // description but a new source name, so recovery has to find the device by its description.
    auto mic = std::make_unique<PipeSource>(description, "s16le", 16000, 1);
    ASSERT_TRUE(mic->ok());
    auto warm = capture::start_warm_capture(description, 1'920'000);
    ASSERT_TRUE(warm.has_value()) << warm.error();

    const auto first = speechlike(3000, 3);
    EXPECT_EQ(error_of(warm->begin_recording()), std::nullopt);
    mic->feed_wav(write_wav(dir_, "first.wav", first, 16000));
    EXPECT_EQ(warm->finish_recording().samples, converted(first));

    ::testing::internal::CaptureStderr();
    mic.reset();  // unplugged
    // The failure has to be noticed with no recording in progress; waiting for it also ensures
    // that the next begin_recording meets a stream already known to be broken.
    const bool failed = eventually([&] { return warm->stream_failed(); });
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[audio] Warm stream error: "));
    ASSERT_TRUE(failed);

    // Plugged in again: the next recording reopens the stream.
    mic = std::make_unique<PipeSource>(description, "s16le", 16000, 1);
    ASSERT_TRUE(mic->ok());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(error_of(warm->begin_recording()), std::nullopt);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("[audio] Warm stream using device: " + description + "\n"));
    // A successful reopen clears the failure flag.
    EXPECT_FALSE(warm->stream_failed());
    const auto second = speechlike(5000, 4);
    mic->feed_wav(write_wav(dir_, "second.wav", second, 16000));
    const auto recording = warm->finish_recording();
    // Only the second batch may appear; samples left over from the first recording would break the
    // equality.
    EXPECT_EQ(recording.samples, converted(second));
    EXPECT_FALSE(recording.truncated);
}

TEST_F(PulseItest, WarmCaptureRecoversAfterAServerRestart) {
    PrivateDaemon daemon(dir_.path() / "daemon");
    ASSERT_TRUE(daemon.start()) << "could not start a private pulseaudio";
    // Has to be set before the host is made, so that its connection goes to the private daemon and
    // not to the suite's server.
    testutil::ScopedEnv server("PULSE_SERVER", daemon.server());
    auto host = host::make_pulse_host();

    // Needed after each start of the daemon, because a new process has no modules. It returns the
    // module index, so an empty string means the load failed.
    auto load_mic = [&] {
        return daemon.pactl("load-module module-pipe-source \"source_name=restart_mic file=" +
                            (dir_.path() / "fifo").string() + " format=s16le rate=16000 channels=1\"");
    };
    auto feed = [&](const std::vector<std::int16_t>& samples) { feed_fifo(dir_.path() / "fifo", samples); };
    ASSERT_FALSE(load_mic().empty());
    ASSERT_EQ(daemon.pactl("set-default-source restart_mic"), "");

    ::testing::internal::CaptureStderr();
    // No device name is given, so the capture follows the server's default source, which was set
    // just above.
    auto warm = capture::start_warm_capture(host, std::nullopt, 1'920'000);
    ASSERT_TRUE(warm.has_value()) << warm.error();
    const auto first = speechlike(2000, 5);
    (void)warm->begin_recording();
    feed(first);
    EXPECT_EQ(warm->finish_recording().samples, converted(first));

    daemon.kill();
    const bool failed = eventually([&] { return warm->stream_failed(); });
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(failed);
    EXPECT_THAT(log, HasSubstr("[audio] Warm stream error: "));

    // While the server is down the recording cannot reopen, and says why.
    ::testing::internal::CaptureStderr();
    // Unlike an unplugged device, the whole server is gone here, so reopening finds no input at
    // all and begin_recording returns that error.
    EXPECT_EQ(error_of(warm->begin_recording()), "No input device available");
    // Ends the failed attempt, so that the next begin_recording starts from a finished state.
    warm->finish_recording();
    ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(daemon.start());
    // The killed daemon could not clean up its FIFO. Removing it lets the new module create a
    // fresh one at the same path.
    std::filesystem::remove(dir_.path() / "fifo");
    ASSERT_FALSE(load_mic().empty());
    ASSERT_EQ(daemon.pactl("set-default-source restart_mic"), "");
    ::testing::internal::CaptureStderr();
    // The same warm capture and host are used as before the restart, so this call has to reconnect
    // to the server as well as reopen the stream.
    EXPECT_EQ(error_of(warm->begin_recording()), std::nullopt);
    ::testing::internal::GetCapturedStderr();
    const auto second = speechlike(3000, 6);
    feed(second);
    EXPECT_EQ(warm->finish_recording().samples, converted(second));
    warm->stop();
}

// A description line of `pactl list sources` for the source `name`.
std::string source_description(const PrivateDaemon& daemon, const std::string& name) {
    const std::string list = daemon.pactl("list sources");
    // The newline in the search text demands the whole name; `speakers` would otherwise also match
    // `speakers.monitor`.
    const auto at = list.find("Name: " + name + "\n");
    if (at == std::string::npos) return {};
    const auto d = list.find("Description: ", at);
    // 13 is the length of `Description: `, so the line `Description: Mic` yields `Mic`. The first
    // such line after the name belongs to the same source.
    return d == std::string::npos ? std::string() : list.substr(d + 13, list.find('\n', d) - d - 13);
}

// A monitor source replays what an output plays, so recording it would capture the speakers. The
// test checks that monitors are refused both as the default and by name, and then that a real
// microphone is preferred over a monitor set as default.
TEST_F(PulseItest, WithoutAMicrophoneTheSpeakersAreNeverRecorded) {
    PrivateDaemon daemon(dir_.path() / "daemon");
    ASSERT_TRUE(daemon.start()) << "could not start a private pulseaudio";
    ASSERT_FALSE(daemon.pactl("load-module module-null-sink sink_name=speakers").empty());
    testutil::ScopedEnv server("PULSE_SERVER", daemon.server());
    testutil::ScopedEnv sink("PULSE_SINK", std::nullopt);  // the suite's sink is on the other server
    auto host = host::make_pulse_host();
    // With only an output, the server's default source is the output's monitor.
    ASSERT_EQ(daemon.pactl("get-default-source"), "speakers.monitor");
    const std::string monitor = source_description(daemon, "speakers.monitor");
    ASSERT_FALSE(monitor.empty());

    // A loud 1 kHz tone plays on the output all along.
    std::size_t phase = 0;
    // The phase wraps after 44100 samples, exactly 1000 full cycles, so the tone has no jump and
    // the sine's argument stays small. `phase` is declared before the stream because the callback
    // refers to it.
    auto tone = host->open_default_output(44100, 1, [&phase](std::span<float> out) {
        for (float& v : out)
            v = 0.5f * std::sin(2.0f * static_cast<float>(M_PI) * 1000.0f * (phase++ % 44100) / 44100.0f);
        return true;
    });
    ASSERT_TRUE(tone.has_value()) << tone.error();

    // The monitor is the one source on this server, so the list must be empty.
    EXPECT_EQ(devices::list_input_devices(*host), std::vector<std::string>{});
    const struct {
        const char* name;
        std::optional<std::string> device;
    } cases[] = {{"the default device", std::nullopt}, {"the monitor named by its description", monitor}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        // Both kinds of capture must fail with the same error, since each opens a device on its
        // own.
        auto capture = capture::start_capture(host, c.device, 16000);
        auto warm = capture::start_warm_capture(host, c.device, 16000);
        ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(capture.has_value());
        EXPECT_EQ(capture.error(), "No input device available");
        ASSERT_FALSE(warm.has_value());
        EXPECT_EQ(warm.error(), "No input device available");
    }

    // A microphone appears, but the default source is still set to the monitor: the
    // microphone is recorded, not the speakers.
    const auto fifo = dir_.path() / "mic.fifo";
    ASSERT_FALSE(daemon
                     .pactl("load-module module-pipe-source \"source_name=real_mic file=" + fifo.string() +
                            " format=s16le rate=16000 channels=1\"")
                     .empty());
    // Loading a microphone may change the default source, so the monitor is set again explicitly
    // to keep the case under test.
    ASSERT_EQ(daemon.pactl("set-default-source speakers.monitor"), "");
    ASSERT_EQ(daemon.pactl("get-default-source"), "speakers.monitor");
    ::testing::internal::CaptureStderr();
    auto capture = capture::start_capture(host, std::nullopt, 1'920'000);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(capture.has_value()) << capture.error();
    EXPECT_THAT(log, HasSubstr("[audio] Using device: " + source_description(daemon, "real_mic") + "\n"));
    const auto spoken = speechlike(6000, 7);
    feed_fifo(fifo, spoken);
    // The 1 kHz tone is still playing, so any sound taken from the monitor would show up as a
    // difference.
    EXPECT_EQ(capture->stop_and_take_samples(), converted(spoken));
    tone->reset();
}

// The state of a sink ("RUNNING", "IDLE", "SUSPENDED").
std::string sink_state(const PrivateDaemon& daemon, const std::string& sink) {
    // Each line holds tab-separated fields with the name second and the state last. The tabs
    // around the name rule out partial matches, and the text after the last tab is returned. An
    // unknown sink or an unreachable server gives an empty string.
    std::istringstream lines(daemon.pactl("list short sinks"));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\t" + sink + "\t") != std::string::npos) return line.substr(line.rfind('\t') + 1);
    }
    return {};
}

// Whether a sound louder than `peak` (0..1) reaches the monitor of `sink` while `play` runs.
bool heard_on(const std::string& sink, const std::function<void()>& play, float peak) {
    // A separate connection made at call time, so it goes to whichever server PULSE_SERVER names
    // then. It closes on return, which matters to the callers: a recorder on the monitor would
    // keep the sink from being suspended.
    auto recorder = host::make_pulse_host();
    const host::Device monitor{sink + ".monitor", std::nullopt};
    auto format = recorder->default_input_format(monitor);
    if (!format) return false;
    // Written by the stream's callback while this function polls it, hence atomic. It is declared
    // before the stream so that it outlives the callback.
    std::atomic<float> loudest{0.0f};
    auto stream = recorder->build_input_stream(
        monitor, *format,
        [&](const host::Chunk& chunk) {
            std::visit(
                [&](auto samples) {
                    for (auto v : samples) {
                        // Float samples are already on a scale of 1, while the 16-bit ones are
                        // divided by 32768: a peak of 9830 becomes 0.3.
                        const float x = std::is_same_v<decltype(v), float>
                                            ? std::fabs(static_cast<float>(v))
                                            : std::fabs(static_cast<float>(v)) / 32768.0f;
                        if (x > loudest.load()) loudest.store(x);
                    }
                },
                chunk);
        },
        [](const std::string&) {});
    // Recording has to run before play() is called, or a short tone could be over before it is
    // heard.
    if (!stream || !(*stream)->start()) return false;
    play();
    // `loudest` keeps the maximum, so a tone that ended before a poll is still detected.
    return eventually([&] { return loudest.load() > peak; }, 10000ms);
}

// Checks that the player holds the output only while a tone sounds, drops tones while the server
// is down, and reopens the output by itself once it is back.
TEST_F(PulseItest, TonesLetTheOutputSuspendAndPlayAgainAfterAServerRestart) {
    PrivateDaemon daemon(dir_.path() / "daemon");
    // The sink and the suspend module vanish with the daemon, so they are loaded on each start.
    // The timeout of 1 suspends a sink after one second of idling.
    auto start_daemon = [&] {
        return daemon.start() &&
               !daemon.pactl("load-module module-null-sink sink_name=speakers rate=44100 channels=1").empty() &&
               !daemon.pactl("load-module module-suspend-on-idle timeout=1").empty();
    };
    ASSERT_TRUE(start_daemon()) << "could not start a private pulseaudio";
    testutil::ScopedEnv server("PULSE_SERVER", daemon.server());
    testutil::ScopedEnv sink("PULSE_SINK", std::nullopt);  // the suite's sink is on the other server

    auto player = sound::SoundPlayer::create(host::make_pulse_host());
    ASSERT_TRUE(player.has_value()) << player.error();
    // Between tones nothing keeps the output busy: the server suspends it.
    EXPECT_TRUE(eventually([&] { return sink_state(daemon, "speakers") == "SUSPENDED"; }, 10000ms))
        << sink_state(daemon, "speakers");
    EXPECT_TRUE(heard_on(
        "speakers", [&] { sound::play_wav(player->mixer(), player->start_wav()); }, 0.2f));
    EXPECT_TRUE(eventually([&] { return sink_state(daemon, "speakers") == "SUSPENDED"; }, 10000ms))
        << "idle again after the tone: " << sink_state(daemon, "speakers");

    daemon.kill();
    // While the server is away a tone is dropped (once the loss has been noticed), not kept
    // for later.
    ::testing::internal::CaptureStderr();
    // Right after the kill the player may still believe its output is open and accept a tone.
    // Playing is repeated until the mixer is no longer busy straight after the call, which shows
    // that the tone was not queued.
    const bool dropped = eventually(
        [&] {
            sound::play_wav(player->mixer(), player->stop_wav());
            return !player->mixer()->busy();
        },
        10000ms);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dropped);
    EXPECT_THAT(log, HasSubstr("[sound] Output unavailable, sound dropped: "));

    // The server is back: the next tone reopens the output and is heard.
    ASSERT_TRUE(start_daemon());
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(heard_on(
        "speakers", [&] { sound::play_wav(player->mixer(), player->stop_wav()); }, 0.2f));
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[sound] Output reopened\n"));
    // The reopened stream must also be released after its tone, as the first one was.
    EXPECT_TRUE(eventually([&] { return sink_state(daemon, "speakers") == "SUSPENDED"; }, 10000ms))
        << sink_state(daemon, "speakers");
}

struct Segment {
    std::size_t start, end;  // [start, end)
};

// Records both tones from the sink's monitor, splits the recording at the silence between them,
// and measures the length, frequency and peak of each part.
TEST_F(PulseItest, TonesHaveTheirFrequenciesAndLengths) {
    // Record the private sink's monitor through the host itself.
    auto host = host::default_host();
    const host::Device monitor{sink_ + ".monitor", std::nullopt};
    auto format = host->default_input_format(monitor);
    ASSERT_TRUE(format.has_value()) << format.error();
    // The sample counts below assume 44100 Hz, and the callback's std::get throws for a chunk of
    // another sample type.
    ASSERT_EQ(format->sample_rate, 44100u);
    ASSERT_EQ(format->format, host::SampleFormat::I16);
    const std::size_t channels = format->channels;
    // Guards `recorded`, which the stream callback fills while the test polls its size.
    std::mutex mutex;
    std::vector<std::int16_t> recorded;  // first channel
    auto stream = host->build_input_stream(
        monitor, *format,
        [&](const host::Chunk& chunk) {
            auto samples = std::get<std::span<const std::int16_t>>(chunk);
            std::lock_guard lock(mutex);
            // Steps one frame at a time and keeps the first channel; the bound skips an incomplete
            // frame at the end of a chunk.
            for (std::size_t i = 0; i + channels <= samples.size(); i += channels) {
                recorded.push_back(samples[i]);
            }
        },
        [](const std::string&) {});
    ASSERT_TRUE(stream.has_value()) << stream.error();
    ASSERT_EQ(error_of((*stream)->start()), std::nullopt);

    ::testing::internal::CaptureStderr();
    auto player = sound::SoundPlayer::create();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[sound] Player initialised (PulseAudio)\n");
    ASSERT_TRUE(player.has_value()) << player.error();
    // A null sink that was idle renders its first block late (up to 2 s): start once the
    // player's stream runs through it.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        // 4410 samples are 0.1 s of audio, enough to show that the sink is rendering.
        return recorded.size() > 4410;
    }));
    sound::play_wav(player->mixer(), player->start_wav());
    // The first tone lasts 0.2 s, so about 0.3 s of silence follows, well above the 0.1 s that
    // separates segments. The longer wait after the second tone lets its 0.25 s arrive in full.
    std::this_thread::sleep_for(500ms);
    sound::play_wav(player->mixer(), player->stop_wav());
    std::this_thread::sleep_for(700ms);
    // Ends the recording, so `recorded` is read below without the lock.
    stream->reset();

    // Sound segments: samples of magnitude >= 2, separated by more than 100 ms of silence.
    std::vector<Segment> segments;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        if (std::abs(recorded[i]) < 2) continue;
        // Quiet samples at zero crossings lie far closer together than 4410, so they do not split
        // a tone. With a segment ending at 9000, a sample at 9500 extends it, while one at 22000
        // opens a new segment.
        if (segments.empty() || i - segments.back().end > 4410) segments.push_back({i, i + 1});
        segments.back().end = i + 1;
    }
    ASSERT_EQ(segments.size(), 2u);
    const struct {
        double hz;
        // At 44100 Hz, 8820 samples are 0.2 s and 11025 samples are 0.25 s.
        std::size_t samples;
    } expected[] = {{880, 8820}, {523, 11025}};
    for (std::size_t k = 0; k < 2; ++k) {
        const auto& seg = segments[k];
        EXPECT_NEAR(static_cast<double>(seg.end - seg.start), expected[k].samples, 40.0) << k;
        int crossings = 0;
        int peak = 0;
        // Skips the first 700 samples, about 16 ms, to get past the rise, then takes 4000 samples,
        // which lie well inside even the shorter tone.
        for (std::size_t i = seg.start + 700; i < seg.start + 4700; ++i) {
            // Counts steps from negative to non-negative, one for each cycle; the comparison adds
            // 0 or 1.
            crossings += recorded[i - 1] < 0 && recorded[i] >= 0;
            peak = std::max(peak, std::abs(static_cast<int>(recorded[i])));
        }
        // One crossing more or less shifts the result by 44100 / 4000 = 11 Hz, hence the tolerance
        // of 12. At 880 Hz the window holds 79.8 cycles: 80 crossings give 882 Hz and 79 give 871
        // Hz.
        EXPECT_NEAR(crossings * 44100.0 / 4000.0, expected[k].hz, 12.0) << k;
        EXPECT_NEAR(peak, 0.3 * 32767, 400) << k;  // amplitude 0.3 right after the rise
    }
}

}  // namespace
