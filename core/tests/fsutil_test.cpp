#include "voxtera/fsutil.hpp"
#include "voxtera/paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "temp_dir.hpp"

using namespace voxtera;

TEST(AtomicWrite, ReplacesWholeFileWithPrivateMode) {
    testutil::TempDir dir;
    auto file = dir.path() / "sub" / "f.txt";
    ASSERT_EQ(fsutil::write_file_atomic(file, "one"), "");
    ASSERT_EQ(fsutil::write_file_atomic(file, "two"), "");
    std::string got, err;
    ASSERT_TRUE(fsutil::read_file(file, got, err));
    EXPECT_EQ(got, "two");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary left behind.
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
    // Missing folders are created private.
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AtomicWrite, FailureLeavesOldFileIntact) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    testutil::TempDir dir;
    auto file = dir.path() / "f.txt";
    ASSERT_EQ(fsutil::write_file_atomic(file, "old"), "");
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_NE(fsutil::write_file_atomic(file, "new"), "");
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    std::string got, err;
    ASSERT_TRUE(fsutil::read_file(file, got, err));
    EXPECT_EQ(got, "old");
}

TEST(AtomicWrite, FailureOnTargetThatIsAFolderReportsError) {
    testutil::TempDir dir;
    auto target = dir.path() / "taken";
    std::filesystem::create_directories(target / "inner");
    EXPECT_NE(fsutil::write_file_atomic(target, "x"), "");
    EXPECT_TRUE(std::filesystem::is_directory(target));
}

TEST(ReadFile, DistinguishesNotFound) {
    testutil::TempDir dir;
    std::string got, err;
    bool not_found = false;
    EXPECT_FALSE(fsutil::read_file(dir.path() / "missing", got, err, &not_found));
    EXPECT_TRUE(not_found);
    EXPECT_FALSE(fsutil::read_file(dir.path(), got, err, &not_found));
    EXPECT_FALSE(not_found);
    // A file in place of a folder on the way: there is no such file either.
    ASSERT_EQ(fsutil::write_file_atomic(dir.path() / "plain", "x"), "");
    EXPECT_FALSE(fsutil::read_file(dir.path() / "plain" / "f", got, err, &not_found));
    EXPECT_TRUE(not_found);
}

// What is found in place of a file is never waited on: a FIFO (no writer ever comes) or a
// device is refused at once with its text, as a folder is.
TEST(ReadFile, RefusesWhatIsNotARegularFile) {
    testutil::TempDir dir;
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::filesystem::path path;
        std::string error;
    };
    const Case cases[] = {
        {fifo, "not a regular file"},
        {"/dev/null", "not a regular file"},
        {dir.path(), std::strerror(EISDIR)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string got = "stale", err;
        bool not_found = true;
        EXPECT_FALSE(fsutil::read_file(c.path, got, err, &not_found));
        EXPECT_EQ(err, c.error);
        EXPECT_FALSE(not_found);
        // Opening for writing (the history's append) is refused the same way.
        err.clear();
        EXPECT_EQ(fsutil::open_regular_file(c.path, O_RDWR | O_APPEND, 0600, err), -1);
        EXPECT_EQ(err, c.error);
    }
    EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);  // left as it was
}

TEST(Paths, XdgFoldersAndFallbacks) {
    testutil::ScopedEnv home("HOME", "/home/u");
    {
        testutil::ScopedEnv c("XDG_CONFIG_HOME", "/x/conf");
        testutil::ScopedEnv d("XDG_DATA_HOME", "/x/data");
        EXPECT_EQ(paths::config_dir(), "/x/conf/voxtera");
        EXPECT_EQ(paths::data_dir(), "/x/data");
    }
    {
        testutil::ScopedEnv c("XDG_CONFIG_HOME", std::nullopt);
        testutil::ScopedEnv d("XDG_DATA_HOME", "relative/path");
        EXPECT_EQ(paths::config_dir(), "/home/u/.config/voxtera");
        EXPECT_EQ(paths::data_dir(), "/home/u/.local/share");
    }
}
