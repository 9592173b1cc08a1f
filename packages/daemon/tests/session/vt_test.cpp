// The VT worker through VtShared: output in, replies out in stream order,
// snapshots whole and in pieces, resizing, back-pressure, a held synchronized update released on
// its own, and what a stopped worker still does.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../sys/test_dir.hpp"
#include "vorn/base/base64.hpp"
#include "vorn/daemon/session/vt.hpp"

// Allocation failures on demand, on the VT workers' threads only: while the
// count is above 0, each allocation a thread named "vt-..." makes takes one
// and throws. Every other allocation of the test binary passes through.
namespace {
std::atomic<int> failing_vt_allocations{0};

bool on_vt_thread() {
  char name[16] = {};
  ::prctl(PR_GET_NAME, name);
  return std::strncmp(name, "vt-", 3) == 0;
}
}  // namespace

void* operator new(std::size_t n) {
  if (failing_vt_allocations.load(std::memory_order_relaxed) > 0 && on_vt_thread() &&
      failing_vt_allocations.fetch_sub(1) > 0)
    throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Not inlined: g++ would see free() meet a pointer from operator new and warn,
// though both are replaced here and match.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vorn::daemon {
namespace {

using namespace std::chrono_literals;

struct Worker {
  std::shared_ptr<VtShared> shared = std::make_shared<VtShared>();
  std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);

  explicit Worker(uint16_t cols = 80, uint16_t rows = 24, uint64_t backlog = 65536) {
    VtStart start;
    start.shared = shared;
    auto w = wakes;
    start.wake = [w] { ++*w; };
    start.columns = cols;
    start.lines = rows;
    start.backlog_limit = backlog;
    start.host_name = "host";
    start.uid = 1000;
    EXPECT_TRUE(vt_start_thread("0123456789abcdef", std::move(start)));
  }
  ~Worker() { vt_stop(*shared); }

  void output(std::string_view bytes) {
    VtQueued q = vt_queue_output(*shared, bytes, 1 << 30);
    if (q.signal_worker) shared->wakeup.notify_one();
  }
  // Replies collected until `want` bytes arrived or 10 s passed.
  std::string replies(size_t want) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      got += vt_take_replies(*shared);
      if (got.size() < want) std::this_thread::sleep_for(5ms);
    }
    return got;
  }
};

TEST(VtWorker, AnswersQueriesInStreamOrder) {
  Worker w;
  // Cursor position (the Term), XTVERSION (the worker), DECXCPR after a move.
  w.output("ab\x1b[6n\x1b[>q\x1b[3;7H\x1b[?6n");
  const std::string want = "\x1b[1;3R\x1bP>|vorn(0.6.0)\x1b\\\x1b[?3;7R";
  EXPECT_EQ(w.replies(want.size()), want);
}

TEST(VtWorker, SnapshotShowsEverythingQueuedBeforeIt) {
  Worker w(40, 5);
  w.output("first\r\n");
  w.output("second");
  const std::string snap = vt_snapshot(*w.shared);
  EXPECT_NE(snap.find("first"), std::string::npos);
  EXPECT_NE(snap.find("second"), std::string::npos);
}

TEST(VtWorker, SetSizeChangesTheSnapshotsGeometry) {
  Worker w(40, 5);
  ASSERT_TRUE(vt_send(*w.shared, VtRequest::set_size(20, 3)));
  w.output("\x1b[99;99H");
  const std::string snap = vt_snapshot(*w.shared);
  // The cursor clamps to the new bottom-right corner.
  EXPECT_NE(snap.find("\x1b[3;20H"), std::string::npos) << snap;
}

TEST(VtWorker, SizesBeyondTheLargestScreenAreClamped) {
  Worker w(65535, 65535);
  w.output("\x1b[65535;65535H");
  EXPECT_NE(vt_snapshot(*w.shared).find("\x1b[2048;4096H"), std::string::npos);
  ASSERT_TRUE(vt_send(*w.shared, VtRequest::set_size(100, 30)));
  ASSERT_TRUE(vt_send(*w.shared, VtRequest::set_size(65535, 9)));
  w.output("\x1b[65535;65535H");
  EXPECT_NE(vt_snapshot(*w.shared).find("\x1b[9;4096H"), std::string::npos);
}

TEST(VtWorker, AnAllocationFailureCostsTheScreenNotTheWorker) {
  Worker w(40, 5);
  w.output("before");
  ASSERT_NE(vt_snapshot(*w.shared).find("before"), std::string::npos);
  failing_vt_allocations = 1;
  EXPECT_EQ(vt_snapshot(*w.shared), "");  // the render failed: an empty answer
  EXPECT_FALSE(vt_stopped(*w.shared));
  w.output("after");
  std::string snap = vt_snapshot(*w.shared);
  EXPECT_NE(snap.find("after"), std::string::npos);
  EXPECT_EQ(snap.find("before"), std::string::npos);  // the screen started over

  failing_vt_allocations = 1;
  ASSERT_TRUE(vt_send(*w.shared, VtRequest::set_size(100, 30)));
  w.output("again\x1b[99;99H");
  snap = vt_snapshot(*w.shared);
  EXPECT_NE(snap.find("again"), std::string::npos);
  EXPECT_FALSE(vt_stopped(*w.shared));
  failing_vt_allocations = 0;
}

// The pieces a client's frame is built from, joined and decoded; "?" when
// they do not add up to the size the first one gave.
std::string snapshot_from_pieces(VtShared& shared) {
  auto rx = vt_snapshot_pieces(shared);
  if (!rx) return "?";
  auto first = rx->recv_timeout(10s);
  if (!first.value || !first.value->text_size) return "?";
  std::string text = first.value->text;
  for (;;) {
    auto got = rx->recv_timeout(10s);
    if (got.status != RecvStatus::Value) break;
    text += got.value->text;
  }
  auto decoded = base64_decode(text);
  if (text.size() != *first.value->text_size || !decoded) return "?";
  return *decoded;
}

TEST(VtWorker, SnapshotPiecesAreTheSnapshotAlsoWhenNothingChangedInBetween) {
  Worker w(40, 5);
  std::string lines;
  for (int i = 0; i < 300; ++i)
    lines += "line " + std::to_string(i) + "\x1b[3" + std::to_string(i % 8) + "m!\x1b[0m\r\n";
  w.output(lines);
  const std::string whole = vt_snapshot(*w.shared);
  EXPECT_EQ(snapshot_from_pieces(*w.shared), whole);
  EXPECT_EQ(snapshot_from_pieces(*w.shared), whole);  // measured once
  w.output("more");
  const std::string after = snapshot_from_pieces(*w.shared);
  EXPECT_NE(after.find("more"), std::string::npos);
  EXPECT_EQ(after, vt_snapshot(*w.shared));
  ASSERT_TRUE(vt_send(*w.shared, VtRequest::set_size(30, 8)));
  EXPECT_EQ(snapshot_from_pieces(*w.shared), vt_snapshot(*w.shared));
  EXPECT_NE(vt_snapshot(*w.shared), after);
}

TEST(VtWorker, HeldSynchronizedUpdateIsReleasedWithoutMoreOutput) {
  Worker w;
  // The status report sits inside the update: its answer comes only once the
  // update is released, which here happens by its deadline alone.
  w.output("\x1b[?2026h\x1b[5n");
  EXPECT_EQ(w.replies(4), "\x1b[0n");
}

TEST(VtWorker, SnapshotDuringAnUpdateIncludesTheHeldBytes) {
  Worker w(40, 5);
  w.output("\x1b[?2026hheld text");
  const std::string snap = vt_snapshot(*w.shared);
  EXPECT_NE(snap.find("held text"), std::string::npos) << snap;
}

TEST(VtWorker, BackPressurePausesAndResumesWithAWake) {
  auto shared = std::make_shared<VtShared>();
  // No worker yet: the queue fills and pauses at the limit.
  std::string chunk(40000, 'x');
  EXPECT_FALSE(vt_queue_output(*shared, chunk, 65536).signal_worker);
  EXPECT_FALSE(vt_paused(*shared));
  vt_queue_output(*shared, chunk, 65536);
  EXPECT_TRUE(vt_paused(*shared));
  EXPECT_EQ(vt_backlog(*shared), 80000u);
  // Merged into one Output of at most 256 KiB.
  EXPECT_EQ(shared->queue.size(), 1u);

  auto wakes = std::make_shared<std::atomic<int>>(0);
  VtStart start;
  start.shared = shared;
  start.wake = [wakes] { ++*wakes; };
  start.backlog_limit = 65536;
  ASSERT_TRUE(vt_start_thread("feed", std::move(start)));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (vt_paused(*shared) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(vt_paused(*shared));
  EXPECT_EQ(vt_backlog(*shared), 0u);
  EXPECT_GE(*wakes, 1);
  vt_stop(*shared);
}

TEST(VtWorker, AStoppedWorkerRefusesRequestsAndGivesEmptySnapshots) {
  Worker w;
  vt_stop(*w.shared);
  EXPECT_FALSE(vt_send(*w.shared, VtRequest::set_size(10, 10)));
  EXPECT_EQ(vt_snapshot(*w.shared), "");
  EXPECT_FALSE(vt_queue_output(*w.shared, "x", 65536).queued);
  EXPECT_TRUE(vt_stopped(*w.shared));
}

TEST(VtWorker, ExitAfterAFailureDropsAQueuedSnapshotAndWakesOnce) {
  VtShared shared;
  auto [tx, rx] = make_channel<std::string>();
  shared.queue.push_back(VtRequest::snapshot(std::move(tx)));
  shared.paused = true;
  int wakes = 0;
  vt_worker_exit(shared, [&] { ++wakes; });
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(shared.stopped);
  EXPECT_FALSE(shared.paused);
  EXPECT_TRUE(rx.recv().closed());
  // After vt_stop the exit does not wake the loop again.
  vt_worker_exit(shared, [&] { ++wakes; });
  EXPECT_EQ(wakes, 1);
}

TEST(VtWorker, SpilledHistoryStillReachesTheSnapshot) {
  testing::TestDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path();
  {
    Worker w(40, 5);
    std::string lines;
    for (int i = 0; i < 2000; ++i) lines += "row " + std::to_string(i) + "\r\n";
    w.output(lines);
    VtRequest start;
    start.kind = VtRequest::Kind::SpillStart;
    start.spill_dir = dir;
    start.keep_lines = 100;
    start.max_lines = 100000;
    ASSERT_TRUE(vt_send(*w.shared, std::move(start)));
    const std::string snap = vt_snapshot(*w.shared);
    EXPECT_GT(w.shared->spilled_rows.load(), 0u);
    EXPECT_LE(w.shared->history_lines.load(), 400u);
    EXPECT_NE(snap.find("row 0\r\n"), std::string::npos);
    EXPECT_NE(snap.find("row 1999"), std::string::npos);
  }
}

TEST(VtWorker, ThreadNameIsCutToFifteenBytes) {
  auto shared = std::make_shared<VtShared>();
  // A session id of 16 hex digits: "vt-" plus the first 12.
  VtStart start;
  start.shared = shared;
  ASSERT_TRUE(vt_start_thread("0123456789abcdef", std::move(start)));
  // The worker is waiting; find it among this process's threads by name.
  bool found = false;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(entry.path() / "comm");
      std::string n;
      std::getline(comm, n);
      if (n == "vt-0123456789ab") found = true;
    }
    if (!found) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(found);
  vt_stop(*shared);
}

}  // namespace
}  // namespace vorn::daemon
