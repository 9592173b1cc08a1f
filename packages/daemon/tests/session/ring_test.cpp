// Output ring: offsets, wraparound, reads outside the held range, and the
// shrink and grow that spilling does.
#include "vorn/daemon/session/ring.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vorn::daemon {
namespace {

std::string pattern(size_t n, uint64_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (from + i) % 26);
  return s;
}

// Checks every offset against the whole stream written so far.
void expect_matches(const OutputRing& ring, const std::string& stream) {
  ASSERT_EQ(ring.total(), stream.size());
  const uint64_t oldest = ring.oldest();
  EXPECT_EQ(oldest, stream.size() - std::min<uint64_t>(stream.size(), ring.capacity()));
  if (oldest > 0) {
    EXPECT_FALSE(ring_read_from(ring, oldest - 1).has_value());
  }
  EXPECT_FALSE(ring_read_from(ring, ring.total() + 1).has_value());
  for (uint64_t x = oldest; x <= ring.total(); ++x) {
    auto got = ring_read_from(ring, x);
    ASSERT_TRUE(got.has_value()) << "offset " << x;
    ASSERT_EQ(*got, stream.substr(x)) << "offset " << x;
  }
}

TEST(OutputRing, WritesOfEverySizeAgainstAModel) {
  struct Case {
    uint64_t capacity;
    std::vector<size_t> writes;
  };
  const std::vector<Case> cases = {
      {8, {3, 3, 3, 3}},           // wraps inside a write
      {8, {8}},                    // exactly the capacity
      {8, {20}},                   // longer than the capacity
      {8, {5, 0, 11, 1, 7, 8, 9}}, // mixed, with an empty write
      {1, {1, 2, 3}},              // the smallest ring
      {16, {16, 1, 15, 17}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    OutputRing ring(c.capacity);
    std::string stream;
    for (size_t n : c.writes) {
      std::string chunk = pattern(n, stream.size());
      ring_write(ring, chunk);
      stream += chunk;
      expect_matches(ring, stream);
    }
  }
}

TEST(OutputRing, RandomWritesAndCapacityChanges) {
  std::mt19937 rng(7);
  OutputRing ring(64);
  std::string stream;
  for (int step = 0; step < 400; ++step) {
    if (step % 37 == 36) {
      const uint64_t cap = 1 + rng() % 100;
      const uint64_t held_before = ring.held();
      ring_set_capacity(ring, cap);
      EXPECT_EQ(ring.held(), std::min(held_before, cap));
    } else {
      std::string chunk = pattern(rng() % 90, stream.size());
      ring_write(ring, chunk);
      stream += chunk;
    }
    ASSERT_EQ(ring.total(), stream.size());
    for (uint64_t x = ring.oldest(); x <= ring.total(); ++x)
      ASSERT_EQ(ring_read_from(ring, x).value(), stream.substr(x));
  }
}

TEST(OutputRing, ExactCapacityWriteReplacesEverything) {
  OutputRing ring(10);
  ring_write(ring, "0123");
  ring_write(ring, "abcdefghij");
  EXPECT_EQ(ring.total(), 14u);
  EXPECT_EQ(ring.oldest(), 4u);
  EXPECT_EQ(ring_read_from(ring, 4).value(), "abcdefghij");
}

TEST(OutputRing, ReadAtTotalIsEmptyNotNothing) {
  OutputRing ring(10);
  auto empty = ring_read_from(ring, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(ring_read_from(ring, 1).has_value());
  ring_write(ring, "abc");
  EXPECT_EQ(ring_read_from(ring, 3).value(), "");
  EXPECT_FALSE(ring_read_from(ring, 4).has_value());
}

TEST(OutputRing, SliceStopsAtPhysicalEndAndMax) {
  OutputRing ring(8);
  ring_write(ring, "abcdefgh");  // offsets 0..7 at indexes 0..7
  ring_write(ring, "ijk");       // offsets 8..10 at indexes 0..2
  EXPECT_EQ(ring.oldest(), 3u);
  EXPECT_EQ(ring_slice_at(ring, 3, 100), "defgh");  // ends at the buffer's end
  EXPECT_EQ(ring_slice_at(ring, 8, 100), "ijk");    // ends at total
  EXPECT_EQ(ring_slice_at(ring, 4, 2), "ef");       // ends at max
  // Offsets the ring does not hold give nothing rather than garbage.
  EXPECT_EQ(ring_slice_at(ring, 2, 100), "");
  EXPECT_EQ(ring_slice_at(ring, 11, 100), "");
  EXPECT_EQ(ring_slice_at(ring, 5, 0), "");
}

TEST(OutputRing, ShrinkForSpillAndGrowBack) {
  OutputRing ring;
  EXPECT_EQ(ring.capacity(), ring_awake_capacity);
  std::string stream = pattern(1000000);
  ring_write(ring, stream);

  ring_set_capacity(ring, ring_spilled_capacity);
  EXPECT_EQ(ring.total(), 1000000u);
  EXPECT_EQ(ring.oldest(), 1000000u - ring_spilled_capacity);
  EXPECT_EQ(ring_read_from(ring, ring.oldest()).value(), stream.substr(ring.oldest()));
  // The awake buffer goes: a spilled ring reserves no more than it may hold.
  EXPECT_LE(ring.reserved(), 2 * ring_spilled_capacity);

  ring_set_capacity(ring, ring_awake_capacity);
  EXPECT_EQ(ring.oldest(), 1000000u - ring_spilled_capacity);
  EXPECT_EQ(ring.held(), ring_spilled_capacity);

  // Later writes append until 4 MiB are held, then wrap.
  std::string more = pattern(ring_awake_capacity, stream.size());
  ring_write(ring, more);
  stream += more;
  EXPECT_EQ(ring.held(), ring_awake_capacity);
  EXPECT_EQ(ring.oldest(), stream.size() - ring_awake_capacity);
  EXPECT_EQ(ring_read_from(ring, ring.oldest()).value(), stream.substr(ring.oldest()));
}

TEST(OutputRing, ShrinkBelowCapacityKeepsAllBytes) {
  OutputRing ring(100);
  ring_write(ring, "hello");
  ring_set_capacity(ring, 10);
  EXPECT_EQ(ring.oldest(), 0u);
  EXPECT_EQ(ring_read_from(ring, 0).value(), "hello");
  EXPECT_EQ(ring.base(), 0u);
}

TEST(OutputRing, ZeroCapacityIsTakenAsOne) {
  OutputRing ring(0);
  EXPECT_EQ(ring.capacity(), 1u);
  ring_write(ring, "xyz");
  EXPECT_EQ(ring_read_from(ring, 2).value(), "z");
  ring_set_capacity(ring, 0);
  EXPECT_EQ(ring.capacity(), 1u);
}

}  // namespace
}  // namespace vorn::daemon

namespace vorn::daemon {
namespace {

// Packing changes where the bytes live, never which bytes a read gets: random
// writes, packs, slices and capacity changes on a ring of small pieces (the
// last one shorter), checked against the whole stream.
TEST(OutputRingPacking, ReadsAreUnchangedThroughPacksAgainstAModel) {
  std::mt19937 rng(11);
  OutputRing ring(1000, 64);
  std::string stream;
  for (int step = 0; step < 600; ++step) {
    const unsigned what = rng() % 10;
    if (what < 5) {
      std::string chunk = pattern(rng() % (what == 0 ? 1500 : 150), stream.size());
      ring_write(ring, chunk);
      stream += chunk;
    } else if (what < 8) {
      ring_pack(ring, 1 + rng() % 20);
    } else if (what == 8 && ring.held() > 0) {
      const uint64_t x = ring.oldest() + rng() % ring.held();
      const uint64_t max = 1 + rng() % 300;
      const std::string_view slice = ring_slice_at(ring, x, max);
      ASSERT_FALSE(slice.empty());
      ASSERT_EQ(slice, std::string_view(stream).substr(x, slice.size())) << "offset " << x;
      // Whole unless the buffer's physical end, total() or the maximum cut it.
      const uint64_t index = (x - ring.base()) % ring.capacity();
      EXPECT_EQ(slice.size(), std::min({ring.capacity() - index, max, ring.total() - x}));
    } else if (step % 50 == 49) {
      ring_set_capacity(ring, ring.capacity() == 1000 ? 200 : 1000);
    }
    ASSERT_EQ(ring.total(), stream.size());
    for (uint64_t x = ring.oldest(); x <= ring.total(); x += 1 + rng() % 40)
      ASSERT_EQ(ring_read_from(ring, x).value(), stream.substr(x)) << "step " << step << " offset " << x;
  }
}

TEST(OutputRingPacking, AQuietFullRingShrinksAndStaysPackedWhenRead) {
  OutputRing ring;
  // Terminal-like text compresses well; the ring is full and has wrapped.
  std::string line = "\x1b[1;38;5;33mbuild\x1b[0m step 0042: compiling src/session/ring.cpp\r\n";
  std::string stream;
  while (stream.size() < ring_awake_capacity + 100000) stream += line;
  ring_write(ring, stream);
  ASSERT_TRUE(ring_packable(ring));
  const uint64_t before = ring.reserved();

  EXPECT_EQ(ring_pack(ring, 10), 10u);
  while (ring_pack(ring, 10) > 0) {
  }
  EXPECT_FALSE(ring_packable(ring));
  const uint64_t packed = ring.reserved();
  EXPECT_LT(packed, before / 4);
  // The piece the next write lands in stays plain.
  EXPECT_GE(packed, ring_piece_size);

  // A reader of the whole ring inflates into its own bytes.
  ASSERT_EQ(ring_read_from(ring, ring.oldest()).value(), stream.substr(stream.size() - ring_awake_capacity));
  EXPECT_LT(ring.reserved(), packed + 2 * ring_piece_size);

  // Writing on wraps into the oldest piece: it comes back plain, with the
  // bytes the write does not cover.
  ring_write(ring, "$ ");
  stream += "$ ";
  EXPECT_EQ(ring_read_from(ring, ring.oldest()).value(), stream.substr(stream.size() - ring_awake_capacity));
  EXPECT_EQ(ring_slice_at(ring, ring.total() - 4, 100), "\r\n$ ");
}

TEST(OutputRingPacking, NothingToPackInAnEmptyOrOnePieceRing) {
  OutputRing empty;
  EXPECT_FALSE(ring_packable(empty));
  EXPECT_EQ(ring_pack(empty, 5), 0u);
  OutputRing small(100, 64);  // the writer's piece is the only plain one
  ring_write(small, pattern(60));
  EXPECT_FALSE(ring_packable(small));
  ring_write(small, pattern(10, 60));  // now in the second piece
  EXPECT_TRUE(ring_packable(small));
  EXPECT_EQ(ring_pack(small, 5), 1u);
  EXPECT_EQ(ring_read_from(small, 0).value(), pattern(70));
}

}  // namespace
}  // namespace vorn::daemon
