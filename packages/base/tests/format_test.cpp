/*
 * Checks that format fills {} placeholders in order and leaves extra ones as written. It also
 * checks the "(os error N)" texts of os_error and that Result and Status carry a value or an error
 * through VORN_TRY.
 */
#include <gtest/gtest.h>

#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/base/result.hpp"

namespace vorn {
namespace {

TEST(Format, FillsPlaceholdersInOrder) {
  EXPECT_EQ(format("bind {}: {}", "/run/x", "busy"), "bind /run/x: busy");
  EXPECT_EQ(format("line {}: unknown key {}", 3, std::string("x")), "line 3: unknown key x");
  EXPECT_EQ(format("no placeholders"), "no placeholders");
  // With too few arguments, the remaining {} stays literal.
  EXPECT_EQ(format("{} and {}", 1), "1 and {}");
  EXPECT_EQ(format("{}", -7L), "-7");
  EXPECT_EQ(format("{}", 1.5), "1.5");
}

TEST(OsError, ReadsAsDescriptionAndNumber) {
  // The expected texts are the platform's strerror messages and errno numbers.
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error("create /x", ENOENT).text, "create /x: No such file or directory (os error 2)");
  EXPECT_EQ(symlink_refused_text("/d/f.json"), "/d/f.json is a symbolic link; vornd does not follow it");
}

Result<int> half(int v) {
  if (v % 2) return make_error(format("{} is odd", v));
  return v / 2;
}

Status twice_half(int v, int& out) {
  auto r = half(v);
  // When half fails, its error becomes twice_half's Status, as the check for "5 is odd" expects.
  VORN_TRY(r);
  out = *r;
  return {};
}

TEST(Result, CarriesValueOrError) {
  EXPECT_EQ(*half(8), 4);
  EXPECT_EQ(half(3).error_text(), "3 is odd");
  int out = 0;
  EXPECT_TRUE(twice_half(6, out).ok());
  EXPECT_EQ(out, 3);
  EXPECT_EQ(twice_half(5, out).error_text(), "5 is odd");
}

}  // namespace
}  // namespace vorn
