// Home directory, private directories, ids and code-point ranges.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "test_dir.hpp"
#include "vorn/daemon/sys/paths.hpp"

namespace vorn::daemon {
namespace {

// Each test gets a fresh directory. write creates a file there and returns its path, and mode_of
// gives the permission bits, or 0 when stat fails.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }
  std::string write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  mode_t mode_of(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  testing::TestDir tmp_;
  std::string dir_;
};

// An absolute HOME, "/" included, is used as is. An empty, relative or unset HOME falls back to
// the passwd entry for the uid, and malformed lines are skipped.
TEST_F(TempDir, HomeDirCases) {
  auto passwd = write("passwd",
                      "root:x:0:0:root:/root:/bin/bash\n"
                      "broken line\n"
                      "nohome:x:1001:1001::::/bin/sh\n"
                      "u:x:1000:1000:User:/home/u:/bin/zsh\n");
  struct Case {
    const char* home;
    uid_t uid;
    const char* want;  // nullptr: the error
  } cases[] = {
      {"/h", 1000, "/h"},         {"/", 1000, "/"},      {"", 1000, "/home/u"},    {"relative", 1000, "/home/u"},
      {nullptr, 1000, "/home/u"}, {nullptr, 0, "/root"}, {nullptr, 1001, nullptr},  // empty home field
      {"", 4242, nullptr},       // no entry
  };
  for (const auto& c : cases) {
    auto r = home_dir_from(c.home, passwd, c.uid);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << (c.home ? c.home : "(unset)") << " uid " << c.uid;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      // An empty home field and a missing uid give the same text and the same code.
      EXPECT_EQ(r.error_text(), "cannot determine the home directory: $HOME is unset and this uid has no passwd entry");
      EXPECT_EQ(r.error().code, -32000);
    }
  }
  // A container without /etc/passwd.
  auto r = home_dir_from(nullptr, dir_ + "/no-such-passwd", 0);
  // A passwd file that does not exist is also an error.
  EXPECT_FALSE(r.ok());
  // The entry is found by its uid field, and its first field is the name.
  auto entry = passwd_lookup(1000, passwd);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "u");
}

// Missing parents are created, the final directory ends at 0700 whether new or already 0755, and a
// trailing slash is accepted.
TEST_F(TempDir, EnsurePrivateDirCreatesAndTightens) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(ensure_private_dir(deep).ok());
  EXPECT_EQ(mode_of(deep), 0700u);
  std::string loose = dir_ + "/loose";
  mkdir(loose.c_str(), 0755);
  // chmod after mkdir sets 0755 exactly, because the umask may have cleared bits at mkdir.
  chmod(loose.c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(loose).ok());
  EXPECT_EQ(mode_of(loose), 0700u);
  ASSERT_TRUE(ensure_private_dir(loose + "/").ok());
}

TEST_F(TempDir, EnsurePrivateDirErrorsNameTheRightPath) {
  // The parent cannot be created because a file stands in its way.
  auto file = write("file", "x");
  auto r = ensure_private_dir(file + "/sub/dir");
  ASSERT_FALSE(r.ok());
  // With "file/sub/dir", the error names "file/sub", the parent that failed, and not the full
  // path.
  EXPECT_EQ(r.error_text(), "create " + file + "/sub: File exists (os error 17)");
  r = ensure_private_dir(file + "/dir");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "create " + file + ": File exists (os error 17)");
  // The directory itself cannot be made: the error names it.
  std::string ro = dir_ + "/ro";
  mkdir(ro.c_str(), 0500);
  // Root passes directory permission checks, so the denied case is checked only when not running
  // as root.
  if (geteuid() != 0) {
    r = ensure_private_dir(ro + "/d");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), "create " + ro + "/d: Permission denied (os error 13)");
  }
}

// A symlink is refused rather than followed, and its target keeps its 0755; check_own_dir likewise
// rejects the link but accepts the real directory.
TEST_F(TempDir, EnsurePrivateDirRefusesALinkAndLeavesItsTarget) {
  std::string target = dir_ + "/shared";
  mkdir(target.c_str(), 0755);
  chmod(target.c_str(), 0755);
  std::string link = dir_ + "/private";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  auto r = ensure_private_dir(link);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), link + " is a symbolic link; vornd does not follow it");
  EXPECT_EQ(mode_of(target), 0755u);
  EXPECT_FALSE(check_own_dir(link).ok());
  EXPECT_TRUE(check_own_dir(target).ok());
  // The parents it creates are 755 whatever the umask.
  mode_t old = umask(0);
  ASSERT_TRUE(ensure_private_dir(dir_ + "/p/q/r").ok());
  umask(old);
  EXPECT_EQ(mode_of(dir_ + "/p"), 0755u);
  EXPECT_EQ(mode_of(dir_ + "/p/q"), 0755u);
  EXPECT_EQ(mode_of(dir_ + "/p/q/r"), 0700u);
}

// Twenty ids of 16 lowercase hex digits, all different from one another.
TEST(RandomHexId, SixteenLowerHexDigitsThatDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto id = random_hex_id();
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(RandomHexId, ClockFallbackIsXorshiftOfTheClock) {
  // The same two inputs give the same id, and changing only the second argument changes it.
  auto a = random_hex_id_from_clock(1700000000, 123);
  EXPECT_EQ(a, random_hex_id_from_clock(1700000000, 123));
  EXPECT_NE(a, random_hex_id_from_clock(1700000000, 125));
  EXPECT_EQ(a.size(), 16u);
  // Before 1970 the seed is 1: x = 1 gives this first step.
  uint64_t x = 1;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  unsigned first = static_cast<unsigned>((x * 0x2545F4914F6CDD1Dull) >> 56);
  char want[3];
  snprintf(want, sizeof want, "%02x", first);
  EXPECT_EQ(random_hex_id_from_clock(-5, 0).substr(0, 2), want);
}

TEST(ValidateWidenRanges, AcceptsRangesAndNamesTheFirstBadPair) {
  // Ranges are inclusive, so a single code point like [65, 65] is allowed, and [0, 0x10FFFF]
  // covers every code point.
  auto ok = validate_widen_ranges({{0x1100, 0x115F}, {65, 65}, {0, 0x10FFFF}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 3u);
  // Only the first bad pair is named, [10, 9], even though the later pair ends at 1114112, one
  // past 0x10FFFF, and is bad too.
  auto bad = validate_widen_ranges({{65, 65}, {10, 9}, {0, 1114112}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error_text(), "widen_ambiguous: [10, 9] is not a code point range");
  bad = validate_widen_ranges({{0, 1114112}});
  EXPECT_EQ(bad.error_text(), "widen_ambiguous: [0, 1114112] is not a code point range");
  EXPECT_TRUE(validate_widen_ranges({}).ok());
}

// bin/vorn counts only if it resolves to an existing file; a link whose target is missing does not
// count.
TEST_F(TempDir, ShimInstalledFollowsLinks) {
  mkdir((dir_ + "/bin").c_str(), 0755);
  EXPECT_FALSE(shim_installed(dir_));
  ASSERT_EQ(symlink("vornd", (dir_ + "/bin/vorn").c_str()), 0);
  EXPECT_FALSE(shim_installed(dir_));  // dangling
  write("bin/vornd", "");
  EXPECT_TRUE(shim_installed(dir_));
}

}  // namespace
}  // namespace vorn::daemon

namespace vorn::daemon {
namespace {

// A non-empty USER wins, and its invalid byte becomes U+FFFD (EF BF BD). An empty USER falls back
// to the passwd name for this uid, or "" when there is none.
TEST(UserName, EnvironmentFirstThenPasswd) {
  const char* saved = getenv("USER");
  std::string saved_text = saved ? saved : "";
  setenv("USER",
         "al\xff"
         "ice",
         1);
  EXPECT_EQ(user_name(),
            "al\xef\xbf\xbd"
            "ice");  // invalid UTF-8 replaced
  setenv("USER", "", 1);
  auto entry = passwd_lookup(getuid());
  EXPECT_EQ(user_name(), entry ? entry->name : "");
  if (saved)
    setenv("USER", saved_text.c_str(), 1);
  else
    unsetenv("USER");
}

}  // namespace
}  // namespace vorn::daemon
