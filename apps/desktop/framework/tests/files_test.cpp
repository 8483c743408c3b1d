// Whole-file replacement and private folders.
#include <framework/files.hpp>

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fw = voxtera::framework;
namespace fs = std::filesystem;
using fw::testing::TempDir;

namespace {
// Everything in a folder but the named entries.
std::vector<std::string> others(const fs::path& dir, const std::vector<std::string>& known) {
    // Used to catch temporary files left beside the target; their names need not be known, only
    // those that belong there. The order follows the directory and is unspecified.
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (std::find(known.begin(), known.end(), name) == known.end()) found.push_back(name);
    }
    return found;
}
}  // namespace

TEST(WriteFileAtomically, ReplacesTheWholeFileWithTheGivenMode) {
    TempDir dir;
    const fs::path file = dir.path() / "entry";
    // Much longer than the new text, so writing over it without truncating would leave a tail of
    // x.
    fw::testing::write_file(file, std::string(10000, 'x'));
    ::chmod(file.c_str(), 0600);
    // Under this mask, creating a file with 0755 would give only 0700, so the mode has to be set
    // explicitly. The mask belongs to the whole process and is put back before any assertion can
    // leave the test.
    mode_t old_mask = ::umask(0077);
    auto err = fw::write_file_atomically(file, "short", 0755);
    ::umask(old_mask);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(fw::testing::read_file(file), "short");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(others(dir.path(), {"entry"}).empty());
}

TEST(WriteFileAtomically, AFailedWriteLeavesWhatWasThere) {
    TempDir dir;
    fw::testing::write_file(dir.path() / "a file", "a file");
    fs::create_directories(dir.path() / "a folder" / "inside");
    // The first two targets have no usable parent folder. The last is a folder with content, which
    // a file cannot replace.
    struct Case {
        std::string what;
        fs::path target;
    } cases[] = {
        {"missing folder", dir.path() / "missing" / "entry"},
        {"folder that is a file", dir.path() / "a file" / "entry"},
        {"target that is a folder", dir.path() / "a folder"},
    };
    for (const auto& c : cases) {
        auto err = fw::write_file_atomically(c.target, "new", 0644);
        ASSERT_FALSE(err.has_value()) << c.what;
        // The message names the requested target, not any temporary file.
        EXPECT_TRUE(err.error().starts_with("Não foi possível gravar " + c.target.string() + ": "))
            << c.what << ": " << err.error();
    }
    EXPECT_EQ(fw::testing::read_file(dir.path() / "a file"), "a file");
    EXPECT_TRUE(fs::is_directory(dir.path() / "a folder" / "inside"));
    // A failed write also has to clean up after itself.
    EXPECT_TRUE(others(dir.path(), {"a file", "a folder"}).empty());
}

TEST(PrivateFolder, IsMadeOrAcceptedOnlyWhenPrivate) {
    TempDir dir;
    // Made under a narrow umask: still exactly 0700.
    mode_t old_mask = ::umask(0277);
    // The mask strips the owner's write permission too: 0700 would become 0500 without an explicit
    // change of mode.
    auto made = fw::private_folder(dir.path() / "made");
    ::umask(old_mask);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(*made, dir.path() / "made");
    struct stat st {};
    // lstat does not follow links, so the mode read is that of the entry itself.
    ASSERT_EQ(::lstat(made->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Found again as it was left.
    EXPECT_TRUE(fw::private_folder(dir.path() / "made").has_value());

    fw::testing::write_file(dir.path() / "plain file", "x");
    auto file = fw::private_folder(dir.path() / "plain file");
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error(), "refusing the folder " + (dir.path() / "plain file").string() + ": it is not a folder");

    // Only the last level is created; a missing parent is an error.
    auto orphan = fw::private_folder(dir.path() / "missing" / "inner");
    ASSERT_FALSE(orphan.has_value());
    EXPECT_TRUE(orphan.error().starts_with("cannot create the private folder ")) << orphan.error();
}
