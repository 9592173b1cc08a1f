// Start-up pieces: taking or inheriting the per-user lock, the stale spill
// scan and this daemon's own spill directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "daemon_fixture.hpp"
#include "vorn/daemon/daemon/start.hpp"

namespace vorn::daemon {
namespace {

using testing::TempDir;

// lstat does not follow links, so a dangling symlink also counts as present.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

struct LockTakeTest : ::testing::Test {
  TempDir dir;
  std::string lock_path = dir.sub("vornd.lock");
  // The hand-over variable is cleared after each test so one test's value cannot reach the next.
  ~LockTakeTest() override { ::unsetenv(lock_fd_env); }
};

TEST_F(LockTakeTest, UnusableHandOverFallsBackToTheFileAndStillMarksReexec) {
  int other = ::open(dir.sub("other").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // At least 3 means the test's descriptor is not one of the standard streams.
  ASSERT_GE(other, 3);
  // The values are not a number, descriptor 2, negative, too large for a descriptor, and a
  // descriptor open on some other file; each must fall back to locking the file.
  for (const std::string& value : std::vector<std::string>{"abc", "2", "-1", "99999999999", std::to_string(other)}) {
    SCOPED_TRACE(value);
    ::setenv(lock_fd_env, value.c_str(), 1);
    LockTake take = take_daemon_lock(lock_path, -1);
    EXPECT_EQ(take.kind, LockTake::Kind::Held);
    EXPECT_TRUE(take.reexec_mark);
    // The variable is cleared even when its value was rejected.
    EXPECT_EQ(std::getenv(lock_fd_env), nullptr);
    EXPECT_NE(take.fd.get(), other);
  }
  // A descriptor rejected before the lock attempt is not closed.
  EXPECT_EQ(::fcntl(other, F_GETFD), FD_CLOEXEC);
  ::close(other);
}

TEST_F(LockTakeTest, HandedOverDescriptorIsLockedAgain) {
  // The "+" form below hands over a descriptor already holding the lock, which must be taken again
  // and made close-on-exec.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);  // exec cleared its close-on-exec flag
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::setenv(lock_fd_env, ("+" + std::to_string(fd)).c_str(), 1);
  LockTake take = take_daemon_lock(lock_path, -1);
  ASSERT_EQ(take.kind, LockTake::Kind::Held);
  EXPECT_EQ(take.fd.get(), fd);
  EXPECT_TRUE(take.reexec_mark);
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // While it is held, another taker finds a running daemon.
  LockTake second = take_daemon_lock(lock_path, -1);
  // The hand-over variable is gone by now, so this take opens the file anew; flock then conflicts
  // with the lock held by fd.
  EXPECT_EQ(second.kind, LockTake::Kind::AlreadyRunning);
  EXPECT_FALSE(second.reexec_mark);
}

TEST_F(LockTakeTest, InheritedDescriptorIsUsedAsIs) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ::setenv(lock_fd_env, "nonsense", 1);
  // An inherited descriptor wins over the environment, and the take is not marked as a re-exec.
  LockTake take = take_daemon_lock(lock_path, fd);
  EXPECT_EQ(take.kind, LockTake::Kind::Held);
  EXPECT_EQ(take.fd.get(), fd);
  EXPECT_FALSE(take.reexec_mark);
  EXPECT_NE(std::getenv(lock_fd_env), nullptr);  // not consulted
}

TEST_F(LockTakeTest, UnopenableLockFile) {
  LockTake take = take_daemon_lock(dir.sub("missing/vornd.lock"), -1);
  EXPECT_EQ(take.kind, LockTake::Kind::Failed);
  // The rfind at 0 is a prefix check, so the strerror text must follow the path.
  EXPECT_EQ(take.error.rfind("open " + dir.sub("missing/vornd.lock") + ": No such file or directory", 0), 0u);
}

TEST(SpillDirs, StaleScanKeepsLiveDirectories) {
  TempDir dir;
  std::string root = dir.sub("spill");
  // A directory holding no lock file, or one whose lock is free, counts as stale; a held lock
  // keeps it live, and plain files are left alone.
  std::filesystem::create_directories(root + "/111");          // no lock file: stale
  std::filesystem::create_directories(root + "/222");          // lock held: live
  std::filesystem::create_directories(root + "/333");          // lock free: stale
  ::close(::open((root + "/333/lock").c_str(), O_RDWR | O_CREAT, 0600));
  ::close(::open((root + "/file").c_str(), O_RDWR | O_CREAT, 0600));  // not a directory
  UniqueFd held(::open((root + "/222/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  auto removed = stale_spill_scan(root);
  // Sorting makes the comparison independent of directory listing order.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{root + "/111", root + "/333"}));
  EXPECT_TRUE(exists(root + "/222/lock"));
  EXPECT_TRUE(exists(root + "/file"));
  EXPECT_TRUE(stale_spill_scan(dir.sub("absent")).empty());
}

TEST(SpillDirs, OwnDirectoryIsFreshLockedAndRemovedOnRelease) {
  TempDir dir;
  std::string root = dir.sub("spill");
  // Leftovers from an earlier daemon with the same pid must be cleared.
  std::filesystem::create_directories(root + "/4242/leftover");
  {
    auto own = own_spill_dir(root, 4242);
    ASSERT_TRUE(own) << own.error_text();
    EXPECT_EQ(own->path, root + "/4242");
    EXPECT_FALSE(exists(root + "/4242/leftover"));
    UniqueFd probe(::open((root + "/4242/lock").c_str(), O_RDWR | O_CLOEXEC));
    // The own directory's lock is held while `own` lives, so a second flock on a new descriptor
    // fails.
    EXPECT_NE(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);

    auto second = own_spill_dir(root, 4243);
    ASSERT_TRUE(second);
  }
  // Both directories are removed once their holders go out of scope.
  EXPECT_FALSE(exists(root + "/4242"));
  EXPECT_FALSE(exists(root + "/4243"));
}

TEST(SpillDirs, UncreatableRootNamesTheDirectory) {
  TempDir dir;
  ::close(::open(dir.sub("data").c_str(), O_RDWR | O_CREAT, 0600));  // a file where a directory should be
  auto own = own_spill_dir(dir.sub("data/spill"), 1);
  ASSERT_FALSE(own);
  // The error names the path part that could not be created, here the file standing where the
  // directory should be.
  EXPECT_EQ(own.error_text().rfind("create " + dir.sub("data"), 0), 0u) << own.error_text();
}

}  // namespace
}  // namespace vorn::daemon
