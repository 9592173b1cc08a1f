// The choice among a device's pair rows: the least privileged, whatever the
// order; the first of equals.
#include "vorn/yonder/pair_choice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vorn::yonder {
namespace {

struct Row {
  std::string name;
  PairGrant grant;
};

// The chosen row's name, checked to be the same for every order of rows
// whose grants differ.
std::string chosen(std::vector<Row> rows) {
  auto by_name = [](const Row& a, const Row& b) { return a.name < b.name; };
  std::sort(rows.begin(), rows.end(), by_name);
  std::string first;
  do {
    std::vector<PairGrant> grants;
    for (const Row& r : rows) grants.push_back(r.grant);
    auto i = least_privileged_pair(grants);
    EXPECT_TRUE(i.has_value());
    if (first.empty()) first = rows[*i].name;
    EXPECT_EQ(rows[*i].name, first);
  } while (std::next_permutation(rows.begin(), rows.end(), by_name));
  return first;
}

TEST(PairChoice, LeastPrivilegedWhateverTheOrder) {
  EXPECT_EQ(chosen({{"type", {"pair", true}}, {"view", {"pair", false}}}), "view");
  EXPECT_EQ(chosen({{"account", {"account"}}, {"pair", {"pair"}}, {"guest", {"guest"}}}), "guest");
  EXPECT_EQ(chosen({{"typing guest", {"guest", true}}, {"viewing account", {"account", false}}}), "viewing account");
  EXPECT_EQ(chosen({{"whole share", {"guest", false, false}}, {"one pane", {"guest", false, true}}}), "one pane");
  EXPECT_EQ(chosen({{"open", {"guest", false, true, false}}, {"pin", {"guest", false, true, true}}}), "pin");
  EXPECT_EQ(chosen({{"unknown", {"mystery"}}, {"account", {"account"}}}), "account");
  EXPECT_FALSE(least_privileged_pair({}).has_value());
}

TEST(PairChoice, FirstOfEquals) {
  std::vector<PairGrant> rows = {{"pair", true}, {"pair", false}, {"pair", false}};
  EXPECT_EQ(least_privileged_pair(rows), 1u);
}

}  // namespace
}  // namespace vorn::yonder
