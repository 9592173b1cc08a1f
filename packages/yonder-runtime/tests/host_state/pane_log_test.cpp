// The pane log's window, its base and reading from offsets.
#include "vorn/yonder_runtime/host_state/pane_log.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace vorn::yonder_runtime {
namespace {

TEST(PaneLog, BaseAlwaysInsideTheRange) {
  // The formula as first written, (2^40 + r) mod (2^52 − 2^40), fell below
  // 2^40 for large r; these values would have shown it.
  for (std::uint64_t r : {std::uint64_t{0}, std::uint64_t{1}, kPaneLogBaseHigh - kPaneLogBaseLow - 1,
                          kPaneLogBaseHigh - 2 * kPaneLogBaseLow, kPaneLogBaseHigh, ~std::uint64_t{0}}) {
    std::uint64_t base = pane_log_base_from(r);
    EXPECT_GE(base, kPaneLogBaseLow) << r;
    EXPECT_LT(base, kPaneLogBaseHigh) << r;
  }
}

TEST(PaneLog, RandomSourceFeedsTheBaseAndAFailureGivesTheLowestBase) {
  auto fixed = [](std::span<std::uint8_t> out) -> Status {
    std::memset(out.data(), 0xff, out.size());
    return {};
  };
  EXPECT_EQ(PaneLog::create(fixed).base(), pane_log_base_from(~std::uint64_t{0}));
  auto failing = [](std::span<std::uint8_t>) -> Status { return make_error("no entropy"); };
  EXPECT_EQ(PaneLog::create(failing).base(), kPaneLogBaseLow);
  EXPECT_EQ(PaneLog::create(failing).size(), 0u);
}

TEST(PaneLog, ReadsFromOffsetsInsideOnly) {
  auto log = PaneLog::with_base(1000, 8);
  log.append("abcdef");
  EXPECT_EQ(log.end(), 1006u);
  EXPECT_EQ(log.read_from(1000), "abcdef");
  EXPECT_EQ(log.read_from(1004), "ef");
  EXPECT_EQ(log.read_from(1006), "");  // the end itself resumes with nothing
  EXPECT_EQ(log.read_from(1007), std::nullopt);
  EXPECT_EQ(log.read_from(999), std::nullopt);
  EXPECT_EQ(log.bytes_after(1001), 5u);
}

TEST(PaneLog, DropsTheOldestBytesAndMovesTheBase) {
  auto log = PaneLog::with_base(0, 8);
  log.append("abcdef");
  log.append("ghij");  // 10 bytes: two fall out
  EXPECT_EQ(log.base(), 2u);
  EXPECT_EQ(log.read_from(2), "cdefghij");
  EXPECT_EQ(log.read_from(1), std::nullopt);
  log.append("0123456789ABC");  // larger than the limit alone
  EXPECT_EQ(log.base(), 15u);
  EXPECT_EQ(log.end(), 23u);
  EXPECT_EQ(*log.read_from(15), "56789ABC");
  // Many small appends keep the window exact across compaction.
  for (int i = 0; i < 100; ++i) log.append(std::string(1, char('a' + i % 26)));
  EXPECT_EQ(log.size(), 8u);
  EXPECT_EQ(log.end(), 123u);
  EXPECT_EQ(*log.read_from(115), "opqrstuv");
}

}  // namespace
}  // namespace vorn::yonder_runtime
