// The audit log: time stamps, appending and rotation at 1 MiB.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "test_dir.hpp"
#include "vorn/daemon/sys/audit_log.hpp"

namespace vorn::daemon {
namespace {

// Reads the whole file as bytes; a missing file gives the empty string.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns -1 when stat fails, which keeps a missing file apart from an empty one.
off_t file_size(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// Negative times clamp to the epoch. Feb 29 exists in 2024 and 2000, 2100 skips it, and the last
// case checks the largest four-digit year.
TEST(LogTimestamp, CalendarCases) {
  struct Case {
    int64_t secs;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},          {-1, "1970-01-01T00:00:00Z"},           {-10000000, "1970-01-01T00:00:00Z"},
      {1709251199, "2024-02-29T23:59:59Z"}, {1709251200, "2024-03-01T00:00:00Z"},   {951782400, "2000-02-29T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is not a leap year
      {1735689599, "2024-12-31T23:59:59Z"}, {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_timestamp(c.secs), c.text) << c.secs;
}

// A dot in a directory name is not taken as an extension, so both paths end in ".log.1".
TEST(LogRotatedPath, ReplacesTheExtension) {
  EXPECT_EQ(log_rotated_path("/d/vornd.log"), "/d/vornd.log.1");
  EXPECT_EQ(log_rotated_path("/d.x/vornd"), "/d.x/vornd.log.1");
}

class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ + "/vornd.log";
    // Every line is stamped 2024-02-29T23:59:59Z, so the expected file contents and byte counts
    // are known exactly.
    clock_.set_wall_unix_secs(1709251199);
  }
  // Gives back the write permission that the read-only test takes away from the directory.
  void TearDown() override { chmod(dir_.c_str(), 0700); }
  void fill(const std::string& p, size_t bytes) { std::ofstream(p, std::ios::binary) << std::string(bytes, 'x'); }
  testing::TestDir tmp_;
  std::string dir_, path_;
  ManualClock clock_;
};

TEST_F(LogDir, AppendsStampedLinesWithMode600) {
  DaemonLog log(path_);
  ASSERT_TRUE(log.is_open());
  log_write_line(log, "started pid 1", clock_);
  log_write_line(log, "two\nlines", clock_);
  // Each call writes the stamp, a space, the text and one newline; a newline inside the text is
  // written as is and gets no stamp of its own.
  EXPECT_EQ(slurp(path_), "2024-02-29T23:59:59Z started pid 1\n2024-02-29T23:59:59Z two\nlines\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogDir, RotatesAtOneMebibyteAndReplacesOldRotation) {
  fill(path_, log_rotate_bytes - 1);
  fill(dir_ + "/vornd.log.1", 10);
  DaemonLog log(path_);
  log_write_line(log, "a", clock_);  // 1 byte short: no rotation
  EXPECT_EQ(file_size(dir_ + "/vornd.log.1"), 10);
  // The size is checked before writing: at limit minus 1 there is no rotation, and the 23-byte
  // line (20-byte stamp, space, "a", newline) takes the file to limit plus 22.
  EXPECT_GT(file_size(path_), static_cast<off_t>(log_rotate_bytes));
  log_write_line(log, "b", clock_);  // now over: rotate first
  EXPECT_EQ(slurp(path_), "2024-02-29T23:59:59Z b\n");
  // The rotated file is the whole old log, limit minus 1 plus 23 bytes, and it has replaced the
  // earlier 10-byte .log.1.
  EXPECT_EQ(file_size(dir_ + "/vornd.log.1"), static_cast<off_t>(log_rotate_bytes - 1 + 23));
}

// A file exactly at the limit is rotated too, so the limit itself counts as full.
TEST_F(LogDir, RotatesAtExactlyOneMebibyte) {
  fill(path_, log_rotate_bytes);
  DaemonLog log(path_);
  log_write_line(log, "fresh", clock_);
  EXPECT_EQ(slurp(path_), "2024-02-29T23:59:59Z fresh\n");
  EXPECT_EQ(file_size(dir_ + "/vornd.log.1"), static_cast<off_t>(log_rotate_bytes));
}

// Rotation needs the directory to be writable; without that the line still goes to the open file:
// 20 + 1 + 10 + 1 = 32 bytes.
TEST_F(LogDir, ReadOnlyDirectoryKeepsAppendingToTheSameFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  fill(path_, log_rotate_bytes);
  DaemonLog log(path_);
  chmod(dir_.c_str(), 0500);
  log_write_line(log, "still here", clock_);
  EXPECT_EQ(file_size(path_), static_cast<off_t>(log_rotate_bytes + 32));
}

// With the parent directories missing, nothing is opened or created, and writing does nothing.
TEST_F(LogDir, UnopenableLogDropsLinesSilently) {
  DaemonLog log(dir_ + "/missing/dir/vornd.log");
  EXPECT_FALSE(log.is_open());
  log_write_line(log, "dropped", clock_);
  EXPECT_EQ(file_size(dir_ + "/missing/dir/vornd.log"), -1);
}

}  // namespace
}  // namespace vorn::daemon
