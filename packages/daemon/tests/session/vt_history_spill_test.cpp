// The VT worker's history spill: batches of rows leave the grid for chunks,
// no row is lost between the spill steps, the limits, the discard after a
// stop, and the spilled part of a snapshot.
#include "../sys/test_dir.hpp"
#include "vorn/daemon/session/vt_history_spill.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "vorn/base/clock.hpp"
#include "vorn/daemon/session/snapshot.hpp"
#include "vorn/quillon/processor.hpp"
#include "vorn/celerix_vt/term/ansi.hpp"

namespace vorn::daemon {
namespace {

// A snapshot with the spilled part written in front, as the worker sends it.
std::string with_spilled_part(const HistorySpill& hs, const std::string& snapshot, uint16_t screen_lines) {
  std::string out;
  for (const auto& part : history_spill_part(hs, snapshot.size(), screen_lines)) out += part;
  return out + snapshot;
}

class HistorySpillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir = tmp_.path();
  }

  void make_term(uint64_t scrollback) {
    scrollback_lines = scrollback;
    term.emplace(40, 10, scrollback);
  }
  void advance(std::string_view bytes) {
    celerix_vt::TermPerformer perf{*term};
    processor.advance(perf, bytes, system_clock().monotonic());
  }
  // Feeds through the spill, as the worker's Output handling does.
  void feed(std::string_view bytes) {
    history_spill_feed(hs, *term, scrollback_lines, bytes, [&](std::string_view s) { advance(s); });
    history_spill_after_output(hs, *term, scrollback_lines);
  }
  // Lines "row N", numbered from `first`.
  static std::string rows(int first, int count) {
    std::string out;
    for (int i = first; i < first + count; ++i) out += "row " + std::to_string(i) + "\r\n";
    return out;
  }
  uint64_t history() const { return term->primary_grid().history(); }
  std::string spilled_text() const {
    std::string out;
    for (const auto& e : hs.spill->index) {
      auto raw = spill_read_chunk(hs.spill->file.get(), e);
      EXPECT_TRUE(raw.ok());
      if (raw.ok()) out += *raw;
    }
    return out;
  }

  testing::TestDir tmp_;
  std::string dir;
  uint64_t scrollback_lines = 0;
  std::optional<celerix_vt::Term> term;
  quillon::Processor processor;
  HistorySpill hs;
};

TEST_F(HistorySpillTest, StartMovesTheExcessAndBatchesFollow) {
  make_term(10000);
  advance(rows(0, 5010));  // 5,000 rows scroll into the history
  ASSERT_EQ(history(), 5001u);
  history_spill_start(hs, *term, scrollback_lines, dir, 1000, 100000);
  ASSERT_TRUE(hs.spill);
  ASSERT_EQ(hs.spill->index.size(), 1u);
  EXPECT_EQ(hs.spill->index[0].lines, 4001u);
  EXPECT_EQ(hs.spill->index[0].stream_offset, 0u);
  EXPECT_EQ(history(), 1000u);
  const std::string text = spilled_text();
  EXPECT_EQ(text.find("row 0\r\nrow 1\r\n"), 0u);
  EXPECT_NE(text.find("row 4000\r\n"), std::string::npos);
  EXPECT_EQ(text.find("row 4001\r\n"), std::string::npos);

  // Nothing more moves until the history is 256 rows past the kept ones.
  feed(rows(5010, 255));
  EXPECT_EQ(hs.spill->index.size(), 1u);
  EXPECT_EQ(history(), 1255u);
  feed(rows(5265, 1));
  ASSERT_EQ(hs.spill->index.size(), 2u);
  EXPECT_EQ(hs.spill->index[1].lines, 256u);
  EXPECT_EQ(history(), 1000u);
  EXPECT_EQ(history_spill_rows_held(hs), 4257u);
  EXPECT_EQ(history_spill_live_bytes(hs), hs.spill->file_end);
}

TEST_F(HistorySpillTest, NoRowIsLostToTheHistoryLimit) {
  // A small scrollback and one large feed: the slicing must spill rows
  // before the grid would drop them, whether they end in LF or wrap.
  make_term(300);
  history_spill_start(hs, *term, scrollback_lines, dir, 50, 1000000);
  std::string stream;
  for (int i = 0; i < 3000; ++i) {
    if (i % 7 == 0) {
      // 100 characters without a line feed: three screen rows of 40 columns
      // (the last one ends with the CR LF).
      stream += std::string(95, 'w') + std::to_string(i % 10) + "abcd\r\n";
    } else {
      stream += "row " + std::to_string(i) + "\r\n";
    }
  }
  feed(stream);
  ASSERT_TRUE(hs.spill);
  const std::string text = spilled_text();
  // Every row that left the in-memory history is in the spill, in order.
  size_t at = 0;
  int last_found = -1;
  for (int i = 0; i < 3000; ++i) {
    if (i % 7 == 0) continue;
    const std::string needle = "row " + std::to_string(i) + "\r\n";
    const size_t found = text.find(needle, at);
    if (found == std::string::npos) break;
    at = found + needle.size();
    last_found = i;
  }
  ASSERT_GT(last_found, 2000);
  // The rows after the last spilled one are all still in memory: spilled
  // rows plus the history plus the screen cover the stream with nothing missing.
  const uint64_t total_rows = 3000 + (3000 / 7 + 1) * 2;
  EXPECT_EQ(history_spill_rows_held(hs) + history() + 10, total_rows + 1);
}

TEST_F(HistorySpillTest, AlternateScreenHoldsRowsBack) {
  make_term(10000);
  advance(rows(0, 2010));
  advance("\x1b[?1049h");
  history_spill_start(hs, *term, scrollback_lines, dir, 1000, 100000);
  ASSERT_TRUE(hs.spill);
  EXPECT_TRUE(hs.spill->index.empty());
  feed(rows(0, 400));  // scrolls the alternate screen only
  EXPECT_TRUE(hs.spill->index.empty());
  feed("\x1b[?1049l");  // the next spill step moves them
  ASSERT_EQ(hs.spill->index.size(), 1u);
  EXPECT_EQ(history(), 1000u);
}

TEST_F(HistorySpillTest, MaxRowsDropOldestChunksEvenAll) {
  make_term(10000);
  advance(rows(0, 3010));
  history_spill_start(hs, *term, scrollback_lines, dir, 100, 5000);
  ASSERT_EQ(hs.spill->index.size(), 1u);
  feed(rows(3010, 2400));  // one more chunk of 2,400 rows: 5,301 in all
  // The first chunk of 2,901 rows went once the total passed 5,000.
  ASSERT_EQ(hs.spill->index.size(), 1u);
  EXPECT_EQ(hs.spill->index.front().lines, 2400u);
  EXPECT_GT(hs.spill->dead_bytes, 0u);

  // One chunk larger than the maximum on its own: every chunk goes.
  HistorySpill small;
  make_term(10000);
  advance(rows(0, 3010));
  history_spill_start(small, *term, scrollback_lines, dir, 100, 1000);
  ASSERT_TRUE(small.spill);
  EXPECT_TRUE(small.spill->index.empty());
  EXPECT_EQ(history_spill_rows_held(small), 0u);
  EXPECT_EQ(history(), 100u);
}

TEST_F(HistorySpillTest, StopKeepsTheSpillUntilTheHistoryIsFull) {
  make_term(2000);
  advance(rows(0, 1510));
  history_spill_start(hs, *term, scrollback_lines, dir, 500, 100000);
  ASSERT_EQ(history_spill_rows_held(hs), 1001u);
  history_spill_stop(hs);
  feed(rows(2000, 1400));
  ASSERT_TRUE(hs.spill);  // 1,900 rows in memory
  EXPECT_EQ(history(), 1900u);
  // A new start before the history is full continues the same file.
  history_spill_start(hs, *term, scrollback_lines, dir, 500, 100000);
  EXPECT_EQ(hs.spill->index.size(), 2u);
  history_spill_stop(hs);
  feed(rows(4000, 1500));
  EXPECT_EQ(history(), 2000u);
  EXPECT_FALSE(hs.spill);
  EXPECT_EQ(history_spill_rows_held(hs), 0u);
}

TEST_F(HistorySpillTest, RequestsAndCounters) {
  make_term(10000);
  advance(rows(0, 3010));
  VtRequest start;
  start.kind = VtRequest::Kind::SpillStart;
  start.spill_dir = dir;
  start.keep_lines = 1000;
  start.max_lines = 100000;
  history_spill_request(hs, *term, scrollback_lines, start);
  EXPECT_TRUE(hs.spilling);
  VtShared shared;
  history_spill_publish(hs, shared);
  EXPECT_EQ(shared.spilled_rows.load(), 2001u);
  EXPECT_EQ(shared.history_spill_bytes.load(), hs.spill->file_end);
  VtRequest stop;
  stop.kind = VtRequest::Kind::SpillStop;
  history_spill_request(hs, *term, scrollback_lines, stop);
  EXPECT_FALSE(hs.spilling);
  EXPECT_TRUE(hs.spill);
}

TEST_F(HistorySpillTest, UnusableDirectoryLeavesTheHistoryAlone) {
  make_term(1000);
  advance(rows(0, 600));
  history_spill_start(hs, *term, scrollback_lines, dir + "/missing", 100, 1000);
  EXPECT_TRUE(hs.spilling);
  EXPECT_FALSE(hs.spill);
  feed(rows(600, 2000));
  EXPECT_EQ(history(), 1000u);
}

TEST_F(HistorySpillTest, SnapshotPutsSpilledRowsFirst) {
  make_term(10000);
  advance(rows(0, 2010));
  history_spill_start(hs, *term, scrollback_lines, dir, 100, 100000);
  const std::string base = snapshot_render(*term);
  const std::string snap = with_spilled_part(hs, base, 10);
  ASSERT_GT(snap.size(), base.size());
  EXPECT_EQ(snap.rfind(snapshot_history_prefix, 0), 0u);
  const std::string spilled = spilled_text();
  EXPECT_EQ(snap.substr(snapshot_history_prefix.size(), spilled.size()), spilled);
  // Then nine CR LF (the spilled rows end in one already) and the rest.
  const std::string between = snap.substr(snapshot_history_prefix.size() + spilled.size(), 18);
  EXPECT_EQ(between, "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n");
  EXPECT_EQ(snap.substr(snap.size() - base.size()), base);

  // A snapshot that already fills the budget leaves room for whole rows only.
  const std::string big(snapshot_history_budget - 2 * 10 - 36 - 1000, 'x');
  const std::string cut = with_spilled_part(hs, big, 10);
  const size_t added = cut.size() - big.size() - snapshot_history_prefix.size() - 18;
  EXPECT_LE(added, 1000u);
  const std::string kept = cut.substr(snapshot_history_prefix.size(), added);
  EXPECT_EQ(kept.rfind("row ", 0), 0u) << kept.substr(0, 20);
  EXPECT_EQ(kept.substr(kept.size() - 2), "\r\n");
  EXPECT_NE(spilled.find(kept), std::string::npos);

  // A damaged chunk leaves the spilled part out.
  ASSERT_EQ(pwrite(hs.spill->file.get(), "\xff\xff\xff\xff", 4, 0), 4);
  EXPECT_EQ(with_spilled_part(hs, base, 10), base);
}

}  // namespace
}  // namespace vorn::daemon
