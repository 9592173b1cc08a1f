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
