/*
 * Tests the host-statistics parsers and the collector that ties them together. The parsers for
 * uptime, loadavg, CPU counters, meminfo, net/dev and mounts take literal text and are checked for
 * values, saturation and their exact error. cpu_percent is checked on hand-made sample pairs. The
 * FakeProc fixture writes a fake proc tree into a test directory and drives collect_host_stats
 * through a StatsEnv whose clock and sleep the test controls, so the CPU baseline's reuse rules
 * can be counted in sleeps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "../sys/test_dir.hpp"
#include "vorn/daemon/serve/host_stats.hpp"

namespace vorn::daemon {
namespace {

using testing::TestDir;

TEST(HostStatsParse, ProcFilesInTheirUsualShape) {
  // Uptime is truncated to whole seconds, so 12345.67 gives 12345; the second field is not checked
  // here.
  auto up = parse_uptime("12345.67 4321.00\n", "/proc/uptime");
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, 12345u);

  auto load = parse_loadavg("0.50 1.25 2.00 1/234 5678\n", "/proc/loadavg");
  ASSERT_TRUE(load);
  EXPECT_DOUBLE_EQ((*load)[0], 0.5);
  EXPECT_DOUBLE_EQ((*load)[2], 2.0);

  // The first eight counters sum to the total: 10+20+…+80 = 360. Idle is the fourth and fifth
  // counters, 40 + 50 = 90. The per-core cpu0 line is not read.
  auto cpu = parse_cpu_sample("cpu  10 20 30 40 50 60 70 80 90 100\ncpu0 1 2 3 4\n", "/proc/stat");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->total, 10u + 20 + 30 + 40 + 50 + 60 + 70 + 80);  // guest counters left out
  EXPECT_EQ(cpu->idle, 90u);                                     // idle + iowait

  // The four numbers 1, 2, 3, 4 are kept, so the total is 10. Idle is the fourth number, 4, and no
  // fifth number adds to it.
  auto short_cpu = parse_cpu_sample("cpu 1 x 2 3 4\n", "/proc/stat");
  ASSERT_TRUE(short_cpu);  // "x" is skipped, four numbers remain
  EXPECT_EQ(short_cpu->total, 10u);
  EXPECT_EQ(short_cpu->idle, 4u);
}

// Every parser failure is the same -32000 error naming the path it was given, with no data
// attached. The cases cover empty text, a non-numeric first field, too few load averages, no
// aggregate cpu line, fewer than four CPU counters, a missing MemTotal and a MemTotal of zero.
TEST(HostStatsParse, UnrecognizedShapesNameTheFile) {
  struct Case {
    const char* path;
    const char* text;
  } cases[] = {
      {"/proc/uptime", ""},
      {"/proc/uptime", "abc 12\n"},
      {"/proc/loadavg", "0.1 0.2\n"},
      {"/proc/stat", "cpu0 1 2 3 4\n"},
      {"/proc/stat", "cpu 1 2 3\n"},
      {"/proc/meminfo", "MemFree: 10 kB\n"},
      {"/proc/meminfo", "MemTotal: 0 kB\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string p = c.path;
    RpcError e;
    // Each case calls only the parser that matches its path; .error() relies on that parse having
    // failed.
    if (p == "/proc/uptime") e = parse_uptime(c.text, p).error();
    if (p == "/proc/loadavg") e = parse_loadavg(c.text, p).error();
    if (p == "/proc/stat") e = parse_cpu_sample(c.text, p).error();
    if (p == "/proc/meminfo") e = parse_meminfo(c.text, p).error();
    EXPECT_EQ(e.code, -32000);
    EXPECT_EQ(e.message, p + ": unrecognized format");
    EXPECT_FALSE(e.data);
  }
}

// A negative or NaN uptime clamps to 0. A value past the uint64 range clamps to UINT64_MAX rather
// than wrapping.
TEST(HostStatsParse, UptimeEdgesSaturate) {
  EXPECT_EQ(*parse_uptime("-5.0 1\n", "u"), 0u);
  EXPECT_EQ(*parse_uptime("nan 1\n", "u"), 0u);
  EXPECT_EQ(*parse_uptime("1e30 1\n", "u"), UINT64_MAX);
}

TEST(HostStatsParse, MeminfoUsesAvailableElseFreeBuffersCached) {
  // Values are kB times 1024, so 1000 kB gives 1024000 bytes. Used memory is total minus
  // MemAvailable: (1000 - 600) * 1024. Buffers is ignored when MemAvailable is present.
  auto with_avail = parse_meminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 600 kB\nBuffers: 50 kB\n", "m");
  ASSERT_TRUE(with_avail);
  EXPECT_EQ(with_avail->first, 1024000u);
  EXPECT_EQ(with_avail->second, 400u * 1024);

  // Without MemAvailable, available is MemFree + Buffers + Cached = 100 + 50 + 250 = 400 kB, so
  // used is 600 kB. The case shows that a '+50' sign is accepted, unreadable lines are skipped,
  // and neither Cached2 nor SwapCached is taken as Cached.
  auto without = parse_meminfo(
      "MemTotal:  1000 kB\nMemFree: 100 kB\nBuffers: +50 kB\nCached: 250 kB\nbad line\n"
      "Cached2: x\nSwapCached: 999 kB\n",
      "m");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->second, 600u * 1024);

  // More available than total never goes below zero; huge values saturate.
  auto over = parse_meminfo("MemTotal: 18446744073709551615 kB\nMemAvailable: 18446744073709551615 kB\n", "m");
  ASSERT_TRUE(over);
  // The kB value times 1024 overflows, so the total saturates to UINT64_MAX. Available saturates
  // the same way, and max minus max leaves 0 used.
  EXPECT_EQ(over->first, UINT64_MAX);
  EXPECT_EQ(over->second, 0u);
}

TEST(HostStatsParse, NetDevLeavesOutLoopbackNamesOnly) {
  const char* text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
      "    lo: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"
      "   lo0: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"
      "  lo12: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"
      "local0: 1 1 0 0 0 0 0 0 2 1 0 0 0 0 0 0\n"
      "  eth0: 1000 1 0 0 0 0 0 0 2000 1 0 0 0 0 0 0\n"
      " short: 1 2 3\n"
      "   bad: x 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n"
      "  big1: 18446744073709551615 1 0 0 0 0 0 0 0 1\n";
  // Interfaces named lo, or lo followed only by digits, are skipped, while local0 counts. Lines
  // without a colon, with too few fields, or with a non-numeric receive count add nothing at all:
  // the transmit 5 on the bad line is not in the 2002 (local0 2 + eth0 2000).
  auto [rx, tx] = parse_net_dev(text);
  EXPECT_EQ(rx, UINT64_MAX);  // saturates
  EXPECT_EQ(tx, 2002u);
  // These are the same two rows without headers: rx 1 + 1000 and tx 2 + 2000.
  auto [rx2, tx2] = parse_net_dev("local0: 1 1 0 0 0 0 0 0 2 1\n  eth0: 1000 1 0 0 0 0 0 0 2000 1\n");
  EXPECT_EQ(rx2, 1001u);
  EXPECT_EQ(tx2, 2002u);
}

// The mount point is the longest mount whose path matches whole components of the target. So
// /srv/database falls back to /srv rather than /srv/data, and /homestead falls back to /. A \040
// escape in the table stands for a space, a backslash before a non-octal digit stays literal, and
// an empty table gives /.
TEST(HostStatsParse, MountPointIsTheLongestWholeComponentPrefix) {
  const char* mounts =
      "/dev/root / ext4 rw 0 0\n"
      "/dev/a /srv ext4 rw 0 0\n"
      "/dev/b /srv/data ext4 rw 0 0\n"
      "/dev/c /home ext4 rw 0 0\n"
      "/dev/d /mnt/my\\040disk ext4 rw 0 0\n"
      "/dev/e /odd\\999x ext4 rw 0 0\n";
  EXPECT_EQ(mount_point_for("/srv/data/x", mounts), "/srv/data");
  EXPECT_EQ(mount_point_for("/srv/database", mounts), "/srv");
  EXPECT_EQ(mount_point_for("/homestead/x", mounts), "/");
  EXPECT_EQ(mount_point_for("/home", mounts), "/home");
  EXPECT_EQ(mount_point_for("/mnt/my disk/f", mounts), "/mnt/my disk");
  EXPECT_EQ(mount_point_for("/odd\\999x/f", mounts), "/odd\\999x");  // not an escape: kept
  EXPECT_EQ(mount_point_for("/x", ""), "/");
}

// The result uses the total and idle deltas between the two samples, and a zero or negative total
// delta gives 0. From 1000/500 to 1300/600, busy is 300 - 100 = 200 of 300. That is 66.67, rounded
// to one decimal. An idle delta below zero counts as fully busy, and one above the total delta
// counts as zero busy.
TEST(HostStatsParse, CpuPercentRoundsAndNeverDividesByZero) {
  CpuSample a{1000, 500, {}};
  EXPECT_EQ(cpu_percent(a, a), 0.0);
  EXPECT_EQ(cpu_percent(a, CpuSample{900, 400, {}}), 0.0);
  EXPECT_DOUBLE_EQ(cpu_percent(a, CpuSample{1300, 600, {}}), 66.7);  // 200 busy of 300
  EXPECT_DOUBLE_EQ(cpu_percent(a, CpuSample{1100, 400, {}}), 100.0);  // idle went backwards
  EXPECT_DOUBLE_EQ(cpu_percent(a, CpuSample{1100, 700, {}}), 0.0);    // more idle than elapsed
}

// The name stops at the first zero byte. An empty name gives "unknown", and so does a name holding
// a 0xff byte.
TEST(HostName, BufferRule) {
  EXPECT_EQ(host_name_from_buffer(std::string("box\0\0junk", 9)), "box");
  EXPECT_EQ(host_name_from_buffer(std::string(256, '\0')), "unknown");
  EXPECT_EQ(host_name_from_buffer(std::string("b\xffx\0", 4)), "unknown");
  std::string full(256, 'h');
  EXPECT_EQ(host_name_from_buffer(full), full);  // no terminating zero: all 256 bytes
  // This calls the real system, so only non-emptiness is checked.
  EXPECT_FALSE(host_name().empty());
}

// A fake /proc whose CPU counters a test moves, on a clock that a test moves.
class FakeProc : public ::testing::Test {
 protected:
  // The fixture files hold an uptime of 100.5 s, a loadavg whose third value is inf, 2048 kB total
  // with 1024 kB available, a net/dev with two header lines and eth0 at 10/20 bytes, and a mounts
  // table that names the test directory, so disk stats resolve to it.
  void SetUp() override {
    dir_.write("proc/uptime", "100.5 50.0\n");
    dir_.write("proc/loadavg", "0.25 0.50 inf 1/2 3\n");
    dir_.write("proc/meminfo", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n");
    dir_.write("proc/net/dev", "h1\nh2\n  eth0: 10 1 0 0 0 0 0 0 20 1\n");
    dir_.write("proc/self/mounts", "/dev/root / ext4 rw 0 0\n/dev/x " + dir_.path() + " tmpfs rw 0 0\n");
    // The starting counters are 1000 busy and 800 idle, a total of 1800.
    set_cpu(1000, 800);
    env_.proc_root = dir_ / "proc";
    env_.clock = &clock_;
    // Sleep never blocks. It counts the call, moves the fake clock by the requested time, then
    // runs on_sleep_, which lets a test change the counters between the two CPU samples.
    env_.sleep = [this](std::chrono::milliseconds d) {
      ++sleeps_;
      clock_.advance(d);
      if (on_sleep_) on_sleep_();
    };
  }

  // Only user and idle are nonzero, so the parsed total is total_busy + idle and idle is just
  // idle.
  void set_cpu(uint64_t total_busy, uint64_t idle) {
    dir_.write("proc/stat",
               "cpu  " + std::to_string(total_busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\ncpu0 1 1 1 1\n");
  }

  // baseline_ lives in the fixture, so each read() sees the sample left by the one before.
  RpcResult<HostStats> read() { return collect_host_stats(dir_.path(), baseline_, env_); }

  TestDir dir_;
  ManualClock clock_;
  StatsEnv env_;
  CpuBaseline baseline_;
  int sleeps_ = 0;
  std::function<void()> on_sleep_;
};

TEST_F(FakeProc, FirstReadingSleepsOnceAndFillsEveryField) {
  // From 1000/800 to 1100/900 the total rises by 200 and idle by 100, which gives 50%. The stored
  // baseline total becomes 1100 + 900 = 2000.
  on_sleep_ = [this] { set_cpu(1100, 900); };  // 100 busy, 100 idle
  auto s = read();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(sleeps_, 1);
  EXPECT_EQ(s->uptime_s, 100u);
  EXPECT_DOUBLE_EQ(s->cpu_pct, 50.0);
  EXPECT_EQ(s->mem_total, 2048u * 1024);
  EXPECT_EQ(s->mem_used, 1024u * 1024);
  EXPECT_EQ(s->rx_bytes, 10u);
  EXPECT_EQ(s->tx_bytes, 20u);
  EXPECT_EQ(s->disk.mount, dir_.path());
  EXPECT_GT(s->disk.total, 0u);
  ASSERT_TRUE(baseline_);
  EXPECT_EQ(baseline_->total, 2000u);

  JsonValue j = host_stats_json(*s);
  EXPECT_NE(j.dump().find("\"load\":[0.25,0.5,null]"), std::string::npos) << j.dump();  // inf as null
  // Keys are emitted sorted, so cpu_pct sits right after the opening brace, at offset 1, with disk
  // next.
  EXPECT_EQ(j.dump().find("\"cpu_pct\":50.0,\"disk\":{\"mount\":"), 1u);
}

// After the first read the baseline is 1100/900.
TEST_F(FakeProc, BaselineIsUsedOnceTheCountersMoveOrAfterTheGap) {
  on_sleep_ = [this] { set_cpu(1100, 900); };
  ASSERT_TRUE(read());
  ASSERT_EQ(sleeps_, 1);

  // Soon after, counters still: sample afresh with a pause.
  clock_.advance(std::chrono::milliseconds(10));
  on_sleep_ = [this] { set_cpu(1200, 900); };
  auto second = read();
  ASSERT_TRUE(second);
  EXPECT_EQ(sleeps_, 2);
  // Unchanged counters 10 ms later force a pause. The counters move to 1200/900 during it: 100
  // busy of 100, so 100%.
  EXPECT_DOUBLE_EQ(second->cpu_pct, 100.0);

  // Counters moved: the baseline answers at once.
  clock_.advance(std::chrono::milliseconds(10));
  set_cpu(1200, 1000);
  auto third = read();
  ASSERT_TRUE(third);
  EXPECT_EQ(sleeps_, 2);
  // The counters moved since the 1200/900 baseline, so it is used without a sleep. Idle rose 100
  // of 100, so 0%.
  EXPECT_DOUBLE_EQ(third->cpu_pct, 0.0);

  // Counters still, but 120 ms since the baseline: no pause either.
  clock_.advance(std::chrono::milliseconds(120));
  ASSERT_TRUE(read());
  EXPECT_EQ(sleeps_, 2);

  // A baseline 30 s old is never used.
  clock_.advance(std::chrono::seconds(30));
  set_cpu(5000, 5000);
  // The fresh counters are compared against a new sample taken after a pause.
  ASSERT_TRUE(read());
  EXPECT_EQ(sleeps_, 3);
}

// Errors come from the first step that fails. A missing uptime file gives an io error with op
// read, its path and errno 2, and a missing target directory fails at statvfs. A relative path, or
// one with an interior NUL, is refused as invalid params (-32602).
TEST_F(FakeProc, FailuresAreReportedInReadingOrder) {
  std::filesystem::remove(dir_ / "proc/uptime");
  auto missing = read();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "read " + (dir_ / "proc/uptime") + ": No such file or directory (os error 2)");
  ASSERT_TRUE(missing.error().data);
  EXPECT_EQ(missing.error().data->op, "read");
  EXPECT_EQ(missing.error().data->os_errno, 2);

  auto bad_dir = collect_host_stats(dir_ / "nope", baseline_, env_);
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(bad_dir.error().data->op, "statvfs");

  auto relative = collect_host_stats(std::string("rel/x"), baseline_, env_);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().code, -32602);
  EXPECT_EQ(relative.error().message, "path \"rel/x\" must be absolute or start with ~/");

  auto nul = collect_host_stats(std::string("/tmp\0x", 6), baseline_, env_);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "path contains an interior NUL byte");
  EXPECT_FALSE(baseline_);  // nothing got as far as the CPU sample
}

// Without a readable mounts table, the disk entry is reported under /.
TEST_F(FakeProc, UnreadableMountsFallBackToRoot) {
  std::filesystem::remove(dir_ / "proc/self/mounts");
  on_sleep_ = [this] { set_cpu(1100, 900); };
  auto s = read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->disk.mount, "/");
}

}  // namespace
}  // namespace vorn::daemon
