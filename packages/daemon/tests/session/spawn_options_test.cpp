// SESSION_NEW's checks and defaults: names, invented names, term, cwd,
// command, environment, wide-character ranges and size.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vorn/daemon/session/spawn_options.hpp"

namespace vorn::daemon {
namespace {

// The cases pin the name rule: 1 to 64 bytes from letters, digits, '_', '.' and '-', with no
// leading '-' (a trailing one is fine). Non-ASCII bytes are rejected, and so is a NUL, which
// counts because the string is built with length 3.
TEST(SessionName, Rule) {
  const std::string max(64, 'a');
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"work", true},
      {max, true},
      {max + "a", false},
      {"", false},
      {"-x", false},
      {"x-", true},
      {"a.b_c-D9", true},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"a/b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(session_name_valid(c.name), c.valid) << c.name;
  // The message quotes the name and backslash-escapes the quotes inside it.
  EXPECT_EQ(session_name_error("a \"b\""), "invalid session name \"a \\\"b\\\"\": expected [A-Za-z0-9_.-]{1,64}");
}

TEST(SessionOptions, InventedNamesTakeTheFirstFreeNumber) {
  // The invented name is the smallest non-negative decimal not already taken. Non-numeric names
  // like "work" are ignored, and gaps fill first, so {"0", "2"} gives "1".
  EXPECT_EQ(session_invent_name({}), "0");
  EXPECT_EQ(session_invent_name({"0"}), "1");
  EXPECT_EQ(session_invent_name({"0", "2", "work"}), "1");
}

TEST(SessionOptions, Defaults) {
  session_proto::SessionNew req;
  // An empty request still succeeds: "0" is taken, so the name becomes "1", and the size defaults
  // to 1x1.
  auto o = spawn_options_from_request({"0"}, req);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->name, "1");
  EXPECT_EQ(o->term, "xterm-256color");
  EXPECT_EQ(o->cols, 1);
  EXPECT_EQ(o->rows, 1);
  EXPECT_TRUE(o->repaint_dedup);
  EXPECT_FALSE(o->cwd);
  EXPECT_FALSE(o->command);
}

TEST(SessionOptions, Fields) {
  // HOME is process-wide, so it is saved here and restored at the end, or unset again if it was
  // absent.
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", "/home/someone", 1);
  session_proto::SessionNew req;
  req.name = "w";
  req.cols = 100;
  req.rows = 30;
  // A term containing a NUL falls back to the default rather than failing, unlike a NUL in the
  // command.
  req.term = std::string("a\0b", 3);
  // "~" expands to HOME.
  req.cwd = "~";
  // A command of only whitespace counts as no command.
  req.command = "   ";
  req.env = {{"B", "2"}, {"A", "1"}};
  req.repaint_dedup = false;
  auto o = spawn_options_from_request({}, req);
  ASSERT_TRUE(o) << o.error_text();
  EXPECT_EQ(o->term, "xterm-256color");
  EXPECT_EQ(o->cwd, std::optional<std::string>("/home/someone"));
  EXPECT_FALSE(o->command);
  ASSERT_EQ(o->env.size(), 2u);
  // The environment comes back sorted by name, so "A" is first even though it was given second.
  EXPECT_EQ(o->env[0].first, "A");
  EXPECT_FALSE(o->repaint_dedup);
  EXPECT_EQ(o->cols, 100);

  // An empty cwd means no cwd. A command with text keeps its surrounding spaces untrimmed.
  req.cwd = "";
  req.command = " ls -l ";
  o = spawn_options_from_request({}, req);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->cwd);
  EXPECT_EQ(o->command, std::optional<std::string>(" ls -l "));
  if (old_home)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
}

TEST(SessionOptions, Errors) {
  struct Case {
    const char* what;
    void (*edit)(session_proto::SessionNew&);
    std::string error;
  };
  // Each case edits a default request and expects exactly this error text.
  const Case cases[] = {
      {"relative cwd", [](session_proto::SessionNew& r) { r.cwd = "rel/dir"; },
       "cwd: path \"rel/dir\" must be absolute or start with ~/"},
      {"NUL in command", [](session_proto::SessionNew& r) { r.command = std::string("ls\0x", 4); },
       "command must not contain NUL"},
      {"= in env name",
       [](session_proto::SessionNew& r) {
         r.env = {{"A=B", "x"}};
       },
       "env A=B: invalid name or value"},
      {"empty env name",
       [](session_proto::SessionNew& r) {
         r.env = {{"", "x"}};
       },
       "env : invalid name or value"},
      {"NUL in env value",
       [](session_proto::SessionNew& r) {
         r.env = {{"A", std::string("\0", 1)}};
       },
       "env A: invalid name or value"},
      {"65 ranges",
       [](session_proto::SessionNew& r) {
         r.widen_ambiguous.assign(65, {1, 2});
       },
       "widen_ambiguous: more than 64 ranges"},
      {"reversed range",
       [](session_proto::SessionNew& r) {
         r.widen_ambiguous = {{10, 9}};
       },
       "widen_ambiguous: [10, 9] is not a code point range"},
      {"beyond Unicode",
       [](session_proto::SessionNew& r) {
         // 0x110000 is one past the last Unicode code point, and the message prints both bounds in
         // decimal.
         r.widen_ambiguous = {{0, 0x110000}};
       },
       "widen_ambiguous: [0, 1114112] is not a code point range"},
  };
  for (const auto& c : cases) {
    session_proto::SessionNew req;
    c.edit(req);
    auto o = spawn_options_from_request({}, req);
    ASSERT_FALSE(o) << c.what;
    EXPECT_EQ(o.error_text(), c.error) << c.what;
  }
  session_proto::SessionNew ok;
  // Exactly 64 ranges pass, and the inclusive upper bound 1114111 (0x10FFFF) is accepted.
  ok.widen_ambiguous.assign(64, {0, 1114111});
  EXPECT_TRUE(spawn_options_from_request({}, ok));
}

}  // namespace
}  // namespace vorn::daemon
