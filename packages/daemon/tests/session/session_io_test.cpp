// PTY output intake over a pipe: where the bytes go, the read limit of one
// call, back-pressure, end of file, and reading output back by offset.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "vorn/daemon/session/session_io.hpp"

namespace vorn::daemon {
namespace {

struct PipeFixture : ::testing::Test {
  int fds[2] = {-1, -1};
  SessionIo io;
  PipeFixture() {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  }
  ~PipeFixture() override {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void write_all(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(fds[1], s.data(), s.size());
      ASSERT_GT(n, 0);
      s.remove_prefix(size_t(n));
    }
  }
};

TEST_F(PipeFixture, BytesReachRingQueueRecentOutputAndPaneState) {
  write_all("hello \x1b]2;my title\x07world");
  auto r = session_intake(io, fds[0], MonotonicTime{} + std::chrono::seconds(5), false);
  EXPECT_TRUE(r.read_any);
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(io.ring.total(), 24u);
  EXPECT_EQ(io.recent_output, "hello \x1b]2;my title\x07world");
  EXPECT_EQ(io.pane.title, "my title");
  EXPECT_TRUE(io.pane.pane_changed);
  EXPECT_EQ(vt_backlog(*io.vt), 24u);
  EXPECT_EQ(session_io_output_at(io, 6, 100).value_or("?"), "\x1b]2;my title\x07world");
  EXPECT_EQ(session_io_output_at(io, 24, 100).value_or("?"), "");
  EXPECT_FALSE(session_io_output_at(io, 25, 100));
}

TEST(VtWake, OnlyPlainTextMayWait) {
  struct Case {
    std::string_view bytes;
    bool can_wait;
  } cases[] = {
      {"a", true},
      {"ls -l\r\n\b \b\t", true},
      {"\xe6\x97\xa5\xc3\xa9", true},       // UTF-8 text
      {"\x1b[c", false},                  // a query
      {"x\x1b", false},                   // the start of one
      {"\x05", false},                    // other C0 controls
      {"\a", false},
      {"\xc2\x9b"
       "6n",
       false},            // UTF-8 CSI
  };
  for (const auto& c : cases) EXPECT_EQ(vt_output_can_wait(c.bytes), c.can_wait) << c.bytes;
}

TEST_F(PipeFixture, AWaitingWorkerHearsOfAnEchoLaterAndOfAQueryAtOnce) {
  const MonotonicTime t0 = MonotonicTime{} + std::chrono::seconds(5);
  {
    std::lock_guard<std::mutex> lock(io.vt->mu);
    io.vt->waiting = true;
  }
  write_all("a");
  session_intake(io, fds[0], t0, false);
  ASSERT_TRUE(io.vt_wake_due);
  EXPECT_EQ(*io.vt_wake_due, t0 + vt_wake_hold);
  // More typing within the hold keeps the first deadline.
  write_all("b");
  session_intake(io, fds[0], t0 + std::chrono::milliseconds(3), false);
  EXPECT_EQ(*io.vt_wake_due, t0 + vt_wake_hold);
  // A query in the output is answered without the wait.
  write_all("\x1b[6n");
  session_intake(io, fds[0], t0 + std::chrono::milliseconds(4), false);
  EXPECT_EQ(*io.vt_wake_due, t0 + std::chrono::milliseconds(4));
  // So is more output than a little.
  io.vt_wake_due.reset();
  io.vt_wake_held = 0;
  write_all(std::string(vt_wake_hold_max + 1, 'x'));
  session_intake(io, fds[0], t0 + std::chrono::milliseconds(5), false);
  EXPECT_EQ(*io.vt_wake_due, t0 + std::chrono::milliseconds(5));
}

TEST_F(PipeFixture, OneCallReadsAtMostSixteenBuffers) {
  // 1 MiB fits the enlarged pipe; 16 x 64 KiB is exactly that, so write more
  // in two steps.
  std::string mib(1 << 20, 'x');
  write_all(mib);
  auto r = session_intake(io, fds[0], MonotonicTime{}, true);
  EXPECT_TRUE(r.read_any);
  EXPECT_EQ(io.ring.total(), uint64_t(1) << 20);
  write_all("tail");
  session_intake(io, fds[0], MonotonicTime{}, true);
  EXPECT_EQ(io.ring.total(), (uint64_t(1) << 20) + 4);
  // The window keeps the newest 4 KiB.
  EXPECT_EQ(io.recent_output.size(), recent_output_window + 4);
}

TEST_F(PipeFixture, FullVtQueueLeavesThePtyUnreadUntilTheWorkerStops) {
  io.vt_backlog_limit = 65536;
  write_all(std::string(70000, 'a'));
  session_intake(io, fds[0], MonotonicTime{}, false);
  ASSERT_TRUE(vt_paused(*io.vt));
  const uint64_t before = io.ring.total();
  write_all("more");
  auto r = session_intake(io, fds[0], MonotonicTime{}, false);
  EXPECT_FALSE(r.read_any);
  EXPECT_EQ(io.ring.total(), before);
  // The final drain ignores the back-pressure.
  r = session_intake(io, fds[0], MonotonicTime{}, true);
  EXPECT_TRUE(r.read_any);
  // A stopped worker no longer holds the PTY back and gets nothing queued.
  vt_stop(*io.vt);
  write_all("again");
  r = session_intake(io, fds[0], MonotonicTime{}, false);
  EXPECT_TRUE(r.read_any);
  EXPECT_EQ(vt_backlog(*io.vt), 0u);
}

TEST_F(PipeFixture, EndOfFileClosesAndResumeChecksTheRing) {
  write_all("abc");
  ::close(fds[1]);
  fds[1] = -1;
  auto r = session_intake(io, fds[0], MonotonicTime{}, false);
  EXPECT_TRUE(r.read_any);
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(session_io_can_resume(io, 0));
  EXPECT_TRUE(session_io_can_resume(io, 3));
  EXPECT_FALSE(session_io_can_resume(io, 4));
}

}  // namespace
}  // namespace vorn::daemon
