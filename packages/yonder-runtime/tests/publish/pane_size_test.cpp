/*
 * Tests the pane-size table. Each pane keeps the host's size, and device viewports, departures and
 * claims resolve it to Host, Fit or Extended mode with a size and an optional "by" name. Each
 * change is queued as an announcement and drained by size_take_announcements. Times are in
 * milliseconds: a hidden viewport or a departed device keeps counting for 15 s, and
 * size_next_expiry together with size_expire settle that. The fixture names the host "desk" and
 * gives pane "p" the host size 80x24.
 */
#include "vorn/yonder_runtime/publish/pane_size.hpp"

#include <gtest/gtest.h>

namespace vorn::yonder_runtime {
namespace {

// The parameters are ordered pane, mode, size, by, which differs from the field order of
// ResolvedSize.
ResolvedSize size(std::string pane, SizeMode mode, std::uint16_t c, std::uint16_t r,
                  std::optional<std::string> by = std::nullopt) {
  return ResolvedSize{std::move(pane), std::move(by), c, r, mode};
}

struct PaneSizeTest : ::testing::Test {
  PaneSizeTable t;
  void SetUp() override {
    t.host_name = "desk";
    size_set_pane_size(t, "p", 80, 24);
  }
  // Drains every queued announcement and keeps only the last one. nullopt means nothing was
  // announced.
  std::optional<ResolvedSize> last() {
    auto a = size_take_announcements(t);
    if (a.empty()) return std::nullopt;
    return a.back();
  }
};

TEST_F(PaneSizeTest, FirstHostDecisionIsNotAnnounced) {
  EXPECT_TRUE(t.announcements.empty());
  EXPECT_EQ(size_get_resolved(t, "p"), size("p", SizeMode::Host, 80, 24));
  size_set_pane_size(t, "z", 0, 0);
  // A 0x0 host size is clamped to 1x1.
  EXPECT_EQ(size_get_resolved(t, "z"), size("z", SizeMode::Host, 1, 1));
  EXPECT_FALSE(size_get_resolved(t, "missing"));
  EXPECT_FALSE(size_pane_known(t, "missing"));
}

TEST_F(PaneSizeTest, FitsTheSmallestScreenWithFloors) {
  // The 10x3 viewport is raised to the floors 20x5. A viewport of 100x30 exceeds the pane, so the
  // size falls back to the host's 80x24.
  size_viewport_update(t, "p", "dev-b", "phone", true, 10, 3, 0);
  EXPECT_EQ(last(), size("p", SizeMode::Fit, 20, 5, "phone"));
  size_viewport_update(t, "p", "dev-b", "phone", true, 100, 30, 1);
  EXPECT_EQ(last(), size("p", SizeMode::Host, 80, 24));
}

TEST_F(PaneSizeTest, RowLimiterNamedWhenColumnsFit) {
  // 200 columns exceed the pane's 80, so columns stay at 80 while rows drop to 10, and the device
  // still appears as "by".
  size_viewport_update(t, "p", "a", "wide", true, 200, 10, 0);
  EXPECT_EQ(last(), size("p", SizeMode::Fit, 80, 10, "wide"));
}

TEST_F(PaneSizeTest, EqualWidthsNameTheSmallerDeviceId) {
  // Both devices are 40 wide. Rows come from the smaller height, 20 from "b", but the name goes to
  // device "a", the smaller ID.
  size_viewport_update(t, "p", "b", "second", true, 40, 20, 0);
  size_viewport_update(t, "p", "a", "first", true, 40, 22, 0);
  EXPECT_EQ(last(), size("p", SizeMode::Fit, 40, 20, "first"));
}

TEST_F(PaneSizeTest, HiddenPaneGrowsBackAfterFifteenSeconds) {
  size_viewport_update(t, "p", "big", "tablet", true, 120, 40, 0);
  size_viewport_update(t, "p", "small", "phone", true, 40, 12, 0);
  EXPECT_EQ(last(), size("p", SizeMode::Fit, 40, 12, "phone"));
  // The first hide at 1'000 sets the expiry to 16'000. The hide at 5'000 leaves it there. At
  // 16'000 only the 120x40 tablet remains, which is larger than the pane, so the size returns to
  // Host.
  size_viewport_update(t, "p", "small", "phone", false, 0, 0, 1'000);
  size_viewport_update(t, "p", "small", "phone", false, 0, 0, 5'000);  // a repeated hide keeps the expiry
  EXPECT_EQ(size_next_expiry(t), 16'000u);
  size_expire(t, 15'999);
  EXPECT_FALSE(last());
  size_expire(t, 16'000);
  EXPECT_EQ(last(), size("p", SizeMode::Host, 80, 24));
  EXPECT_FALSE(size_next_expiry(t));
}

TEST_F(PaneSizeTest, DepartedDeviceCountsUntilItsExpiry) {
  size_viewport_update(t, "p", "d", "phone", true, 30, 10, 0);
  last();
  // A departure at 2'000 gives an expiry of 17'000, which the later departure at 9'000 does not
  // move.
  size_device_left(t, std::nullopt, "d", 2'000);
  size_device_left(t, std::string_view("p"), "d", 9'000);  // a later departure doesn't push the expiry
  EXPECT_EQ(size_next_expiry(t), 17'000u);
  size_expire(t, 17'000);
  EXPECT_EQ(last(), size("p", SizeMode::Host, 80, 24));
}

TEST_F(PaneSizeTest, Claims) {
  // A claim is refused from a device with no viewport on the pane, and on an unknown pane.
  EXPECT_FALSE(size_claim(t, "p", DeviceClaim{"stranger", "x"}, true, 0));
  EXPECT_FALSE(size_claim(t, "missing", HostClaim{}, true, 0));

  size_viewport_update(t, "p", "d", "phone", true, 200, 60, 0);
  EXPECT_FALSE(last());  // larger than the pane: still the host's size
  // The device's claim sets Extended mode at its viewport size, named with the claim's label
  // instead of the viewport's name.
  EXPECT_TRUE(size_claim(t, "p", DeviceClaim{"d", "my phone"}, true, 1));
  EXPECT_EQ(last(), size("p", SizeMode::Extended, 200, 60, "my phone"));

  // The host's claim sets Extended mode at the host size, named with the host name.
  EXPECT_TRUE(size_claim(t, "p", HostClaim{}, true, 2));
  EXPECT_EQ(last(), size("p", SizeMode::Extended, 80, 24, "desk"));

  EXPECT_TRUE(size_claim(t, "p", DeviceClaim{"anyone", "x"}, false, 3));  // false clears whoever held it
  EXPECT_EQ(last(), size("p", SizeMode::Host, 80, 24));
}

TEST_F(PaneSizeTest, ClaimingDeviceThatHidesKeepsExtendedUntilExpiry) {
  // The claim takes the floored 20x5. Hiding leaves it unchanged until the expiry at 16'000, when
  // the claim is refused and expiry clears claim_device.
  size_viewport_update(t, "p", "d", "phone", true, 10, 2, 0);
  EXPECT_TRUE(size_claim(t, "p", DeviceClaim{"d", "phone"}, true, 0));
  EXPECT_EQ(last(), size("p", SizeMode::Extended, 20, 5, "phone"));
  size_viewport_update(t, "p", "d", "phone", false, 0, 0, 1'000);
  EXPECT_FALSE(last());
  EXPECT_FALSE(size_claim(t, "p", DeviceClaim{"d", "phone"}, true, 16'000));  // expired by then
  size_expire(t, 16'000);
  EXPECT_EQ(last(), size("p", SizeMode::Host, 80, 24));
  EXPECT_FALSE(t.panes["p"].claim_device);
}

// At most one announcement is queued per pane. A newer change to "p" replaces the queued one and
// moves to the end, behind "q".
TEST_F(PaneSizeTest, NewerChangeReplacesTheQueuedOneAtTheEnd) {
  size_set_pane_size(t, "q", 80, 24);
  size_viewport_update(t, "p", "d", "x", true, 30, 10, 0);
  size_viewport_update(t, "q", "d", "x", true, 30, 10, 0);
  size_viewport_update(t, "p", "d", "x", true, 40, 10, 0);
  auto a = size_take_announcements(t);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].pane_id, "q");
  EXPECT_EQ(a[1], size("p", SizeMode::Fit, 40, 10, "x"));
}

TEST_F(PaneSizeTest, RemovedPaneDropsItsAnnouncement) {
  size_viewport_update(t, "p", "d", "x", true, 30, 10, 0);
  size_remove_pane(t, "p");
  EXPECT_TRUE(t.announcements.empty());
  EXPECT_FALSE(size_pane_known(t, "p"));
}

TEST(PaneSizeJsonTest, Forms) {
  // Keys come out sorted, and "by" appears only when it is set.
  EXPECT_EQ(pane_size_json(std::nullopt).dump(), "null");
  EXPECT_EQ(pane_size_json(size("p", SizeMode::Host, 80, 24)).dump(),
            R"({"cols":80,"mode":"host","pane_id":"p","rows":24})");
  EXPECT_EQ(pane_size_json(size("p", SizeMode::Fit, 20, 5, "phone")).dump(),
            R"({"by":"phone","cols":20,"mode":"fit","pane_id":"p","rows":5})");
}

}  // namespace
}  // namespace vorn::yonder_runtime
