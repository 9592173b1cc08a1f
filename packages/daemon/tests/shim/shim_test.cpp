// The shim's request bytes and its working directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "../sys/test_dir.hpp"
#include "vorn/base/base64.hpp"
#include "vorn/daemon/shim/shim.hpp"

namespace vorn::daemon {
namespace {

// The keys come out sorted as args, cmd, cwd, v with no spaces, and an empty argument list still
// appears as "[]".
TEST(ShimRequest, CompactJsonInAlphabeticalOrder) {
  EXPECT_EQ(shim_request_json("view", {"a.txt", "b.txt"}, "/home/u/proj"),
            R"({"args":["a.txt","b.txt"],"cmd":"view","cwd":"/home/u/proj","v":1})");
  EXPECT_EQ(shim_request_json("jump", {}, "/"), R"({"args":[],"cmd":"jump","cwd":"/","v":1})");
  EXPECT_EQ(shim_request_json("edit", {"my \"file\"\\x", "caf\xc3\xa9"}, "/w"),
            "{\"args\":[\"my \\\"file\\\"\\\\x\",\"caf\xc3\xa9\"],\"cmd\":\"edit\",\"cwd\":\"/w\",\"v\":1}");
}

TEST(ShimRequest, SequenceIsOsc8801WithUnpaddedBase64Url) {
  std::string seq = shim_sequence("view", {"a.txt", "b.txt"}, "/home/u/proj");
  std::string json = R"({"args":["a.txt","b.txt"],"cmd":"view","cwd":"/home/u/proj","v":1})";
  // The prefix ESC, "]", "8801", ";", "vorn" and ";" is 12 bytes long, and the sequence ends with
  // a single BEL.
  ASSERT_EQ(seq.rfind("\x1b]8801;vorn;", 0), 0u);
  ASSERT_EQ(seq.back(), '\x07');
  // The body is everything between the 12-byte prefix and the 1-byte BEL, so its length is size
  // minus 13.
  std::string body = seq.substr(12, seq.size() - 13);
  // Having no '+', '/' or '=' shows the URL-safe alphabet without padding.
  EXPECT_EQ(body.find_first_of("+/="), std::string::npos) << body;
  EXPECT_EQ(body, "eyJhcmdzIjpbImEudHh0IiwiYi50eHQiXSwiY21kIjoidmlldyIsImN3ZCI6Ii9ob21lL3UvcHJvaiIsInYiOjF9");
  auto back = base64url_decode(body);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, json);
  // Runs of '?' and '>' encode to '/' and '+' in the standard alphabet.
  std::string odd = shim_sequence("view", {std::string(30, '?') + std::string(30, '>')}, "/");
  EXPECT_NE(odd.find('_'), std::string::npos);
  EXPECT_NE(odd.find('-'), std::string::npos);
  EXPECT_EQ(odd.find_first_of("+/="), std::string::npos);
}

// The process's directory, or "/" when an earlier test removed it from under us.
std::string current_dir() {
  // getcwd also fails when the path does not fit in 4096 bytes, and that case gets "/" as well.
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
}

// Each test changes the process-wide working directory and PWD, so both are saved before the test
// and put back afterwards to keep them from leaking into later tests.
class ShimCwd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    saved_ = current_dir();
    const char* pwd = getenv("PWD");
    // An unset PWD is saved as the empty string.
    saved_pwd_ = pwd ? pwd : "";
  }
  void TearDown() override {
    (void)chdir(saved_.c_str());
    setenv("PWD", saved_pwd_.c_str(), 1);
  }
  testing::TestDir tmp_;
  std::string dir_, saved_, saved_pwd_;
};

// PWD is used only when it names the current directory. Any other PWD falls back to the path
// getcwd gives: a different directory, a relative path, or no PWD at all.
TEST_F(ShimCwd, KeepsPwdThroughLinksButNotStalePwd) {
  std::string real = dir_ + "/real";
  mkdir(real.c_str(), 0755);
  std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  ASSERT_EQ(chdir(link.c_str()), 0);
  // After chdir through the link, getcwd gives the path with the link resolved, which differs as
  // text from the link path.
  std::string resolved = current_dir();
  setenv("PWD", link.c_str(), 1);
  EXPECT_EQ(shim_working_dir(), link);
  // dir_ exists but is not the current directory, so this PWD is stale.
  setenv("PWD", dir_.c_str(), 1);  // another directory
  EXPECT_EQ(shim_working_dir(), resolved);
  setenv("PWD", "relative", 1);
  EXPECT_EQ(shim_working_dir(), resolved);
  unsetenv("PWD");
  EXPECT_EQ(shim_working_dir(), resolved);
}

// The help text's length is pinned, so any change to its wording must also change this number.
TEST(ShimHelp, Is366Bytes) { EXPECT_EQ(shim_help_text().size(), 366u); }

}  // namespace
}  // namespace vorn::daemon
