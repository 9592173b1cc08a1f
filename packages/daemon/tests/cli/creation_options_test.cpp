// The creation options of `new` and `attach`: each option's checks, the
// order in which errors are found, and the request built from the options.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vorn/daemon/cli/creation_options.hpp"

namespace vorn::daemon {
namespace {

// HOME for the length of one test, as `~/` resolves against it.
class HomeIs {
 public:
  // Saves the current HOME, if one is set, before replacing it; the third argument 1 lets setenv
  // overwrite an existing value.
  explicit HomeIs(const char* home) {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    setenv("HOME", home, 1);
  }
  // Puts back the saved HOME, or removes it if none was set at construction, so later tests see
  // the environment as it was.
  ~HomeIs() {
    if (saved_)
      setenv("HOME", saved_->c_str(), 1);
    else
      unsetenv("HOME");
  }

 private:
  // Empty when HOME was unset at construction; this is what decides between restoring and
  // unsetting.
  std::optional<std::string> saved_;
};

// Only 1..65535 with at most one leading plus is accepted; the 20-digit value checks that an
// overflowing number is refused rather than wrapped.
TEST(ParseOptionU16, AcceptsOneTo65535WithOptionalPlus) {
  struct Case {
    const char* value;
    // Any negative value marks a case expected to fail; otherwise it is the expected parsed
    // number.
    int want;  // -1: refused
  } cases[] = {{"1", 1},  {"+120", 120}, {"65535", 65535}, {"0", -1},  {"65536", -1}, {"", -1},
               {"+", -1}, {"-", -1},     {"-5", -1},       {"1x", -1}, {"++1", -1},   {"99999999999999999999", -1}};
  for (const auto& c : cases) {
    // "--cols" only labels the error text; the range is the same whatever option is named.
    auto r = parse_option_u16("--cols", c.value);
    if (c.want < 0) {
      ASSERT_FALSE(r) << c.value;
      // The value is quoted exactly as given, so the empty value yields `--cols "": expected
      // 1..65535`.
      EXPECT_EQ(r.error_text(), std::string("--cols \"") + c.value + "\": expected 1..65535");
    } else {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(*r, c.want);
    }
  }
}

// HOME is fixed so that any `~/` resolution during parsing has a known base.
TEST(ParseSessionOptions, Errors) {
  HomeIs home("/home/u");
  struct Case {
    Args args;
    const char* error;
  } cases[] = {
      {{"--cols", "0"}, "--cols \"0\": expected 1..65535"},
      {{"--rows"}, "--rows needs a value"},
      {{"a", "b"}, "unexpected argument \"b\""},
      {{"-x"}, "unexpected argument \"-x\""},
      {{"--name", "-w"}, "invalid session name \"-w\": expected [A-Za-z0-9_.-]{1,64}"},
      {{"bad name"}, "invalid session name \"bad name\": expected [A-Za-z0-9_.-]{1,64}"},
      {{"--env", "=x"}, "--env \"=x\": invalid name or value"},
      {{"--env", "X"}, "--env \"X\": expected K=V"},
      {{"--term", ""}, "--term must be a non-empty name"},
      {{"--command", std::string("a\0b", 3)}, "--command must not contain NUL"},
      {{"--cwd", "rel/dir"}, "--cwd: path \"rel/dir\" must be absolute or start with ~/"},
      {{"--cwd", "~bob/x"}, "--cwd: path \"~bob/x\": ~user expansion is not supported; send an absolute path"},
      // The first bad argument decides; the name's form is tested last.
      {{"bad name", "--cols", "0"}, "--cols \"0\": expected 1..65535"},
  };
  for (const auto& c : cases) {
    auto r = parse_session_options(c.args);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error_text(), c.error);
  }
}

TEST(ParseSessionOptions, ValuesAndRequest) {
  HomeIs home("/home/u");
  // Even with every other option valid, the positional "work" after `--name` has set the target
  // makes the whole call fail.
  auto r = parse_session_options({"--raw", "--env", "A=1", "--env", "A=2", "--env", "B=", "--cwd", "~/", "--command",
                                  "  ", "--term", "xterm", "--name", "old", "work", "--cols", "+120"});
  // "work" after --name: a positional word with a target set is refused.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error_text(), "unexpected argument \"work\"");

  // Here the positional name comes first and the later `--id` replaces it; repeated `--env` keeps
  // the last value, an empty value is allowed, and a value may contain '='.
  r = parse_session_options({"work", "--env", "A=1", "--env", "A=2", "--env", "B=", "--env", "C=x=y", "--cwd", "~/",
                             "--command", "top", "--command", " ", "--cols", "+120", "--id", "w2"});
  ASSERT_TRUE(r) << r.error_text();
  EXPECT_EQ(r->target, "w2");
  // `~/` resolves against the HOME set above, keeping the trailing slash.
  EXPECT_EQ(r->cwd, "/home/u/");
  EXPECT_FALSE(r->command);  // a blank --command clears it
  EXPECT_EQ(r->cols, 120);
  // An option never given stays unset rather than taking a default.
  EXPECT_FALSE(r->rows);

  // The request takes its name from the parsed target and collapses the env list into a map keyed
  // by variable name.
  session_proto::SessionNew req = session_new_from_options(*r);
  EXPECT_EQ(req.name, "w2");
  EXPECT_EQ(req.env, (std::map<std::string, std::string>{{"A", "2"}, {"B", ""}, {"C", "x=y"}}));
  EXPECT_EQ(req.cwd, "/home/u/");
  EXPECT_FALSE(req.command);
  // With no option given that sets them, these keep their defaults.
  EXPECT_TRUE(req.widen_ambiguous.empty());
  EXPECT_FALSE(req.repaint_dedup);

  // A blank command clears it, but a non-blank one is stored without trimming.
  r = parse_session_options({"--command", " ", "--command", " vi "});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, " vi ");  // kept as typed
}

}  // namespace
}  // namespace vorn::daemon
