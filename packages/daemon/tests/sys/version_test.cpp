// Version texts, their order, and the probe of another executable.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "test_dir.hpp"
#include "vorn/daemon/sys/version.hpp"

namespace vorn::daemon {
namespace {

// version_parse splits dot-separated unsigned 64-bit numbers from an optional suffix after the
// first '-', and it drops a leading '+'. Empty parts, whitespace, letters in the release and
// values past the uint64_t maximum all fail.
TEST(Version, Parse) {
  auto v = version_parse("0.7.0-rc.1");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->release, (std::vector<uint64_t>{0, 7, 0}));
  EXPECT_EQ(v->suffix, "rc.1");
  v = version_parse("+1.2-a-b.c");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->release, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(v->suffix, "a-b.c");
  // The largest uint64_t parses; "18446744073709551616" below is one more than that and must fail.
  EXPECT_TRUE(version_parse("18446744073709551615"));
  for (const char* bad :
       {"", "1..2", "1.", ".1", "v1.0", "1.0 ", " 1.0", "1.0-rc 1", "18446744073709551616", "1.+", "1.-2", "a"})
    EXPECT_FALSE(version_parse(bad)) << bad;
}

// Missing components count as zero, and components compare as numbers, so 10 beats 9. A suffixed
// version sorts before its plain release, suffixes order "rc" < "rc1" < "rc2", and an unparsable
// side on either end gives NotComparable.
TEST(Version, Compare) {
  using O = VersionOrder;
  struct Case {
    const char* a;
    const char* b;
    O want;
  } cases[] = {
      {"1.2", "1.2.0", O::Equal},         {"0.6.0", "0.6.0", O::Equal},        {"0.7.0", "0.6.0", O::Greater},
      {"0.5.9", "0.6.0", O::Less},        {"0.10.0", "0.9.9", O::Greater},     {"0.7.0-rc1", "0.7.0", O::Less},
      {"0.7.0", "0.7.0-rc1", O::Greater}, {"0.7.0-rc1", "0.7.0-rc2", O::Less}, {"0.7.0-rc", "0.7.0-rc1", O::Less},
      {"1.0-x", "1.0.0-x", O::Equal},     {"abc", "0.6.0", O::NotComparable},  {"0.6.0", "", O::NotComparable},
  };
  for (const auto& c : cases) EXPECT_EQ(version_compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

class ProbeScript : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }
  std::string script(const std::string& body) {
    // n_ gives each script its own file within the test's directory.
    std::string p = dir_ + "/vornd-" + std::to_string(n_++);
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
    return p;
  }
  testing::TestDir tmp_;
  std::string dir_;
  int n_ = 0;
};

// The probe runs the file with the argument "version". It accepts only exit status 0 and a single
// line that parses as a version once trimmed of whitespace. Anything else, or a missing file,
// yields nullopt.
TEST_F(ProbeScript, AnswersOnlyAPlainVersion) {
  EXPECT_EQ(probe_binary_version(script("[ \"$1\" = version ] && echo '  0.7.0'")), "0.7.0");
  EXPECT_EQ(probe_binary_version(script("echo 0.7.0-rc.1; exit 0")), "0.7.0-rc.1");
  EXPECT_EQ(probe_binary_version(script("echo 0.7.0; exit 3")), std::nullopt);
  EXPECT_EQ(probe_binary_version(script("echo vornd 0.7.0")), std::nullopt);
  EXPECT_EQ(probe_binary_version(script("printf '0.7.0\\nmore\\n'")), std::nullopt);
  EXPECT_EQ(probe_binary_version(script("printf '\\377'")), std::nullopt);
  EXPECT_EQ(probe_binary_version(dir_ + "/missing"), std::nullopt);
}

TEST_F(ProbeScript, HangingFileIsKilledAfterThreeSeconds) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_binary_version(script("exec sleep 60")), std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows the probe waited out its limit. The upper bound shows it killed the
  // 60-second sleep instead of waiting for it to end.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(ProbeScript, FileIdentityChangesWithContent) {
  auto p = script("echo 1");
  auto a = file_identity(p);
  ASSERT_TRUE(a);
  EXPECT_EQ(a, file_identity(p));
  std::ofstream(p, std::ios::app) << "# more\n";
  EXPECT_NE(a, file_identity(p));
  EXPECT_FALSE(file_identity(dir_ + "/missing"));
}

}  // namespace
}  // namespace vorn::daemon
