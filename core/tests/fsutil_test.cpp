#include "voxtera/fsutil.hpp"
#include "voxtera/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
