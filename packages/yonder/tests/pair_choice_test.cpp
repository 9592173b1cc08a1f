// The choice among a device's pair rows: least privileged, whatever the order.
#include "vorn/yonder/pair_choice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vorn::yonder {
namespace {

std::string_view chosen(std::vector<PairGrant> rows) {
  // Every order of the rows gives the same choice.
  std::sort(rows.begin(), rows.end(), [](const PairGrant& a, const PairGrant& b) { return a.pair_id < b.pair_id; });
  std::optional<std::string_view> first;
  do {
    auto i = least_privileged_pair(rows);
    EXPECT_TRUE(i.has_value());
    if (!first) first = rows[*i].pair_id;
    EXPECT_EQ(rows[*i].pair_id, *first);
  } while (std::next_permutation(rows.begin(), rows.end(),
                                 [](const PairGrant& a, const PairGrant& b) { return a.pair_id < b.pair_id; }));
  return *first;
}

TEST(PairChoice, LeastPrivilegedWhateverTheOrder) {
  EXPECT_EQ(chosen({{"a", "pair", true}, {"b", "pair", false}}), "b");
  EXPECT_EQ(chosen({{"a", "account", false}, {"b", "pair", false}, {"c", "guest", false}}), "c");
  EXPECT_EQ(chosen({{"a", "guest", true}, {"b", "account", false}}), "b");  // view first
  EXPECT_EQ(chosen({{"a", "guest", false, false}, {"b", "guest", false, true}}), "b");
  EXPECT_EQ(chosen({{"a", "guest", false, true, false}, {"b", "guest", false, true, true}}), "b");
  EXPECT_EQ(chosen({{"z", "pair", false}, {"m", "pair", false}}), "m");
  EXPECT_EQ(chosen({{"a", "mystery", false}, {"b", "account", false}}), "b");
  EXPECT_FALSE(least_privileged_pair({}).has_value());
}

}  // namespace
}  // namespace vorn::yonder
