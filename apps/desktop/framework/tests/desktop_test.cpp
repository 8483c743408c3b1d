// Start at login, single instance, the pool, the link opener and shortcut texts.
#include <framework/accelerator.hpp>
#include <framework/desktop.hpp>
#include <framework/fakes.hpp>

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace fw = voxtera::framework;
using fw::testing::ScopedEnv;
using fw::testing::TempDir;
using namespace std::chrono_literals;

// Two escaping layers are stacked here: quoting for the command line, then string escaping of the
// whole value, which doubles each backslash the first layer wrote. For /opt/a"b, quoting turns the
// quote into \" and the second layer makes that \\". A single backslash therefore ends up as four.
// A percent sign is doubled but needs no quotes by itself, and an empty argument becomes a pair of
// quotes so that it is not lost.
TEST(DesktopExec, QuotesArguments) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/usr/bin/voxtera", "/usr/bin/voxtera"},
        {"/opt/My Apps/voxtera", "\"/opt/My Apps/voxtera\""},
        {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
        {"/opt/$HOME/x", "\"/opt/\\\\$HOME/x\""},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
        {"/opt/100%/v", "/opt/100%%/v"},
        {"/opt/it's", "\"/opt/it's\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(fw::desktop_exec_quote(c.in), c.out) << c.in;
}

// A "%" in the path goes through /bin/sh: launchers look the program up before they undo "%%".
TEST(DesktopExec, ExecLineStartsTheProgramWithoutArguments) {
    // With both escaping layers undone, the shell's script reads exec "$0", and the path follows
    // as a separate argument that becomes $0. The shell so never parses the path as code, and exec
    // replaces the shell with the program. Only paths with a percent sign take this route; a space
    // alone just gets quotes.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/usr/bin/voxtera", "/usr/bin/voxtera"},
        {"/opt/My Apps/voxtera", "\"/opt/My Apps/voxtera\""},
        {"/opt/100%/v", "/bin/sh -c \"exec \\\\\"\\\\$0\\\\\"\" /opt/100%%/v"},
        {"/opt/a b%/v", "/bin/sh -c \"exec \\\\\"\\\\$0\\\\\"\" \"/opt/a b%%/v\""},
    };
    for (const auto& c : cases) EXPECT_EQ(fw::desktop_exec_line(c.in), c.out) << c.in;
}

// The whole text is compared, so adding, dropping or reordering a key fails here, as does losing
// the final newline.
TEST(MenuEntry, NamesTheProgramTheIconAndTheWindowClass) {
    EXPECT_EQ(fw::menu_entry_text({"Voxtera", "/home/ana/.local/bin/voxtera_desktop", "com.quorvandel.voxtera",
                                   "com.quorvandel.voxtera"}),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Voxtera\n"
              "Exec=/home/ana/.local/bin/voxtera_desktop\nIcon=com.quorvandel.voxtera\nTerminal=false\n"
              "Categories=Utility;\nStartupWMClass=com.quorvandel.voxtera\n");
}

TEST(XdgAutostart, WritesReadsAndRemovesTheEntry) {
    TempDir dir;
    // Set before the object is made, so the entry path asserted below lies in the temporary folder
    // and not in the real configuration of whoever runs the tests.
    ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
    fw::XdgAutostart a("com.quorvandel.voxtera", "Voxtera", "/opt/Vox tera/voxtera");
    EXPECT_EQ(a.entry_path(), dir.path() / "autostart" / "com.quorvandel.voxtera.desktop");
    // The state comes wrapped in a result, so a missing entry reads as a plain "false" and not as
    // an error.
    EXPECT_FALSE(*a.is_enabled());
    ASSERT_TRUE(a.enable().has_value());
    EXPECT_TRUE(*a.is_enabled());
    // The path has a space, so Exec carries the quoted form of it, built by the same rules as the
    // quoting tests above.
    EXPECT_EQ(fw::testing::read_file(a.entry_path()),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Voxtera\nExec=\"/opt/Vox tera/voxtera\"\n"
              "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    ASSERT_TRUE(a.enable().has_value());  // idempotent
    ASSERT_TRUE(a.disable().has_value());
    EXPECT_FALSE(*a.is_enabled());
    EXPECT_TRUE(a.disable().has_value());  // nothing to remove is fine

    // The file exists again but says Hidden=true, which by the desktop entry standard means the
    // entry counts as deleted. Checking for the file alone would wrongly report start at login as
    // on.
    fw::testing::write_file(a.entry_path(), "[Desktop Entry]\nHidden=true\n");
    EXPECT_FALSE(*a.is_enabled());
}

// A regular file takes the place of the autostart folder. Unlike removed write permission, this
// also stops a test run as root. The error has to mention the path that failed.
TEST(XdgAutostart, UnwritableFolderIsAnError) {
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "cfg").string());
    std::filesystem::create_directories(dir.path() / "cfg");
    fw::testing::write_file(dir.path() / "cfg" / "autostart", "a file where the folder should be");
    fw::XdgAutostart a("id", "Name", "/bin/true");
    auto err = a.enable();
    ASSERT_FALSE(err.has_value());
    EXPECT_NE(err.error().find("autostart"), std::string::npos);
}

TEST(SingleInstance, SecondLaunchSignalsTheFirst) {
    TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    fw::fakes::FakeMainThread main;
    // A plain int is enough: the callback is queued on the fake main thread and runs inside
    // run_pending, on this very thread.
    int activations = 0;
    fw::SingleInstance::Role role;
    auto first = fw::SingleInstance::acquire(
        "com.test.app", main, [&] { ++activations; }, &role);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(role, fw::SingleInstance::Role::Primary);
    // The outer result tells whether acquiring worked, the inner pointer whether this launch owns
    // the instance. A primary gets a non-null owner; a secondary gets success with a null one, as
    // checked below.
    ASSERT_TRUE(*first);

    auto second = fw::SingleInstance::acquire(
        "com.test.app", main, [] {}, &role);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(role, fw::SingleInstance::Role::Secondary);
    EXPECT_FALSE(*second);
    // The signal arrives through the listener thread, so the queue fills at some later moment. The
    // loop gives it up to 200 x 5 ms, about one second, and leaves early once something is queued.
    for (int i = 0; i < 200 && main.queued() == 0; ++i) std::this_thread::sleep_for(5ms);
    main.run_pending();
    EXPECT_EQ(activations, 1);

    // Once the first is gone, the next launch is primary again.
    first->reset();
    // Resetting the owner has to free both the lock and the socket name before it returns, since
    // this launch follows at once without waiting.
    auto third = fw::SingleInstance::acquire(
        "com.test.app", main, [] {}, &role);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(role, fw::SingleInstance::Role::Primary);
    struct stat st {};
    // The socket is looked up in this test's own folder, so the toolkit must not have read the
    // runtime folder earlier in the process. Mode 0600 keeps other users from connecting.
    ASSERT_EQ(::stat((dir.path() / "com.test.app.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The listener stops with its owner, whether it waits for a launch or is reading a peer that
// connected and says nothing; nothing is posted to the main thread either way.
TEST(SingleInstance, EndingStopsTheListener) {
    // The toolkit reads the runtime folder once per process: the one it gives is used, made anew
    // when an earlier test's folder is gone.
    TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    // This may differ from the folder set just above, so every path below is built from this
    // value.
    const auto folder = fw::SingleInstance::runtime_dir();
    ASSERT_TRUE(folder.has_value()) << folder.error();
    // create_directories returns true only when it made something. The flag is kept so that the
    // end removes the folder only if this test created it.
    const bool made = std::filesystem::create_directories(*folder);
    // The umask may have changed the mode at creation, so the owner-only permissions are set
    // explicitly.
    std::filesystem::permissions(*folder, std::filesystem::perms::owner_all);
    for (const bool silent_peer : {false, true}) {
        SCOPED_TRACE(silent_peer ? "reading a silent peer" : "waiting for a launch");
        fw::fakes::FakeMainThread main;
        fw::SingleInstance::Role role;
        auto first = fw::SingleInstance::acquire(
            "com.test.listener", main, [] {}, &role);
        ASSERT_TRUE(first.has_value()) << first.error();
        ASSERT_EQ(role, fw::SingleInstance::Role::Primary);
        int peer = -1;
        if (silent_peer) {
            // A bare socket is used because tell_running would send a request, and this peer must
            // connect and stay silent.
            peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            const std::string path = (*folder / "com.test.listener.sock").string();
            // The strict comparison leaves room for the final zero. copy adds none itself; it
            // comes from the zero-initialised address.
            ASSERT_LT(path.size(), sizeof addr.sun_path);
            path.copy(addr.sun_path, path.size());
            ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        }
        first->reset();  // joins the listener
        // Closed only after the reset. Closing earlier would end the listener's read by itself,
        // and the test would no longer show that the owner can interrupt it.
        if (peer >= 0) ::close(peer);
        EXPECT_EQ(main.queued(), 0u);
        // Taking the same name again proves that the lock was released, in the silent-peer round
        // too.
        auto next = fw::SingleInstance::acquire(
            "com.test.listener", main, [] {}, &role);
        ASSERT_TRUE(next.has_value()) << next.error();
        EXPECT_EQ(role, fw::SingleInstance::Role::Primary) << "the lock went with its owner";
    }
    if (made) std::filesystem::remove_all(*folder);
}

namespace {

// A peer of the instance socket that sends raw bytes and gives what the instance answered
// ("" when it answered nothing before closing).
std::string raw_request(const std::filesystem::path& socket, const std::string& bytes, bool close_after = false) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Relies on the zeroed address for the terminator, so the path must be shorter than sun_path.
    socket.string().copy(addr.sun_path, socket.string().size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // Kept apart from the empty string, which means the instance accepted the connection and
        // closed it without answering.
        return "<no connection>";
    }
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Ends only the sending direction. The instance sees the end of input, while this side can
    // still receive an answer.
    if (close_after) ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[64];
    // Reads until the instance closes the connection or an error occurs, so an answer that arrives
    // in pieces is joined.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

}  // namespace

// Later launches hand requests to the running instance: the known ones run (activation on the
// main thread, the others where the listener runs, in order), the answer says what became of
// each, and anything else runs nothing and is logged.
TEST(SingleInstance, RequestsOfLaterLaunches) {
    TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    const auto folder = fw::SingleInstance::runtime_dir();
    ASSERT_TRUE(folder.has_value()) << folder.error();
    const bool made = std::filesystem::create_directories(*folder);
    std::filesystem::permissions(*folder, std::filesystem::perms::owner_all);
    const std::string id = "com.test.requests";
    using Answer = fw::SingleInstance::Answer;

    // Nobody listens yet.
    auto none = fw::SingleInstance::tell_running(id, "hotkey press", 2s);
    // Finding nobody is an ordinary answer, not an error; the error side is left for requests that
    // could not be made.
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_EQ(*none, Answer::NotRunning);

    fw::fakes::FakeMainThread main;
    std::vector<std::string> ran;  // written by the listener thread
    // Guards the list, which the listener thread fills and this thread clears and compares.
    std::mutex ran_mutex;
    int activations = 0;
    fw::InstanceRequests requests;
    requests.activate = [&] { ++activations; };
    // The handler's return value decides the answer: true gives Taken and false gives Refused. In
    // both cases the handler has run.
    requests.others["hotkey press"] = [&] {
        std::lock_guard lock(ran_mutex);
        ran.push_back("press");
        return true;
    };
    requests.others["hotkey busy"] = [&] {
        std::lock_guard lock(ran_mutex);
        ran.push_back("busy");
        return false;
    };
    // Receives what follows the name and one space. "hotkey release 1234567" passes "1234567", and
    // the bare name passes an empty argument.
    requests.with_argument["hotkey release"] = [&](std::string_view argument) {
        std::lock_guard lock(ran_mutex);
        ran.push_back("release(" + std::string(argument) + ")");
        return argument != "no";
    };
    fw::SingleInstance::Role role;
    // The handlers refer to the locals above, so the owner is declared after them. It is destroyed
    // first, even when an assertion leaves the test early, and that joins the listener before the
    // locals go.
    auto first = fw::SingleInstance::acquire(id, main, std::move(requests), &role);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_EQ(role, fw::SingleInstance::Role::Primary);

    // Names match exactly, so another letter case or a trailing space is not understood. A space
    // with nothing after it is refused even for the request that takes an argument, and an
    // argument given to a request without one is not understood either.
    struct Told {
        std::string request;
        Answer answer;
        std::vector<std::string> ran;
    } told[] = {
        {"hotkey press", Answer::Taken, {"press"}},
        {"hotkey busy", Answer::Refused, {"busy"}},
        {"hotkey Press", Answer::NotUnderstood, {}},
        {"hotkey press ", Answer::NotUnderstood, {}},
        {"rm -rf ~", Answer::NotUnderstood, {}},
        {"hotkey release 1234567", Answer::Taken, {"release(1234567)"}},
        {"hotkey release", Answer::Taken, {"release()"}},
        {"hotkey release no", Answer::Refused, {"release(no)"}},
        {"hotkey release ", Answer::NotUnderstood, {}},
        {"hotkey press 1234567", Answer::NotUnderstood, {}},
    };
    ::testing::internal::CaptureStderr();
    for (const auto& t : told) {
        SCOPED_TRACE(t.request);
        {
            std::lock_guard lock(ran_mutex);
            // Emptied before each request, so the comparison below sees only what this request
            // ran.
            ran.clear();
        }
        auto answer = fw::SingleInstance::tell_running(id, t.request, 5s);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, t.answer);
        // The handler's result is part of the answer, so by now it has finished and the list is
        // complete.
        std::lock_guard lock(ran_mutex);
        EXPECT_EQ(ran, t.ran);
    }
    auto activated = fw::SingleInstance::tell_running(id, "activate", 5s);
    ASSERT_TRUE(activated.has_value());
    EXPECT_EQ(*activated, Answer::Taken);
    // Taken only means that activation was queued. The counter moves once run_pending runs it on
    // the main thread.
    EXPECT_EQ(main.queued(), 1u);
    main.run_pending();
    EXPECT_EQ(activations, 1);

    // Raw peers that do not keep to one short line: no answer, nothing runs.
    const std::filesystem::path socket = *folder / (id + ".sock");
    // The third case holds kMaxRequest letters and then the newline, which puts the line just past
    // the limit.
    struct Raw {
        std::string what, bytes;
    } raw[] = {
        {"two lines", "hotkey press\nhotkey press\n"},
        {"no newline before the end", "hotkey press"},
        {"a line too long", std::string(fw::SingleInstance::kMaxRequest, 'a') + "\n"},
        {"nothing", ""},
    };
    for (const auto& r : raw) {
        SCOPED_TRACE(r.what);
        // The sending side is closed after the bytes; otherwise the request without a newline
        // would leave the instance waiting for the rest of the line.
        EXPECT_EQ(raw_request(socket, r.bytes, true), "");
        std::lock_guard lock(ran_mutex);
        EXPECT_TRUE(ran.empty());
    }
    EXPECT_EQ(main.queued(), 0u);
    // Ends the capture begun before the first request, so the log covers both the unknown and the
    // malformed ones.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[framework] ignored an unknown request from another launch: \"hotkey Press\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[framework] ignored an unknown request from another launch: \"rm -rf ~\""), std::string::npos)
        << log;
    // A well-formed line that no handler knows is logged as unknown, while bytes that break the
    // one-line form are logged as malformed. Newlines are written as \x0a, so a request cannot
    // spread over several log lines.
    EXPECT_NE(
        log.find("[framework] ignored a malformed request from another launch: \"hotkey press\\x0ahotkey press\\x0a\""),
        std::string::npos)
        << log;

    // Requests that cannot be sent as one line are refused before anything is sent.
    for (const std::string& bad : {std::string(), std::string("two\nlines"), std::string(70, 'a')}) {
        EXPECT_FALSE(fw::SingleInstance::tell_running(id, bad, 1s).has_value()) << bad;
    }

    // The instance is gone, its socket file left behind as after a crash: nobody runs.
    first->reset();
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        socket.string().copy(addr.sun_path, socket.string().size());
        // Binding fails when the path exists, so success also shows that the reset removed the
        // socket file. Closing the descriptor leaves the new file in place, and connecting to it
        // is refused.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);  // bound, never listening
    }
    auto after = fw::SingleInstance::tell_running(id, "hotkey press", 2s);
    ASSERT_TRUE(after.has_value()) << after.error();
    // A refused connection has to read the same as a missing socket file, or a crash would turn
    // later requests into errors.
    EXPECT_EQ(*after, Answer::NotRunning);
    if (made) std::filesystem::remove_all(*folder);
}

TEST(ThreadPool, RunsEverything) {
    std::atomic<int> done{0};
    {
        // The inner scope makes the pool's destructor part of the test: it must finish the queued
        // jobs before returning, or the count below falls short.
        fw::ThreadPool pool(3);
        for (int i = 0; i < 50; ++i) pool.run([&] { ++done; });
        // An exception leaving a thread's function would terminate the process, so the pool has to
        // catch it. The job adds nothing to the counter: 50 before and 50 after make 100.
        pool.run([] { throw std::runtime_error("a failing job does not end the pool"); });
        for (int i = 0; i < 50; ++i) pool.run([&] { ++done; });
    }
    EXPECT_EQ(done.load(), 100);
}

TEST(ResourceDir, IsTheResourcesFolderBesideTheExecutable) {
    const auto beside = fw::current_executable().parent_path() / "resources";
    // The steps below create and delete this very path beside the real test program, so existing
    // resources are left alone and the test is skipped.
    if (std::filesystem::exists(beside)) GTEST_SKIP() << beside << " exists already";
    EXPECT_EQ(fw::resource_dir(), std::nullopt);
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // next check.
    std::ofstream(beside.string()) << "a file is not a folder";
    EXPECT_EQ(fw::resource_dir(), std::nullopt);
    std::filesystem::remove(beside);
    std::filesystem::create_directory(beside);
    EXPECT_EQ(fw::resource_dir(), std::optional<std::filesystem::path>(beside));
    // Left behind, the folder would make the next run skip this test.
    std::filesystem::remove(beside);
}

TEST(XdgOpener, PassesTheAddressAsItsOneArgument) {
    TempDir dir;
    auto script = dir.path() / "opener";
    auto out = dir.path() / "args";
    // Brackets around each argument would show a split address as several groups. The output is
    // written under another name and then moved, so once the file exists it is complete.
    fw::testing::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + out.string() +
                                        ".tmp'\nmv '" + out.string() + ".tmp' '" + out.string() + "'\n");
    ::chmod(script.c_str(), 0755);
    fw::XdgOpener opener(script.string());
    // Holds a space, an ampersand, a command substitution and a semicolon, all of which a shell
    // would act on if the address passed through one unquoted.
    ASSERT_TRUE(opener.open("https://example.com/a b?x=1&y=$(touch /tmp/x);z").has_value());
    // The script runs in its own process and may finish after open returns, so its output is
    // awaited for up to 400 x 5 ms, two seconds.
    for (int i = 0; i < 400 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(fw::testing::read_file(out), "[https://example.com/a b?x=1&y=$(touch /tmp/x);z]");

    // A program that cannot be started is reported by open itself, not discovered later.
    fw::XdgOpener missing((dir.path() / "nope").string());
    EXPECT_FALSE(missing.open("https://example.com").has_value());
    EXPECT_FALSE(opener.open("").has_value());
}

// The variables this process set for itself: the opened program sees the user's own values back,
// unset where the user had none, and everything else unchanged.
TEST(XdgOpener, TheOpenedProgramGetsTheUsersEnvironmentBack) {
    TempDir dir;
    auto script = dir.path() / "opener";
    auto out = dir.path() / "env";
    // The form ${NAME-unset} prints "unset" only when the variable does not exist; an empty value
    // would print as empty. This tells removing a variable from blanking it.
    fw::testing::write_file(script,
                            "#!/bin/sh\nprintf '%s|%s|%s|%s' \"${VOXTERA_T_BACKEND-unset}\" "
                            "\"${VOXTERA_T_ADDED-unset}\" \"${VOXTERA_T_KEPT-unset}\" \"$1\" > '" +
                                out.string() + ".tmp'\nmv '" + out.string() + ".tmp' '" + out.string() + "'\n");
    ::chmod(script.c_str(), 0755);
    ::setenv("VOXTERA_T_BACKEND", "x11", 1);
    ::setenv("VOXTERA_T_ADDED", "x11", 1);
    ::setenv("VOXTERA_T_KEPT", "kept", 1);
    // A value is put back, and nullopt removes the variable. VOXTERA_T_KEPT is not listed, so it
    // must pass through as it is.
    fw::XdgOpener opener(script.string(),
                         {{"VOXTERA_T_BACKEND", std::string("wayland")}, {"VOXTERA_T_ADDED", std::nullopt}});
    ASSERT_TRUE(opener.open("https://example.com/").has_value());
    for (int i = 0; i < 400 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(fw::testing::read_file(out), "wayland|unset|kept|https://example.com/");
    // This process keeps its own values.
    EXPECT_STREQ(std::getenv("VOXTERA_T_BACKEND"), "x11");
    // The changes belong to the child's environment alone. Altering this process and restoring it
    // later would be visible to its other threads.
    EXPECT_STREQ(std::getenv("VOXTERA_T_ADDED"), "x11");
    for (const char* name : {"VOXTERA_T_BACKEND", "VOXTERA_T_ADDED", "VOXTERA_T_KEPT"}) ::unsetenv(name);
}

TEST(Accelerator, ParsesShortcutForms) {
    // Modifiers come first, each at most once, and one key ends the text. Short forms become full
    // key names: "5" gives Digit5, "f7" gives F7. Function keys run from 1 to 24 without leading
    // zeros, while a lone "F" is the letter and gives KeyF.
    struct Case {
        std::string text;
        bool ok, control, alt, shift, super;
        std::string key;
    } cases[] = {
        {"control+shift+KeyK", true, true, false, true, false, "KeyK"},
        {"super+alt+5", true, false, true, false, true, "Digit5"},
        {"alt+Enter", true, false, true, false, false, "Enter"},
        {"Escape", true, false, false, false, false, "Escape"},
        {"F24", true, false, false, false, false, "F24"},
        {"Space", true, false, false, false, false, "Space"},
        {"control+ArrowUp", true, true, false, false, false, "ArrowUp"},
        {"ctrl+PageDown", true, true, false, false, false, "PageDown"},
        {"f7", true, false, false, false, false, "F7"},
        {"F25", false, false, false, false, false, ""},
        {"F0", false, false, false, false, false, ""},
        {"F01", false, false, false, false, false, ""},
        {"F100", false, false, false, false, false, ""},
        {"F2147483648", false, false, false, false, false, ""},
        {"F4294967297", false, false, false, false, false, ""},
        {"F", true, false, false, false, false, "KeyF"},
        {"control+control+KeyA", false, false, false, false, false, ""},
        {"hyper+KeyA", false, false, false, false, false, ""},
        {"control+", false, false, false, false, false, ""},
        {"", false, false, false, false, false, ""},
    };
    for (const auto& c : cases) {
        auto a = fw::parse_accelerator(c.text);
        ASSERT_EQ(a.has_value(), c.ok) << c.text;
        // A refused text has no parsed value, so the fields below must not be read.
        if (!c.ok) continue;
        EXPECT_EQ(a->control, c.control) << c.text;
        EXPECT_EQ(a->alt, c.alt) << c.text;
        EXPECT_EQ(a->shift, c.shift) << c.text;
        EXPECT_EQ(a->super, c.super) << c.text;
        EXPECT_EQ(a->key, c.key) << c.text;
    }
    // Key names of the key-state reader: the canonical forms only.
    struct Keys {
        // An unknown name gives an empty list, not an error. Control maps to two codes, for the
        // left and right keys. Function keys count up from F1: F24 is 0xffbe + 23 = 0xffd5. A lone
        // "F" is no key here, although the shortcut parser accepts it.
        std::string key;
        std::vector<unsigned long> keysyms;
    } keys[] = {
        {"Control", {0xffe3, 0xffe4}},
        {"KeyA", {0x61}},
        {"F1", {0xffbe}},
        {"F12", {0xffc9}},
        {"F24", {0xffd5}},
        {"F25", {}},
        {"F0", {}},
        {"F01", {}},
        {"F012", {}},
        {"F2147483648", {}},  // beyond an int
        {"F4294967297", {}},  // 2^32 + 1, once taken for F1
        {"F1a", {}},
        {"F", {}},
        {"Nope", {}},
    };
    for (const auto& k : keys) EXPECT_EQ(fw::keysyms_for_key(k.key), k.keysyms) << k.key;
}
