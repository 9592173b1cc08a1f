// The lock record's JSON and the reader's test of whether a daemon runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "test_dir.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/daemon/sys/lock.hpp"

namespace vorn::daemon {
namespace {

// A full record used as the baseline; each test changes fields from here.
LockInfo sample() {
  LockInfo i;
  i.pid = 4242;
  i.socket = "/run/user/1000/vornd/vornd.sock";
  i.version = "0.6.0";
  i.started = 1709251199123;
  return i;
}

// Fields come in declaration order, not alphabetical order. An unset pending is written as null,
// an unset reexec_failed is left out, and the parse must give back an equal record.
TEST(LockInfoJson, CompactInFieldOrder) {
  LockInfo i = sample();
  EXPECT_EQ(lock_info_to_json(i),
            R"({"pid":4242,"socket":"/run/user/1000/vornd/vornd.sock","version":"0.6.0","started":1709251199123,)"
            R"("pending":null})");
  i.pending = "0.7.0";
  i.reexec_failed = "No such file or directory (os error 2)";
  // A quote and a backslash in the socket path must be escaped in the output and survive the round
  // trip.
  i.socket = "/tmp/a \"b\"\\";
  EXPECT_EQ(lock_info_to_json(i),
            R"({"pid":4242,"socket":"/tmp/a \"b\"\\","version":"0.6.0","started":1709251199123,"pending":"0.7.0",)"
            R"j("reexec_failed":"No such file or directory (os error 2)"})j");
  auto back = lock_info_parse(lock_info_to_json(i));
  ASSERT_TRUE(back.ok()) << back.error_text();
  EXPECT_EQ(*back, i);
}

// Outer whitespace, any key order and unknown keys with nested values are all accepted. A missing
// started reads as 0, and explicit nulls read as unset.
TEST(LockInfoJson, ParseDefaultsNullsAndErrors) {
  auto r = lock_info_parse(R"(  {"version":"0.6.0","socket":"/s","pid":7,"extra":[1,{"a":2}]} )");
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r->pid, 7);
  EXPECT_EQ(r->started, 0u);
  EXPECT_FALSE(r->pending);
  r = lock_info_parse(R"({"pid":7,"socket":"/s","version":"0.6.0","pending":null,"reexec_failed":null})");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->reexec_failed);
  // The array form is read by position in field order: pid, socket, version, started, pending,
  // reexec_failed.
  r = lock_info_parse(R"([7,"/s","0.6.0",5,"0.7.0",null])");
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r->started, 5u);
  EXPECT_EQ(r->pending, "0.7.0");
  // These are refused: empty input, missing required fields, a repeated key, a pid given as a
  // string, trailing text, an unclosed object, a pid beyond 32-bit int range, and a bare null.
  for (const char* bad :
       {"", "{}", R"({"pid":7,"socket":"/s"})", R"({"pid":7,"pid":8,"socket":"/s","version":"0.6.0"})",
        R"({"pid":"7","socket":"/s","version":"0.6.0"})", R"({"pid":7,"socket":"/s","version":"0.6.0"} x)",
        R"({"pid":7,"socket":"/s","version":"0.6.0")", R"({"pid":3000000000,"socket":"/s","version":"0.6.0"})", "null"})
    EXPECT_FALSE(lock_info_parse(bad).ok()) << bad;
}

class LockDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = lock_file_path(dir_);
  }
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }
  // A child process that holds the lock until killed.
  pid_t hold_lock() {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    // The child takes the exclusive flock and then sends one byte. The parent blocks on reading
    // it, so the lock is surely held before the test goes on.
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(path_.c_str(), O_RDWR | O_CREAT, 0600);
      flock(fd, LOCK_EX);
      (void)!write_byte(ready[1]);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    holder_ = pid;
    return pid;
  }
  // ::write needs qualifying because the fixture's own write member hides the global name inside
  // the class.
  static ssize_t write_byte(int fd) { return ::write(fd, "x", 1); }
  // SIGKILL and then waitpid reap the child, and resetting holder_ makes a second call do nothing;
  // the destructor calls this so a failed assertion does not leave the lock held.
  void release() {
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
      holder_ = -1;
    }
  }
  ~LockDir() override { release(); }
  testing::TestDir tmp_;
  std::string dir_, path_;
  pid_t holder_ = -1;
};

// When no process holds the lock, the answer is empty at once, without the retries that a held
// lock with a bad record costs below.
TEST_F(LockDir, NoFileOrFreeLockMeansNoDaemonWithoutWaiting) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(lock_read_info(dir_));
  LockInfo i = sample();
  i.pid = getpid();
  // The pid is this live process, so only the free lock makes the answer empty.
  write(lock_info_to_json(i));  // a record left behind, nobody holds the lock
  EXPECT_FALSE(lock_read_info(dir_));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));
}

// When the lock is held and the pid is alive, the record is returned in full, pending included.
TEST_F(LockDir, HeldLockReportsTheRecordOfALiveProcess) {
  LockInfo i = sample();
  i.pid = getpid();
  i.pending = "0.7.0";
  write(lock_info_to_json(i));
  hold_lock();
  auto got = lock_read_info(dir_);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, i);
}

TEST_F(LockDir, HeldLockWithBadRecordsMeansNoDaemon) {
  write("");
  hold_lock();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(lock_read_info(dir_));  // five tries, 10 ms apart
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
  // Pids 0 and -3 do not name one single process, and with the lock held the reader still refuses
  // them.
  for (int pid : {0, -3}) {
    LockInfo i = sample();
    i.pid = pid;
    write(lock_info_to_json(i));
    EXPECT_FALSE(lock_read_info(dir_)) << pid;
  }
  // A pid that no longer exists.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  LockInfo i = sample();
  i.pid = gone;
  write(lock_info_to_json(i));
  EXPECT_FALSE(lock_read_info(dir_));
}

// The 500 bytes written first are longer than the record, so an equal result shows the write
// truncates and leaves no old tail.
TEST_F(LockDir, WriteReplacesTheWholeContent) {
  write(std::string(500, 'x'));
  UniqueFd fd(open(path_.c_str(), O_RDWR | O_CLOEXEC));
  LockInfo i = sample();
  lock_write_info(fd.get(), i);
  std::ifstream in(path_);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, lock_info_to_json(i));
}

// The notice begins and ends with a newline.
TEST(PendingNotice, Text) {
  EXPECT_EQ(pending_update_notice("0.7.0"),
            "\nupdate to 0.7.0 installed; it applies when the last session ends, or run 'vornd restart'\n");
}

}  // namespace
}  // namespace vorn::daemon
