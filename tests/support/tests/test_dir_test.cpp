#include "vorn/test_support/test_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace vorn::test_support {
namespace {

namespace fs = std::filesystem;

// Tests take permissions away to provoke failures; the directory must still go
// (for a user other than root, who needs no permissions to remove).
TEST(TestDir, RemovesItselfWithReadOnlyAndUnlistableSubdirectories) {
  std::string root;
  {
    TestDir dir;
    root = dir.path();
    ASSERT_TRUE(fs::is_directory(root));
    EXPECT_EQ(dir.write("a/b/file", "text"), root + "/a/b/file");
    dir.write("c/file", "text");
    ASSERT_EQ(::chmod((dir / "a/b").c_str(), 0500), 0);
    ASSERT_EQ(::chmod((dir / "a").c_str(), 0), 0);
    ASSERT_EQ(::chmod((dir / "c").c_str(), 0300), 0);
    ASSERT_EQ(::chmod(root.c_str(), 0500), 0);
  }
  EXPECT_FALSE(fs::exists(root));
}

// A link inside to a directory outside is removed, never followed.
TEST(TestDir, LeavesTheTargetOfALinkAlone) {
  TestDir outside;
  outside.write("keep", "x");
  ASSERT_EQ(::chmod(outside.path().c_str(), 0500), 0);
  {
    TestDir dir;
    fs::create_directory_symlink(outside.path(), dir / "link");
  }
  EXPECT_EQ(fs::status(outside.path()).permissions() & fs::perms::owner_all,
            fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST(TestDir, FailsLoudlyWhenTheDirectoryCannotBeMade) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  // A directory in which nobody, root included, can make one.
  ::setenv("TMPDIR", "/proc", 1);
  std::unique_ptr<TestDir> dir;
  EXPECT_THROW(dir = std::make_unique<TestDir>(), std::runtime_error);
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace vorn::test_support
