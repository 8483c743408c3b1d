// The one-time model download, against a model hub on 127.0.0.1.

#include "voxtera/stt/parakeet.hpp"

#include "fake_cloud.hpp"
#include "fake_hub.hpp"
#include "status.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using voxtera::stt::parakeet::kModelDirName;
using voxtera::stt::parakeet::kModelFiles;
using voxtera::stt::parakeet::Options;
using voxtera::stt::parakeet::ParakeetStt;
using voxtera::testutil::error_of;
using voxtera::testutil::FakeHub;
using voxtera::testutil::HubAnswer;
using voxtera::testutil::ScopedEnv;
using voxtera::testutil::ScopedXdgHome;
using voxtera::testutil::TempDir;

namespace {

// The order of kModelFiles is relied on throughout: index 0 is the encoder, 1 the decoder, 2 the
// vocabulary. It is also the download order, so a fault on kVocab is met after the other two files
// are complete, while a fault on kEncoder ends the call before another file is requested.
const std::string kEncoder(kModelFiles[0]);
const std::string kDecoder(kModelFiles[1]);
const std::string kVocab(kModelFiles[2]);

// Each byte depends only on its index and the seed, so a shorter pattern is a prefix of a longer
// one; the stall test compares a partial file that way. The period of 61 does not fit the piece
// sizes: 512 % 61 is 24, so a lost or repeated 512-byte piece shifts the content and is noticed.
std::string pattern(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 61));
    return s;
}

// A file that cannot be opened reads as an empty string, so a match with a non-empty pattern also
// proves that the file exists.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates missing parent folders and replaces an existing file. The stream is a temporary that
// closes at the end of its statement, so the bytes are written out before the front looks at the
// file.
void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Gives each test its own hub and data home and takes the model variable out of the environment,
// so downloads go to the folder cache() names unless a test sets the variable again.
class ParakeetDownload : public ::testing::Test {
protected:
    ParakeetDownload() : env_(voxtera::stt::parakeet::kModelDirEnv, std::nullopt) {}

    // Each call builds a new front; two of them share only the hub and the target folder. The 600
    // s default keeps the stall limit out of tests that are not about stalling. The source folder
    // is a path that is not created, so no development model can replace the download.
    std::shared_ptr<ParakeetStt> front(std::chrono::seconds stall = 600s) {
        Options o;
        o.hub_url = hub.base_url() + "/";  // a trailing slash is not doubled
        o.download_stall_limit = stall;
        o.source_tree_model_dir = nowhere.path() / "source";
        return ParakeetStt::create(o);
    }
    fs::path cache() const { return xdg.data_home() / "Voxtera" / "models" / std::string(kModelDirName); }

    // Every file served with distinct content.
    void serve_all() {
        // Sizes and seeds differ, so swapped files are noticed. A test that wants another answer
        // for one file has to serve it after this call, because the later answer replaces the
        // earlier one.
        hub.serve(kEncoder, HubAnswer::ok(pattern(300000, 'a')));
        hub.serve(kDecoder, HubAnswer::ok(pattern(5000, 'b')));
        hub.serve(kVocab, HubAnswer::ok(pattern(2000, 'c')));
    }

    FakeHub hub;
    ScopedXdgHome xdg;
    TempDir nowhere;

private:
    ScopedEnv env_;
};

}  // namespace

TEST_F(ParakeetDownload, EmptyCacheFetchesTheThreeFilesInOrder) {
    serve_all();
    auto stt = front();
    EXPECT_FALSE(stt->is_ready());
    testing::internal::CaptureStderr();
    auto downloaded = stt->ensure_model_downloaded();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_TRUE(stt->is_ready());

    const auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].path, FakeHub::file_path(std::string(kModelFiles[i])));
        EXPECT_EQ(requests[i].query, "download=true");
        EXPECT_EQ(requests[i].user_agent, "voxtera-desktop/local-stt");
    }
    EXPECT_EQ(read(cache() / kEncoder), pattern(300000, 'a'));
    EXPECT_EQ(read(cache() / kDecoder), pattern(5000, 'b'));
    EXPECT_EQ(read(cache() / kVocab), pattern(2000, 'c'));
    // The temporary name drops only the last extension: encoder-model.int8.onnx becomes
    // encoder-model.int8.partial and vocab.txt becomes vocab.partial.
    for (auto partial : {"encoder-model.int8.partial", "decoder_joint-model.int8.partial", "vocab.partial"}) {
        EXPECT_FALSE(fs::exists(cache() / partial)) << partial;
    }

    // The expected text stops just before the elapsed time, which varies between runs. As one
    // string from the start of the log it also fixes the order of the lines.
    EXPECT_TRUE(log.starts_with("[local-stt] model missing; one-time download into " + cache().string() +
                                "\n[local-stt] downloading encoder-model.int8.onnx \u2026\n"
                                "[local-stt] downloaded encoder-model.int8.onnx in "))
        << log;
    EXPECT_NE(log.find("[local-stt] downloading vocab.txt \u2026\n[local-stt] downloaded vocab.txt in "),
              std::string::npos)
        << log;

    // Complete now: nothing is fetched again.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(stt->ensure_model_downloaded());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[local-stt] using cache at " + cache().string() + "\n");
    EXPECT_EQ(hub.requests().size(), 3u);
}

TEST_F(ParakeetDownload, PartlyCompleteCacheFetchesOnlyTheMissingFile) {
    serve_all();
    // 2048 bytes are enough for the encoder and the decoder to count as complete, while 512 are
    // too few for the vocabulary. The seeds x, y and z are not the hub's, so the content shows
    // which files were kept.
    write(cache() / kEncoder, pattern(2048, 'x'));
    write(cache() / kDecoder, pattern(2048, 'y'));
    write(cache() / kVocab, pattern(512, 'z'));
    auto stt = front();
    ASSERT_TRUE(stt->ensure_model_downloaded());
    EXPECT_EQ(hub.requests_for(kEncoder), 0u);
    EXPECT_EQ(hub.requests_for(kDecoder), 0u);
    EXPECT_EQ(hub.requests_for(kVocab), 1u);
    EXPECT_EQ(read(cache() / kEncoder), pattern(2048, 'x'));
    EXPECT_EQ(read(cache() / kVocab), pattern(2000, 'c'));
}

TEST_F(ParakeetDownload, IncompleteVariableDirectoryIsTheTarget) {
    serve_all();
    TempDir target;
    write(target.path() / kVocab, "short");
    // The spaces around the path must be trimmed before it is used. The variable decides the
    // target even though its folder holds no complete model: the 5-byte vocabulary is replaced
    // there and the default cache is not even created.
    ScopedEnv env(voxtera::stt::parakeet::kModelDirEnv, " " + target.path().string() + " ");
    auto stt = front();
    ASSERT_TRUE(stt->ensure_model_downloaded());
    EXPECT_TRUE(ParakeetStt::dir_has_complete_model(target.path()));
    EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(ParakeetDownload, BadAnswersEndTheCallWithTheirTexts) {
    struct Case {
        const char* name;
        HubAnswer vocab;
        std::string error_start;
        bool partial_left;
    };
    // 1023 bytes is the largest body still rejected; the test with exactly 1024 covers the other
    // side of the bound. The faults sit on the vocabulary, the last file, so the loop can also
    // check that the two earlier files survive.
    const Case cases[] = {
        {"1023-byte body", HubAnswer::ok(std::string(1023, 'v')),
         "download de vocab.txt parece inválido (1023 bytes). Verifique a rede.", false},
        {"empty body", HubAnswer::ok(""), "download de vocab.txt parece inválido (0 bytes). Verifique a rede.", false},
        {"server error", HubAnswer::error(503, "busy"), "download vocab.txt: HTTP status 503", false},
        {"not found", HubAnswer::error(404, "Entry not found"), "download vocab.txt: HTTP status 404", false},
        {"redirect to another scheme", HubAnswer::redirect("ftp://127.0.0.1/vocab.txt"), "download vocab.txt: ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new target for each case, so files completed in one round cannot make the next one
        // skip its downloads.
        TempDir target;
        ScopedEnv env(voxtera::stt::parakeet::kModelDirEnv, target.path().string());
        serve_all();
        hub.serve(kVocab, c.vocab);
        auto stt = front();
        auto downloaded = stt->ensure_model_downloaded();
        ASSERT_FALSE(downloaded);
        EXPECT_TRUE(downloaded.error().starts_with(c.error_start)) << downloaded.error();
        // The files completed before the failure stay.
        EXPECT_EQ(read(target.path() / kEncoder), pattern(300000, 'a'));
        EXPECT_EQ(read(target.path() / kDecoder), pattern(5000, 'b'));
        EXPECT_FALSE(fs::exists(target.path() / kVocab));
        EXPECT_EQ(fs::exists(target.path() / "vocab.partial"), c.partial_left);
    }
}

TEST_F(ParakeetDownload, AFileLargerThanAnyModelFileIsRefusedAndRemoved) {
    serve_all();  // the encoder is 300,000 bytes
    Options o;
    o.hub_url = hub.base_url();
    o.source_tree_model_dir = nowhere.path() / "source";
    // Lowered so that no huge body is needed: 300000 bytes against a limit of 100000. The options
    // are built by hand because front() has no parameter for this one.
    o.max_model_file_bytes = 100000;
    auto stt = ParakeetStt::create(o);
    EXPECT_EQ(error_of(stt->ensure_model_downloaded()),
              std::optional<std::string>(
                  "download encoder-model.int8.onnx: the answer body is larger than the limit of 100000 bytes"));
    EXPECT_FALSE(fs::exists(cache() / kEncoder));
    EXPECT_FALSE(fs::exists(cache() / "encoder-model.int8.partial")) << "nothing of it is kept";
    EXPECT_EQ(hub.requests_for(kDecoder), 0u);
    EXPECT_EQ(voxtera::stt::parakeet::kMaxModelFileBytes, 2ull << 30);
}

TEST_F(ParakeetDownload, ExactlyOneKiBIsAcceptedButLeavesTheModelIncomplete) {
    serve_all();
    // Two checks with different bounds meet here. The one after a transfer rejects less than 1024
    // bytes, so this body is moved into place; the one for a complete model wants more than 1024
    // for the vocabulary, so the call still fails at its end.
    hub.serve(kVocab, HubAnswer::ok(std::string(1024, 'v')));
    auto stt = front();
    EXPECT_EQ(error_of(stt->ensure_model_downloaded()),
              std::optional<std::string>("Modelo incompleto após o download."));
    EXPECT_EQ(fs::file_size(cache() / kVocab), 1024u);
}

TEST_F(ParakeetDownload, RedirectsAreFollowed) {
    serve_all();
    // Covers both forms of redirect target: a path on the same hub, then a full address. The body
    // at the end of the chain must be saved under the decoder's own name.
    hub.serve(kDecoder, HubAnswer::redirect("/storage/blob-1"));
    hub.serve("/storage/blob-1", HubAnswer::redirect(hub.base_url() + "/storage/blob-2"));
    hub.serve("/storage/blob-2", HubAnswer::ok(pattern(7000, 'r')));
    auto stt = front();
    ASSERT_TRUE(stt->ensure_model_downloaded());
    EXPECT_EQ(read(cache() / kDecoder), pattern(7000, 'r'));
    EXPECT_EQ(hub.requests_for("/storage/blob-2"), 1u);
}

TEST_F(ParakeetDownload, AStalledTransferFailsAndKeepsWhatArrived) {
    serve_all();
    // Of 100000 bytes only 5000 are sent before the hub goes quiet. The stall limit of 1 s then
    // ends the call.
    hub.serve(kVocab, HubAnswer::stalled(pattern(100000, 'c'), 5000, 1000));
    auto stt = front(1s);
    auto downloaded = stt->ensure_model_downloaded();
    ASSERT_FALSE(downloaded);
    EXPECT_TRUE(downloaded.error().starts_with("ler vocab.txt: ")) << downloaded.error();
    EXPECT_EQ(read(cache() / "vocab.partial"), pattern(5000, 'c'));
    EXPECT_FALSE(fs::exists(cache() / kVocab));

    // The next attempt starts that file from the beginning and skips the complete ones.
    hub.serve(kVocab, HubAnswer::ok(pattern(3000, 'd')));
    ASSERT_TRUE(stt->ensure_model_downloaded());
    // The seed is now d instead of c, so bytes carried over from the first attempt would show at
    // the start of the file.
    EXPECT_EQ(read(cache() / kVocab), pattern(3000, 'd'));
    EXPECT_FALSE(fs::exists(cache() / "vocab.partial"));
    EXPECT_EQ(hub.requests_for(kEncoder), 1u);
}

TEST_F(ParakeetDownload, ASlowTransferThatKeepsProgressingIsNotCutOff) {
    serve_all();
    // About 2.4 s in all, longer than the limit, but never more than 0.2 s without bytes.
    // (libcurl measures the speed once a second, so a limit of 2 s leaves it a full sample.)
    hub.serve(kVocab, HubAnswer::ok(pattern(6144, 'c'), 512, 200ms));
    // 12 pieces of 512 bytes, 200 ms apart, make the 2.4 s. The limit therefore has to measure
    // time without progress and not the length of the transfer.
    auto stt = front(2s);
    auto downloaded = stt->ensure_model_downloaded();
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(read(cache() / kVocab), pattern(6144, 'c'));
}

TEST_F(ParakeetDownload, NoServerGivesTheTransportError) {
    Options o;
    o.hub_url = voxtera::testutil::refused_base_url();
    o.source_tree_model_dir = nowhere.path() / "source";
    auto stt = ParakeetStt::create(o);
    auto downloaded = stt->ensure_model_downloaded();
    ASSERT_FALSE(downloaded);
    // The encoder is first in line, so its name is in the error. The text after the colon is left
    // open.
    EXPECT_TRUE(downloaded.error().starts_with("download encoder-model.int8.onnx: ")) << downloaded.error();
    EXPECT_FALSE(fs::exists(cache() / "encoder-model.int8.partial"));
}

TEST_F(ParakeetDownload, ProgressIsLoggedEveryFiftyMiB) {
    const std::size_t fifty_mib = 50u * 1024 * 1024;
    serve_all();
    // Exactly 50 MiB, 52428800 bytes, so reaching the mark has to be enough for the progress line,
    // not only passing it. The other two files have a few thousand bytes and add no line.
    hub.serve(kEncoder, HubAnswer::ok(std::string(fifty_mib, 'e'), 1 << 20));
    auto stt = front();
    testing::internal::CaptureStderr();
    auto downloaded = stt->ensure_model_downloaded();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(fs::file_size(cache() / kEncoder), fifty_mib);
    const std::string line = "[local-stt]   encoder-model.int8.onnx: 50.0 MB\u2026\n";
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("MB\u2026", at + line.size()), std::string::npos) << "one progress line only:\n" << log;
}

TEST_F(ParakeetDownload, ConcurrentDownloadsIntoOneDirectoryAreSerialised) {
    // Paced bodies: unserialised, the two transfers of each file would overlap.
    hub.serve(kEncoder, HubAnswer::ok(pattern(40000, 'a'), 4000, 10ms));
    hub.serve(kDecoder, HubAnswer::ok(pattern(40000, 'b'), 4000, 10ms));
    hub.serve(kVocab, HubAnswer::ok(pattern(40000, 'c'), 4000, 10ms));
    // Two separate fronts, so a lock inside one object would not be enough; the exclusion has to
    // belong to the folder. Whichever comes second waits, then finds the model complete and
    // succeeds without a request, which is why each file is fetched once.
    auto page = front();
    auto dictation = front();
    auto a = std::async(std::launch::async, [&] { return page->ensure_model_downloaded(); });
    auto b = std::async(std::launch::async, [&] { return dictation->ensure_model_downloaded(); });
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_EQ(hub.max_in_flight(), 1u);
    for (auto f : kModelFiles) EXPECT_EQ(hub.requests_for(std::string(f)), 1u) << f;
    EXPECT_EQ(read(cache() / kVocab), pattern(40000, 'c'));
}

TEST_F(ParakeetDownload, ADownloadWaitsForTheLockOfAnotherProcess) {
    serve_all();
    fs::create_directories(cache());
    const fs::path lock_path = cache() / ".download.lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // A flock lock belongs to the open file description, so it conflicts with the front's own open
    // of the same file even within one process. Closing this descriptor, the only one on its
    // description, releases the lock and lets the waiting download go on.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // a separate open file: as another process would hold it

    auto stt = front();
    auto done = std::async(std::launch::async, [&] { return stt->ensure_model_downloaded(); });
    EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(hub.requests().size(), 0u) << "nothing is fetched while another holds the lock";
    ::close(fd);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(hub.requests().size(), 3u);
}

namespace {

using voxtera::stt::ModelFailure;
using voxtera::stt::ModelProblem;

// A server on 127.0.0.1 that takes connections (the kernel completes them) and never answers:
// a network that hangs.
class SilentServer {
public:
    // The port stays 0 in the zeroed address, so the kernel picks a free one at bind and
    // getsockname reads it back for base_url(). There is no accept: connections sit in the listen
    // queue, silent, until the destructor closes the socket.
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace

TEST_F(ParakeetDownload, EachFailureIsToldByItsCauseInPortuguese) {
    SilentServer silent;
    struct Case {
        const char* name;
        // Runs after serve_all and the common options, so each setup changes only what its fault
        // needs. The path is the cache folder of the current round, which a setup has to create
        // itself before putting something in it.
        std::function<void(Options&, const fs::path& cache)> setup;
        ModelProblem problem;
        std::string text_start;
    };
    const Case cases[] = {
        {"no network: the hub's name does not resolve",
         [](Options& o, const fs::path&) { o.hub_url = "http://voxtera-model-hub.invalid"; },
         ModelProblem::NoConnection, "Sem conexão com a internet"},
        {"the hub refuses connections",
         [](Options& o, const fs::path&) { o.hub_url = voxtera::testutil::refused_base_url(); },
         ModelProblem::Unreachable, "O servidor do modelo de voz não respondeu"},
        {"the hub takes the connection and never answers",
         [&silent](Options& o, const fs::path&) { o.hub_url = silent.base_url(); }, ModelProblem::Interrupted,
         "O download do modelo de voz foi interrompido"},
        {"the transfer stops half-way",
         [this](Options&, const fs::path&) {
             hub.serve(kEncoder, HubAnswer::stalled(pattern(100000, 'a'), 5000, 1000));
         },
         ModelProblem::Interrupted, "O download do modelo de voz foi interrompido"},
        {"the disk is full",
         [](Options&, const fs::path& cache) {
             fs::create_directories(cache);
             // Linux fails writes to /dev/full with a no-space error. With the partial file's name
             // linked to it, the download meets a full disk without one being filled.
             fs::create_symlink("/dev/full", cache / "encoder-model.int8.partial");
         },
         ModelProblem::DiskFull, "Não há espaço em disco"},
        {"the hub answers with an error",
         [this](Options&, const fs::path&) { hub.serve(kEncoder, HubAnswer::error(503, "busy")); },
         ModelProblem::ServerError, "O servidor do modelo de voz respondeu com um erro"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round has its own data home, so a link or partial file of one case cannot affect
        // the next. cache() cannot be used here, since it names a folder in the fixture's data
        // home.
        ScopedXdgHome home;
        const fs::path cache_dir = home.data_home() / "Voxtera" / "models" / std::string(kModelDirName);
        serve_all();
        Options o;
        o.hub_url = hub.base_url();
        // Bounds the wait in both the silent-server and the half-way case.
        o.download_stall_limit = 1s;
        o.source_tree_model_dir = nowhere.path() / "source";
        c.setup(o, cache_dir);
        auto stt = ParakeetStt::create(o);
        auto prepared = stt->prepare_model();
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().problem, c.problem) << prepared.error().message;
        EXPECT_EQ(stt->last_model_failure(), std::optional<ModelFailure>(prepared.error()));
        const std::string text = voxtera::stt::user_text(prepared.error());
        EXPECT_TRUE(text.starts_with(c.text_start)) << text;
        EXPECT_TRUE(text.find("tente de novo") != std::string::npos || text.find("Tente de novo") != std::string::npos)
            << "says what to do: " << text;
        // The front's own text is unchanged (the core classifies it by its words).
        EXPECT_EQ(error_of(stt->ensure_model_downloaded()), std::optional<std::string>(prepared.error().message));
        EXPECT_FALSE(fs::exists(cache_dir / ".download.lock")) << "the lock goes with the download";
    }
}

TEST_F(ParakeetDownload, ASuccessfulDownloadLeavesNoLockAndClearsTheLastFailure) {
    // The first attempt has to fail so that there is a failure to clear. serve_all then replaces
    // the 503 answer, and the same front tries again.
    hub.serve(kEncoder, HubAnswer::error(503, "busy"));
    auto stt = front();
    ASSERT_FALSE(stt->prepare_model());
    ASSERT_TRUE(stt->last_model_failure());
    serve_all();
    ASSERT_TRUE(stt->prepare_model());
    EXPECT_EQ(stt->last_model_failure(), std::nullopt);
    EXPECT_FALSE(fs::exists(cache() / ".download.lock"));
    EXPECT_TRUE(ParakeetStt::dir_has_complete_model(cache()));
}

TEST_F(ParakeetDownload, ABrokenModelPutInPlaceIsReportedAsDamagedAndNothingIsFetched) {
    // The hub could deliver the whole model, so the zero requests counted below show that the
    // front chose not to download.
    serve_all();
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> damage;
        std::string broken;
    };
    const Case cases[] = {
        {"a 500-byte encoder", [](const fs::path& d) { write(d / kEncoder, std::string(500, 'e')); }, kEncoder},
        {"a missing vocabulary", [](const fs::path& d) { fs::remove(d / kVocab); }, kVocab},
        {"a folder in place of the decoder",
         [](const fs::path& d) {
             // A directory cannot be created over a regular file, so the file goes first.
             fs::remove(d / kDecoder);
             fs::create_directories(d / kDecoder);
         },
         kDecoder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir source;
        const fs::path model = source.path() / std::string(kModelDirName);
        write(model / kEncoder, pattern(3000, 'a'));
        write(model / kDecoder, pattern(3000, 'b'));
        write(model / kVocab, pattern(3000, 'c'));
        // The three files start out complete at 3000 bytes and one is then damaged, so the error
        // has a single cause to point to.
        c.damage(model);
        Options o;
        o.hub_url = hub.base_url();
        o.source_tree_model_dir = model;
        auto stt = ParakeetStt::create(o);
        EXPECT_FALSE(stt->is_ready());
        auto prepared = stt->prepare_model();
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().problem, ModelProblem::Damaged);
        EXPECT_EQ(prepared.error().file, model / c.broken);
        const std::string text = voxtera::stt::user_text(prepared.error());
        EXPECT_NE(text.find("danificado"), std::string::npos) << text;
        EXPECT_NE(text.find(c.broken), std::string::npos) << text;
        EXPECT_NE(text.find(model.string()), std::string::npos) << text;
        EXPECT_EQ(hub.requests().size(), 0u) << "nothing is downloaded elsewhere in its place";
        EXPECT_FALSE(fs::exists(cache())) << "no other model folder is made";
    }
}

TEST_F(ParakeetDownload, AnEmptyDevelopmentFolderIsNotDamaged) {
    serve_all();
    TempDir source;
    // An existing folder with none of the model files counts as no model, unlike one with some of
    // them, which is reported as damaged. The download therefore goes ahead, into the cache.
    fs::create_directories(source.path() / "empty");
    Options o;
    o.hub_url = hub.base_url();
    o.source_tree_model_dir = source.path() / "empty";
    auto stt = ParakeetStt::create(o);
    ASSERT_TRUE(stt->prepare_model());
    EXPECT_TRUE(ParakeetStt::dir_has_complete_model(cache()));
}
