// Spill store: round trips of several MiB, read edges, trimming by lines and
// by size, compaction, damaged chunks, and the poll loop's output-spill steps.
#include "../sys/test_dir.hpp"
#include "vorn/daemon/session/spill.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace vorn::daemon {
namespace {

namespace fs = std::filesystem;

class SpillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }

  Spill make(uint64_t start = 0) {
    auto s = spill_create(dir_, start);
    EXPECT_TRUE(s) << s.error_text();
    return std::move(*s);
  }

  testing::TestDir tmp_;
  std::string dir_;
};

// Shell-like output: text lines, colour codes and stretches of noise.
std::string output_stream(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    switch (rng() % 3) {
      case 0: s += "\x1b[32mtotal " + std::to_string(rng()) + "\x1b[0m -rw-r--r-- file\r\n"; break;
      case 1:
        for (int i = 0; i < 200; ++i) s.push_back(static_cast<char>(rng()));
        break;
      default: s += std::string(rng() % 300, 'x') + "\n";
    }
  }
  s.resize(n);
  return s;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Reads [from, to) the way the output pump does: pieces of at most 32 KiB.
std::string read_range(Spill& spill, uint64_t from, uint64_t to) {
  std::string out;
  while (from < to) {
    auto r = spill_read_at(spill, from, 32768);
    EXPECT_TRUE(r) << r.error_text();
    if (!r || !r->has_value() || (*r)->empty()) break;
    out += **r;
    from += (*r)->size();
  }
  return out;
}

TEST_F(SpillTest, RoundTripOfSeveralMiB) {
  const std::string stream = output_stream(6 << 20, 1);
  std::optional<Spill> spill = make();
  OutputRing ring(ring_spilled_capacity);
  std::mt19937 rng(2);
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min<size_t>(1 + rng() % 65536, stream.size() - at);
    const std::string_view chunk = std::string_view(stream).substr(at, n);
    ring_write(ring, chunk);
    spill_after_output(spill, ring, true, chunk);
    at += n;
  }
  spill_flush_and_trim(spill, 100000000);
  ASSERT_TRUE(spill.has_value());
  EXPECT_TRUE(spill->tail.empty());
  EXPECT_GT(spill->index.size(), 50u);
  EXPECT_EQ(spill->tail_start, stream.size());
  // Contiguous chunks; lines counted.
  uint64_t expect_offset = 0, lines = 0;
  for (const auto& e : spill->index) {
    EXPECT_EQ(e.stream_offset, expect_offset);
    expect_offset += e.raw_len;
    lines += e.lines;
  }
  EXPECT_EQ(lines, static_cast<uint64_t>(std::count(stream.begin(), stream.end(), '\n')));
  const std::string back = read_range(*spill, 0, stream.size());
  ASSERT_EQ(back.size(), stream.size());
  EXPECT_TRUE(back == stream);
  // Random reads from the middle, also across chunk boundaries.
  for (int i = 0; i < 200; ++i) {
    const uint64_t x = rng() % stream.size();
    auto r = spill_read_at(*spill, x, 1 + rng() % 40000);
    ASSERT_TRUE(r && r->has_value());
    ASSERT_FALSE((*r)->empty());
    ASSERT_EQ(**r, stream.substr(x, (*r)->size()));
  }
}

TEST_F(SpillTest, ReadEdges) {
  Spill spill = make(1000);
  spill.tail = std::string(100, 'a');
  ASSERT_TRUE(spill_cut_chunk(spill));  // chunk [1000, 1100)
  spill.tail = std::string(100, 'b');
  ASSERT_TRUE(spill_cut_chunk(spill));  // chunk [1100, 1200)
  spill.tail = "tail";                  // tail [1200, 1204)

  struct Case {
    uint64_t offset, max;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {999, 10, std::nullopt},             // before the oldest chunk
      {1205, 10, std::nullopt},            // past the tail
      {1204, 10, std::string()},           // the end of the tail
      {1090, 32768, std::string(10, 'a')}, // stops at the chunk's end
      {1100, 3, std::string(3, 'b')},
      {1190, 32768, std::string(10, 'b')},
      {1200, 32768, std::string("tail")},
      {1202, 1, std::string("i")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto r = spill_read_at(spill, c.offset, c.max);
    ASSERT_TRUE(r) << r.error_text();
    EXPECT_EQ(*r, c.want);
  }
  // An empty spill holds only its start.
  Spill empty = make(50);
  EXPECT_EQ(spill_read_at(empty, 50, 10).value(), std::optional<std::string>(""));
  EXPECT_EQ(spill_read_at(empty, 49, 10).value(), std::nullopt);
}

TEST_F(SpillTest, TrimByLines) {
  struct Case {
    std::vector<uint32_t> chunk_lines;
    uint64_t budget;
    size_t left_output, left_history;
  };
  const std::vector<Case> cases = {
      {{60000, 50000, 10}, 100000, 2, 2},  // only the oldest goes
      {{200000}, 100000, 1, 0},            // the newest output chunk stays alone
      {{10, 10, 10}, 30, 3, 3},            // exactly the budget: nothing goes
      {{10, 10, 10}, 0, 1, 0},
  };
  for (const auto& c : cases) {
    Spill out = make();
    for (uint32_t lines : c.chunk_lines) ASSERT_TRUE(spill_append_chunk(out, "x", lines, out.file_end));
    Spill hist = make();
    for (uint32_t lines : c.chunk_lines) ASSERT_TRUE(spill_append_chunk(hist, "x", lines, 0));
    const uint64_t stored_first = out.index.front().stored_len;
    spill_trim_output(out, c.budget, spill_max_bytes);
    spill_trim(hist, c.budget, spill_max_bytes);
    EXPECT_EQ(out.index.size(), c.left_output);
    EXPECT_EQ(hist.index.size(), c.left_history);
    if (c.left_output < c.chunk_lines.size()) {
      EXPECT_GE(out.dead_bytes, stored_first);
    }
  }
}

TEST_F(SpillTest, OutputWithoutLineFeedsIsTrimmedBySize) {
  // A progress bar redrawing with CR only: no LF, so no line would ever count.
  std::string bar;
  for (int i = 0; bar.size() < (4 << 20); ++i) bar += "\r[" + std::string(i % 70, '#') + "] " + std::to_string(i) + "%";
  const uint64_t line_budget = 1000;  // 1,000 KiB of raw output
  std::optional<Spill> spill = make();
  OutputRing ring(ring_spilled_capacity);
  for (size_t at = 0; at < bar.size(); at += 65536) {
    const std::string_view chunk = std::string_view(bar).substr(at, 65536);
    ring_write(ring, chunk);
    spill_after_output(spill, ring, true, chunk);
    spill_flush_and_trim(spill, line_budget);
    ASSERT_TRUE(spill.has_value());
  }
  uint64_t raw = 0;
  for (const auto& e : spill->index) raw += e.raw_len;
  EXPECT_LE(raw, spill_byte_budget(line_budget));
  EXPECT_GT(raw, spill_byte_budget(line_budget) - 65536);
  // What is kept is the newest output, up to the end.
  const uint64_t oldest = spill->index.front().stream_offset;
  EXPECT_EQ(read_range(*spill, oldest, bar.size()), bar.substr(oldest));
  EXPECT_EQ(spill_byte_budget(0), 0u);
  EXPECT_EQ(spill_byte_budget(100000), 100000u * 1024);
  EXPECT_EQ(spill_byte_budget(~0ull), spill_max_bytes);
}

TEST_F(SpillTest, CompactionThresholds) {
  struct Case {
    uint64_t dead, file_end;
    bool due;
  };
  const std::vector<Case> cases = {
      {1048575, 1048575, false}, {1048576, 2097152, true},  // 1 MiB dead, 1 MiB live
      {2 << 20, 5 << 20, false}, // 2 MiB dead, 3 MiB live
      {3 << 20, 5 << 20, true},  {0, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(spill_compact_due(c.dead, c.file_end), c.due) << c.dead << "/" << c.file_end;
}

TEST_F(SpillTest, CompactionKeepsChunksIntact) {
  Spill spill = make();
  std::vector<std::string> raws;
  for (int i = 0; i < 8; ++i) {
    raws.push_back(random_bytes(300000, 10 + i));  // incompressible: stored ~ raw
    ASSERT_TRUE(spill_append_chunk(spill, raws.back(), 1, spill.file_end));
  }
  spill_trim(spill, 3, spill_max_bytes);  // five chunks, about 1.5 MB, become dead
  ASSERT_EQ(spill.index.size(), 3u);
  ASSERT_TRUE(spill_compact_due(spill.dead_bytes, spill.file_end));
  ASSERT_TRUE(spill_compact(spill));
  EXPECT_EQ(spill.dead_bytes, 0u);
  uint64_t stored = 0;
  for (const auto& e : spill.index) stored += e.stored_len;
  EXPECT_EQ(spill.file_end, stored);
  EXPECT_EQ(static_cast<uint64_t>(lseek(spill.file.get(), 0, SEEK_END)), stored);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(spill_read_chunk(spill.file.get(), spill.index[i]).value() == raws[5 + i]);
  // Not due: nothing happens, the file stays.
  const int fd = spill.file.get();
  ASSERT_TRUE(spill_compact(spill));
  EXPECT_EQ(spill.file.get(), fd);
}

TEST_F(SpillTest, DamagedChunksAreErrorsNeverData) {
  Spill spill = make();
  const std::string raw = output_stream(100000, 3);
  ASSERT_TRUE(spill_append_chunk(spill, raw, 0, 0));
  ASSERT_TRUE(spill_append_chunk(spill, "second", 0, raw.size()));
  spill.tail_start = raw.size() + 6;
  const SpillIndexEntry good = spill.index[0];
  ASSERT_TRUE(spill_read_chunk(spill.file.get(), good).value() == raw);

  struct Case {
    const char* name;
    SpillIndexEntry entry;
  };
  auto with = [&](auto change) {
    SpillIndexEntry e = good;
    change(e);
    return e;
  };
  const std::vector<Case> cases = {
      {"raw length too big", with([](SpillIndexEntry& e) { e.raw_len += 1; })},
      {"raw length too small", with([](SpillIndexEntry& e) { e.raw_len -= 1; })},
      {"stream cut short", with([](SpillIndexEntry& e) { e.stored_len /= 2; })},
      {"bytes after the stream", with([](SpillIndexEntry& e) { e.stored_len += 3; })},
      {"past the end of the file", with([&](SpillIndexEntry& e) { e.file_offset = spill.file_end - 2; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = spill_read_chunk(spill.file.get(), c.entry);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error_text().rfind("spill", 0) == 0) << r.error_text();
  }
  EXPECT_EQ(spill_read_chunk(spill.file.get(), with([](SpillIndexEntry& e) { e.raw_len -= 1; })).error_text(),
            "spill chunk: it inflates to more bytes than its length says");
  EXPECT_EQ(spill_read_chunk(spill.file.get(), with([](SpillIndexEntry& e) { e.raw_len += 1; })).error_text(),
            "spill chunk: it inflates to fewer bytes than its length says");

  // Overwrite the first chunk's start with an invalid block type.
  ASSERT_EQ(pwrite(spill.file.get(), "\xff\xff\xff\xff", 4, 0), 4);
  auto bad = spill_read_chunk(spill.file.get(), good);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error_text(), "spill chunk: invalid or truncated deflate data");

  // Through spill_read_at: an error, and the cache keeps its earlier chunk.
  auto second = spill_read_at(spill, raw.size(), 100);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(**second, "second");
  auto r = spill_read_at(spill, 10, 100);
  ASSERT_FALSE(r);
  ASSERT_TRUE(spill.cached_chunk.has_value());
  EXPECT_EQ(spill.cached_chunk->first, raw.size());

  // A file truncated under the index.
  ASSERT_EQ(ftruncate(spill.file.get(), 10), 0);
  spill.cached_chunk.reset();
  EXPECT_FALSE(spill_read_at(spill, raw.size(), 100));
}

TEST_F(SpillTest, HistorySpillMayLoseEveryChunk) {
  auto hist = spill_file_create(dir_);
  ASSERT_TRUE(hist) << hist.error_text();
  const std::string rows = output_stream(200000, 9);
  ASSERT_TRUE(spill_append_chunk(*hist, rows, 4000, 0));
  ASSERT_TRUE(spill_append_chunk(*hist, "row\r\n", 1, 0));
  EXPECT_TRUE(spill_read_chunk(hist->file.get(), hist->index[0]).value() == rows);
  spill_trim(*hist, 3000, spill_byte_budget(3000));  // the big chunk alone exceeds the budget
  ASSERT_EQ(hist->index.size(), 1u);
  EXPECT_EQ(spill_read_chunk(hist->file.get(), hist->index[0]).value(), "row\r\n");
  spill_trim(*hist, 0, spill_byte_budget(0));
  EXPECT_TRUE(hist->index.empty());
  EXPECT_EQ(hist->dead_bytes, hist->file_end);
}

TEST_F(SpillTest, NamedFallbackLeavesNoEntry) {
  auto fd = spill_open_named_file(dir_);
  ASSERT_TRUE(fd) << fd.error_text();
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_TRUE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(pwrite(fd->get(), "abc", 3, 0), 3);
  auto anon = spill_open_file(dir_);
  ASSERT_TRUE(anon);
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_FALSE(spill_open_file(dir_ + "/missing"));
}

// Every offset from `from` to the ring's total, read as the pump does: from
// the ring when it holds the offset, else from the spill.
std::string read_session(OutputRing& ring, std::optional<Spill>& spill, uint64_t from) {
  std::string out;
  uint64_t x = from;
  while (x < ring.total()) {
    if (x >= ring.oldest()) {
      std::string_view s = ring_slice_at(ring, x, 32768);
      out += s;
      x += s.size();
      continue;
    }
    if (!spill) break;
    auto r = spill_read_at(*spill, x, 32768);
    if (!r || !r->has_value() || (*r)->empty()) break;
    out += **r;
    x += (*r)->size();
  }
  return out;
}

TEST_F(SpillTest, IdleSpillWakeAndStaleSpill) {
  std::string stream = output_stream(1000000, 4);
  OutputRing ring;
  ring_write(ring, stream);
  std::optional<Spill> spill;

  ASSERT_TRUE(spill_idle(ring, spill, dir_, 100000));
  ASSERT_TRUE(spill.has_value());
  EXPECT_EQ(ring.capacity(), ring_spilled_capacity);
  EXPECT_EQ(ring.oldest(), stream.size() - ring_spilled_capacity);
  EXPECT_TRUE(read_session(ring, spill, 0) == stream);

  // Output while spilled goes to the tail and into chunks.
  const std::string more = output_stream(700000, 5);
  for (size_t at = 0; at < more.size(); at += 50000) {
    const std::string_view chunk = std::string_view(more).substr(at, 50000);
    ring_write(ring, chunk);
    spill_after_output(spill, ring, true, chunk);
  }
  stream += more;
  spill_flush_and_trim(spill, 100000);
  EXPECT_TRUE(read_session(ring, spill, 0) == stream);

  spill_wake(ring, spill);
  EXPECT_EQ(ring.capacity(), ring_awake_capacity);
  EXPECT_TRUE(read_session(ring, spill, 0) == stream);

  // Awake, the ring grows back; the spill goes once the ring has moved past it.
  const std::string flood = output_stream(ring_awake_capacity, 6);
  ring_write(ring, flood);
  spill_after_output(spill, ring, false, flood);
  stream += flood;
  EXPECT_TRUE(spill.has_value());  // the ring still joins the spill's end
  ring_write(ring, "x");
  spill_after_output(spill, ring, false, "x");
  stream += "x";
  EXPECT_FALSE(spill.has_value());
  EXPECT_EQ(read_session(ring, spill, ring.oldest()), stream.substr(ring.oldest()));
}

TEST_F(SpillTest, SecondIdleSpillStartsAtTheRing) {
  OutputRing ring;
  std::optional<Spill> spill;
  ring_write(ring, output_stream(500000, 7));
  ASSERT_TRUE(spill_idle(ring, spill, dir_, 100000));
  spill_wake(ring, spill);
  ring_write(ring, output_stream(100000, 8));
  const uint64_t oldest = ring.oldest();
  ASSERT_TRUE(spill_idle(ring, spill, dir_, 100000));
  EXPECT_EQ(spill->index.front().stream_offset, oldest);
  EXPECT_EQ(spill_read_at(*spill, oldest - 1, 10).value(), std::nullopt);
}

TEST_F(SpillTest, FailuresDropTheSpillOnly) {
  // Idle spill without a usable directory: nothing changes.
  OutputRing ring;
  ring_write(ring, "hello");
  std::optional<Spill> spill;
  EXPECT_FALSE(spill_idle(ring, spill, dir_ + "/missing", 100));
  EXPECT_FALSE(spill.has_value());
  EXPECT_EQ(ring.capacity(), ring_awake_capacity);

  // A write error during a cut (here: a read-only descriptor) drops the spill;
  // the ring keeps flowing.
  ASSERT_TRUE(spill_idle(ring, spill, dir_, 100));
  spill->file = UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const std::string chunk(70000, 'z');
  ring_write(ring, chunk);
  spill_after_output(spill, ring, true, chunk);
  EXPECT_FALSE(spill.has_value());
  EXPECT_EQ(ring_read_from(ring, ring.total() - 3).value(), "zzz");

  // A failed cut keeps the tail: no bytes are lost from the spill.
  Spill s = make(0);
  s.file = UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  s.tail = "abc";
  EXPECT_FALSE(spill_cut_chunk(s));
  EXPECT_EQ(s.tail, "abc");
  EXPECT_EQ(s.tail_start, 0u);
  EXPECT_TRUE(s.index.empty());
  EXPECT_EQ(s.file_end, 0u);

  // spill_flush_and_trim drops a spill whose cut fails.
  std::optional<Spill> broken = std::move(s);
  spill_flush_and_trim(broken, 100);
  EXPECT_FALSE(broken.has_value());
  EXPECT_EQ(spill_live_bytes(broken), 0u);
}

}  // namespace
}  // namespace vorn::daemon
