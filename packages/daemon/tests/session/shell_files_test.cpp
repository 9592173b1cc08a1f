// The shell-integration copy on disk: what a write leaves, the quick check,
// rewrites of damaged copies, pruning, and failures.
#include "vorn/daemon/session/shell_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "../sys/test_dir.hpp"
#include "vorn/shell_integration/files.hpp"

namespace vorn::daemon {
namespace {

namespace fs = std::filesystem;
using testing::TestDir;

// Uses lstat, so a symlink reports its own mode rather than its target's. The mask keeps the
// setuid, setgid and sticky bits, so a 0700 check also fails if any of them is set.
mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Lists only the direct children by file name. A set makes the comparison ignore directory order.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Binary mode keeps the bytes exact. A file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One write must leave the root holding exactly one directory, named from the version and the hash
// of the built-in file set. Every directory must be 0700 and every file 0600, each byte-equal to
// its built-in text.
TEST(ShellFiles, WriteLeavesOneVersionedDirectoryWithPrivateFiles) {
  TestDir home;
  const std::string root = home / "data/shell-integration";
  auto dir = integration_write_copy(root, "0.6.0", 4242);
  ASSERT_TRUE(dir) << dir.error_text();
  EXPECT_EQ(*dir, integration_versioned_dir(root, "0.6.0"));
  const std::string name = fs::path(*dir).filename().string();
  EXPECT_EQ(name, shell_integration::integration_dir_name(
                      "0.6.0", shell_integration::integration_hash(shell_integration::integration_files())));
  // Set equality also proves that no staging directory is left beside the copy.
  EXPECT_EQ(entries(root), std::set<std::string>{name});
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(*dir), 0700u);
  for (const char* sub : {"zsh", "fish", "fish/vendor_conf.d", "bash"})
    EXPECT_EQ(mode_of(*dir + "/" + sub), 0700u) << sub;
  for (const auto& f : shell_integration::integration_files()) {
    const std::string path = *dir + "/" + std::string(f.path);
    EXPECT_EQ(mode_of(path), 0600u) << path;
    EXPECT_EQ(read_file(path), f.text) << path;
  }
}

TEST(ShellFiles, QuickCheckTrustsLengthsAndRewritesWhatIsMissing) {
  TestDir home;
  const std::string root = home / "root";
  auto dir = integration_write_copy(root, "0.6.0", 1);
  ASSERT_TRUE(dir);
  // Same length, other bytes: accepted unchanged.
  const std::string payload = *dir + "/vorn-integration.bash";
  std::string text = read_file(payload);
  // Swapping the first byte between '#' and '!' keeps the file length, so the length-only check
  // cannot see the change.
  text[0] = text[0] == '#' ? '!' : '#';
  std::ofstream(payload, std::ios::binary) << text;
  ASSERT_TRUE(integration_write_copy(root, "0.6.0", 1));
  EXPECT_EQ(read_file(payload), text);

  // A missing file: the copy is written again whole.
  fs::remove(*dir + "/zsh/.zshenv");
  std::ofstream(*dir + "/extra") << "x";
  ASSERT_TRUE(integration_write_copy(root, "0.6.0", 1));
  EXPECT_TRUE(integration_copy_present(*dir));
  EXPECT_FALSE(fs::exists(*dir + "/extra"));
  EXPECT_EQ(read_file(payload), shell_integration::integration_files()[0].text);
}

// Leaves an older version's copy, two staging directories and a stray file in the root. Only the
// new copy and ".tmp-77" may survive. ".tmp-9" matches the number passed as the third argument, so
// it counts as this writer's leftover and is removed.
TEST(ShellFiles, PruneKeepsOnlyTheCurrentCopyAndOtherStagingDirectories) {
  TestDir home;
  const std::string root = home / "root";
  fs::create_directories(root + "/0.5.0-00c0ffee00c0ffee/zsh");
  fs::create_directories(root + "/.tmp-77");
  fs::create_directories(root + "/.tmp-9");  // our own leftover
  std::ofstream(root + "/stray") << "x";
  auto dir = integration_write_copy(root, "0.6.0", 9);
  ASSERT_TRUE(dir);
  EXPECT_EQ(entries(root), (std::set<std::string>{fs::path(*dir).filename().string(), ".tmp-77"}));
}

TEST(ShellFiles, AnotherVersionGetsItsOwnDirectory) {
  TestDir home;
  const std::string root = home / "root";
  auto a = integration_write_copy(root, "0.6.0", 1);
  auto b = integration_write_copy(root, "0.7.0", 1);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Writing a second version prunes the first version's directory.
  EXPECT_FALSE(fs::exists(*a));
  EXPECT_TRUE(integration_copy_present(*b));
}

TEST(ShellFiles, UnwritableRootFailsWithTheCreateText) {
  // Permission bits do not stop root, so the test would not fail as intended under root.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TestDir home;
  fs::create_directories(home / "ro");
  ::chmod((home / "ro").c_str(), 0500);
  auto dir = integration_write_copy(home / "ro/shell-integration", "0.6.0", 1);
  ::chmod((home / "ro").c_str(), 0700);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error_text().starts_with("create ")) << dir.error_text();
}

// A root path that is a regular file must fail with a "create <root>" error and leave the file's
// contents untouched.
TEST(ShellFiles, ARootThatIsAFileFailsAndLeavesNothing) {
  TestDir home;
  const std::string file_root = home / "file-root";
  std::ofstream(file_root) << "x";
  auto dir = integration_write_copy(file_root, "0.6.0", 5);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error_text().starts_with("create " + file_root)) << dir.error_text();
  EXPECT_EQ(read_file(file_root), "x");
}

}  // namespace
}  // namespace vorn::daemon
