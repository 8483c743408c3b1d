// What a start does with the note a save that changes launch at login leaves while it runs (a
// kill cut that save): launch at login follows the settings file as the save left it.
#include <shell/commands/autostart_journal.hpp>
#include <shell/settings_worker.hpp>

#include <framework/desktop.hpp>
#include <framework/fakes.hpp>
#include <voxtera/config.hpp>
#include <voxtera/fsutil.hpp>

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

namespace {

using namespace voxtera;
using namespace voxtera::desktop;
namespace fw = voxtera::framework;
using namespace std::chrono_literals;

std::string file_text(bool indicator) {
    config::Config c = config::default_config();
    c.api_token = "tok";
    c.show_dictation_indicator = indicator;
    return config::saved_text(c).value();
}

TEST(AutostartJournal, AStartFollowsTheSettingsTheKilledSaveLeft) {
    const struct {
        const char* why;
        bool before, wanted;
        bool file_written;  // config.toml holds the save's new settings
        bool entry;         // launch at login as the kill left it
        bool expected;
    } cases[] = {
        {"killed after the file, before the entry", false, true, true, false, true},
        {"killed before the file", false, true, false, false, false},
        {"killed after both", false, true, true, true, true},
        {"turning it off, killed after the file", true, false, true, true, false},
        {"turning it off, the file put back by the rollback", true, false, false, false, true},
    };
    for (const auto& c : cases) {
        testutil::ScopedXdgHome xdg;
        const std::string old_text = file_text(true), new_text = file_text(false);
        ASSERT_EQ(fsutil::write_file_atomic(config::config_path(), c.file_written ? new_text : old_text), "");
        commands::begin_autostart_change(c.before, c.wanted, new_text);
        fw::fakes::FakeAutostart autostart;
        autostart.enabled = c.entry;
        testing::internal::CaptureStderr();
        commands::resync_autostart_after_interrupted_save(autostart);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(autostart.enabled, c.expected) << c.why;
        EXPECT_NE(log.find(c.expected ? "launch at login is on" : "launch at login is off"), std::string::npos)
            << c.why << ": " << log;
        EXPECT_FALSE(std::filesystem::exists(commands::autostart_journal_path())) << c.why;
        // The note holds no setting, the token least of all.
        commands::begin_autostart_change(c.before, c.wanted, new_text);
        std::string note, error;
        ASSERT_TRUE(fsutil::read_file(commands::autostart_journal_path(), note, error));
        EXPECT_EQ(note.find("tok"), std::string::npos) << note;
    }
}

TEST(AutostartJournal, NoNoteABadNoteAndAFailingFacility) {
    testutil::ScopedXdgHome xdg;
    ASSERT_EQ(fsutil::write_file_atomic(config::config_path(), file_text(true)), "");
    fw::fakes::FakeAutostart autostart;
    // No note: nothing is touched or said.
    testing::internal::CaptureStderr();
    commands::resync_autostart_after_interrupted_save(autostart);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(autostart.enabled);

    // A kill while the note was written left its temporary copy: removed, nothing else done.
    auto leftover = commands::autostart_journal_path();
    leftover += ".tmp-k1ll3d0000";
    std::ofstream(leftover) << R"({"before":false,"settings":"0123456789abcdef:42","wanted":true})" << "\n";
    testing::internal::CaptureStderr();
    commands::resync_autostart_after_interrupted_save(autostart);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Removed 1 temporary copies of autostart-pending.json left by an interrupted save"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_FALSE(autostart.enabled);

    // Not a note of ours: said and removed.
    ASSERT_EQ(fsutil::write_file_atomic(commands::autostart_journal_path(), "[1,2]"), "");
    testing::internal::CaptureStderr();
    commands::resync_autostart_after_interrupted_save(autostart);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not a launch-at-login note"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(commands::autostart_journal_path()));
    EXPECT_FALSE(autostart.enabled);

    // The facility fails: the note stays for the next start.
    commands::begin_autostart_change(false, true, file_text(true));
    autostart.fail = "read-only folder";
    testing::internal::CaptureStderr();
    commands::resync_autostart_after_interrupted_save(autostart);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to turn launch at login on: read-only folder"),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(commands::autostart_journal_path()));
    autostart.fail.reset();
    commands::resync_autostart_after_interrupted_save(autostart);
    EXPECT_TRUE(autostart.enabled);
    EXPECT_FALSE(std::filesystem::exists(commands::autostart_journal_path()));
}

// Quitting waits on this: it must see work that is queued as well as work that runs.
TEST(SettingsWorker, IdleOnlyOnceQueuedAndRunningWorkIsDone) {
    fw::ThreadPool pool(1);
    SettingsWorker worker(pool);
    EXPECT_TRUE(worker.idle());
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    std::atomic<int> done{0};
    worker.run([opened, &done] {
        opened.wait();
        ++done;
    });
    worker.run([&done] { ++done; });  // queued behind the first
    EXPECT_FALSE(worker.idle());
    EXPECT_FALSE(worker.wait_idle(50ms));
    gate.set_value();
    EXPECT_TRUE(worker.wait_idle(10s));
    EXPECT_EQ(done.load(), 2);
    // Work that throws still counts as done.
    worker.run([] { throw std::runtime_error("boom"); });
    EXPECT_TRUE(worker.wait_idle(10s));
}

}  // namespace
