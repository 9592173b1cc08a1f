// The `ls` table built from a "daemon.sessions" reply.
#include <gtest/gtest.h>

#include "vorn/daemon/cli/ls.hpp"

namespace vorn::daemon {
namespace {

// A bad JSON text records a test failure but returns a default value, so the calling test still
// runs.
JsonValue parse(std::string_view text) {
  auto v = JsonValue::parse(text);
  EXPECT_TRUE(v.ok()) << v.error_text();
  return v.ok() ? *v : JsonValue();
}

TEST(LsTable, NoSessionsForEmptyOrNonArrayReplies) {
  // An empty array and every non-array reply print the same line.
  for (const char* reply : {"[]", "null", "{}", "\"x\"", "3"}) EXPECT_EQ(ls_table(parse(reply)), "no sessions\n");
}

TEST(LsTable, HeaderAndRows) {
  EXPECT_EQ(ls_header(), "NAME             ID                    PID      SIZE CLIENTS  CWD / TITLE");
  // The rows check that a title hides the command, that an empty title shows the command in
  // brackets, and that "(spilled)" follows only a true flag; a long name shifts the later columns;
  // missing numbers print null; a non-object entry prints like an entry with no fields.
  auto reply = parse(R"([
    {"name":"work","id":"0123456789abcdef","pid":4242,"cols":120,"rows":40,"clients":1,
     "cwd":"/home/u/proj","title":"vim main.c","command":"ignored","spilled":false},
    {"name":"top","id":"fedcba9876543210","pid":7,"cols":80,"rows":24,"clients":0,
     "cwd":"/tmp","title":"","command":"htop","spilled":true},
    {"name":"a-session-name-longer-than-16","id":"1","pid":1,"cols":1,"rows":1,"clients":12345678},
    {"id":5,"cwd":7},
    42
  ])");
  std::string table = ls_table(reply);
  EXPECT_EQ(table,
            "NAME             ID                    PID      SIZE CLIENTS  CWD / TITLE\n"
            "work             0123456789abcdef     4242    120x40       1  /home/u/proj  vim main.c\n"
            "top              fedcba9876543210        7     80x24       0  /tmp  [htop] (spilled)\n"
            "a-session-name-longer-than-16 1                       1       1x1 12345678  \n"
            "                                      null nullxnull    null  \n"
            "                                      null nullxnull    null  \n");
}

TEST(LsRow, TitleVersusCommand) {
  // Offset 62 skips the fixed-width columns and leaves only the CWD / TITLE part.
  EXPECT_EQ(ls_row(parse(R"({"cwd":"/w","command":"htop"})")).substr(62), "/w  [htop]");
  EXPECT_EQ(ls_row(parse(R"({"cwd":"/w","title":"t","command":"htop"})")).substr(62), "/w  t");
  EXPECT_EQ(ls_row(parse(R"({"cwd":"/w","title":""})")).substr(62), "/w");
  // Only a JSON true counts as spilled; the number 1 adds nothing.
  EXPECT_EQ(ls_row(parse(R"({"cwd":"/w","spilled":1})")).substr(62), "/w");
}

TEST(LsRow, ControlCharactersInOutsideTextsAreShownEscaped) {
  auto row = ls_row(parse(R"({"name":"n","cwd":"/w\u001b[2J","title":"\u001b]0;pwned\u0007\u009b31m"})"));
  EXPECT_EQ(row.find('\x1b'), std::string::npos);
  EXPECT_EQ(row.find('\x07'), std::string::npos);
  EXPECT_EQ(row.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(row.find("/w\\x1b[2J  \\x1b]0;pwned\\x07\\u{9b}31m"), std::string::npos) << row;
}

TEST(LsRow, WidthsCountCharactersNotBytes) {
  auto row = ls_row(parse(R"({"name":"caf\u00e9","id":"x"})"));
  // "café" is 5 bytes but 4 columns, so 13 spaces pad it to the 17-column name field, making 19
  // bytes up to "x".
  EXPECT_EQ(row.substr(0, 19), "caf\xc3\xa9" + std::string(13, ' ') + "x");
}

}  // namespace
}  // namespace vorn::daemon
