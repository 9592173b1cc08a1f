/*
 * Checks how paths sent by users are resolved against HOME: a leading ~ expands to the home
 * directory, absolute paths pass through untouched, and anything else fails with code -32602. Each
 * failure message quotes the input in the debug_quoted form. HomeGuard fixes HOME for the test so
 * the expansions are predictable.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "vorn/daemon/sys/user_path.hpp"

namespace vorn::daemon {
namespace {

// Sets HOME for one test and puts the old value back.
class HomeGuard {
 public:
  explicit HomeGuard(const char* value) {
    // The getenv result is copied into old_ before setenv can replace the environment entry. An
    // unset HOME leaves old_ empty, so the destructor unsets HOME again rather than setting it.
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", value, 1);
  }
  ~HomeGuard() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(ResolveUserPath, ExpandsHomeAndRefusesTheRest) {
  HomeGuard home("/home/ann");
  struct Case {
    const char* in;
    const char* out;      // expected path, or nullptr for an error
    const char* message;  // expected error message
  } cases[] = {
      {"~", "/home/ann", nullptr},
      {"~/", "/home/ann/", nullptr},
      {"~/src/x", "/home/ann/src/x", nullptr},
      {"~//etc", "/etc", nullptr},  // an absolute rest replaces the home directory
      {"/a/../b", "/a/../b", nullptr},
      {"", nullptr, "path must not be empty"},
      {"~bob", nullptr, "path \"~bob\": ~user expansion is not supported; send an absolute path"},
      {"rel/x", nullptr, "path \"rel/x\" must be absolute or start with ~/"},
      {"a\"b\\c\n\x01", nullptr, "path \"a\\\"b\\\\c\\n\\u{1}\" must be absolute or start with ~/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = resolve_user_path(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r);
      // Every rejected path carries the same code.
      EXPECT_EQ(r.error().code, -32602);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(ResolveUserPath, DebugQuotedKeepsPrintableUnicode) {
  EXPECT_EQ(debug_quoted("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(debug_quoted("\x7f\xc2\x85"), "\"\\u{7f}\\u{85}\"");
  EXPECT_EQ(debug_quoted(std::string("\0", 1)), "\"\\0\"");
}

}  // namespace
}  // namespace vorn::daemon
