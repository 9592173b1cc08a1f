// The per-turn spill step: when a session spills, what the VT worker is
// asked, the flush while spilled, and reading every old offset back after
// the wake.
#include "../sys/test_dir.hpp"
#include "vorn/daemon/session/spill_upkeep.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace vorn::daemon {
namespace {

using namespace std::chrono_literals;

class SpillUpkeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir = tmp_.path();
  }
  // PTY output as the intake hands it on.
  void output(std::string_view bytes) {
    ring_write(io.ring, bytes);
    spill_after_output(io.spill, io.ring, io.spilled, bytes);
    stream += bytes;
  }
  std::string read_all_from(uint64_t offset) {
    std::string out;
    for (;;) {
      auto got = session_io_output_at(io, offset, 32768);
      if (!got || got->empty()) break;
      offset += got->size();
      out += *got;
    }
    return out;
  }

  testing::TestDir tmp_;
  std::string dir;
  SessionIo io;
  std::string stream;
  MonotonicTime t0 = MonotonicTime{} + 100s;
  SpillSettings settings{300ms, 1000, 100000};
};

TEST_F(SpillUpkeepTest, IdleTimeDecides) {
  EXPECT_FALSE(spill_idle_due(io, t0, 300ms));  // watched: never
  io.unattached_since = t0;
  EXPECT_FALSE(spill_idle_due(io, t0 + 299ms, 300ms));
  EXPECT_TRUE(spill_idle_due(io, t0 + 300ms, 300ms));
  EXPECT_FALSE(spill_idle_due(io, t0 - 10s, 300ms));  // the clock went back
  EXPECT_TRUE(spill_idle_due(io, t0 - 10s, 0ns));

  DaemonConfig config;
  config.spill_after = ConfigDuration::from_millis(300);
  config.spill_keep_lines = 5;
  const SpillSettings s = spill_settings(config);
  EXPECT_EQ(s.after, 300ms);
  EXPECT_EQ(s.keep_lines, 5u);
}

TEST_F(SpillUpkeepTest, SpillsOnceAsksTheWorkerAndRestoresEveryByte) {
  // Several MiB of numbered lines: more than the awake ring holds.
  std::string chunk;
  settings.max_lines = 1000000;
  for (int i = 0; i < 200000; ++i) chunk += "line " + std::to_string(i) + " of the known stream\n";
  output(chunk.substr(0, 3 << 20));
  io.unattached_since = t0;
  EXPECT_FALSE(session_spill_upkeep(io, dir, settings, t0 + 100ms));
  EXPECT_FALSE(io.spilled);
  ASSERT_TRUE(session_spill_upkeep(io, dir, settings, t0 + 300ms));
  EXPECT_TRUE(io.spilled);
  EXPECT_EQ(io.ring.capacity(), ring_spilled_capacity);
  EXPECT_EQ(io.spill_line_budget, 1000000u);
  {
    std::lock_guard<std::mutex> lock(io.vt->mu);
    ASSERT_EQ(io.vt->queue.size(), 1u);
    const VtRequest& r = io.vt->queue.front();
    EXPECT_EQ(r.kind, VtRequest::Kind::SpillStart);
    EXPECT_EQ(r.spill_dir, dir);
    EXPECT_EQ(r.keep_lines, 1000u);
    EXPECT_EQ(r.max_lines, 1000000u);
  }
  ASSERT_TRUE(io.spill);
  EXPECT_TRUE(io.spill->tail.empty());  // flushed at once

  // Output while spilled goes to the spill; the next turn flushes it.
  output(chunk.substr(3 << 20));
  EXPECT_FALSE(session_spill_upkeep(io, dir, settings, t0 + 1s));
  EXPECT_TRUE(io.spill->tail.empty());
  {
    std::lock_guard<std::mutex> lock(io.vt->mu);
    EXPECT_EQ(io.vt->queue.size(), 1u);  // no second SpillStart
  }

  // The wake: the ring grows back and every offset from 0 reads back exactly.
  spill_wake(io.ring, io.spill);
  io.spilled = false;
  EXPECT_EQ(io.ring.capacity(), ring_awake_capacity);
  ASSERT_GT(stream.size(), 4u << 20);
  EXPECT_TRUE(session_io_can_resume(io, 0));
  const std::string back = read_all_from(0);
  ASSERT_EQ(back.size(), stream.size());
  EXPECT_TRUE(back == stream);
  EXPECT_EQ(read_all_from(1234567), stream.substr(1234567));
}

TEST_F(SpillUpkeepTest, UnusableDirectoryIsRetriedAndChangesNothing) {
  output("hello\n");
  io.unattached_since = t0;
  EXPECT_FALSE(session_spill_upkeep(io, dir + "/missing", settings, t0 + 1s));
  EXPECT_FALSE(io.spilled);
  EXPECT_FALSE(io.spill);
  EXPECT_EQ(io.ring.capacity(), ring_awake_capacity);
  EXPECT_TRUE(session_spill_upkeep(io, dir, settings, t0 + 2s));
}

}  // namespace
}  // namespace vorn::daemon
