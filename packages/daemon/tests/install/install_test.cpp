// install_binary and the manifest: versions and the downgrade refusal, the
// link, files replaced in place, and sources that are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../sys/test_dir.hpp"
#include "vorn/daemon/install/install.hpp"

namespace vorn::daemon {
namespace {

using testing::TestDir;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A script that answers `version` with `v`.
std::string fake_daemon(const TestDir& d, const std::string& name, const std::string& v) {
  std::string path = d.write(name, "#!/bin/sh\necho '" + v + "'\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(Manifest, EncodeAndParseForms) {
  Manifest m{"0.6.0", "2026-01-02T03:04:05Z", "a \"b\""};
  EXPECT_EQ(*manifest_encode(m),
            "{\n  \"version\": \"0.6.0\",\n  \"installed_at\": \"2026-01-02T03:04:05Z\",\n"
            "  \"installed_by\": \"a \\\"b\\\"\"\n}");
  EXPECT_EQ(manifest_parse(*manifest_encode(m)), m);
  EXPECT_EQ(manifest_parse(R"({"installed_by":"x","extra":1,"version":"1.0","installed_at":"t"})"),
            (Manifest{"1.0", "t", "x"}));
  EXPECT_EQ(manifest_parse(R"(["1.0","t","x"])"), (Manifest{"1.0", "t", "x"}));
  for (const char* bad :
       {"", "{", R"({"version":"1.0"})", R"(["1.0","t"])", R"({"version":1,"installed_at":"t","installed_by":"x"})"})
    EXPECT_FALSE(manifest_parse(bad)) << bad;
  EXPECT_EQ(install_temp_path("/r/bin/vornd"), "/r/bin/.vornd.tmp." + std::to_string(getpid()));
}

TEST(InstallBinary, WritesExecutableLinkAndManifest) {
  TestDir d;
  std::string root = d / "vorn";
  std::string src = fake_daemon(d, "new-vornd", "0.7.1");
  d.write("vorn/vorn-helper", "old");
  d.write("vorn/helper.json", "{}");
  auto m = install_binary(root, src, "tester", false);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->version, "0.7.1");
  EXPECT_EQ(m->installed_by, "tester");
  EXPECT_EQ(m->installed_at.size(), 20u);
  auto paths = install_paths(root);
  EXPECT_EQ(read_file(paths.daemon_path), read_file(src));
  struct stat st {};
  ASSERT_EQ(::stat(paths.daemon_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(std::filesystem::read_symlink(paths.shim_path).string(), "vornd");
  EXPECT_EQ(read_file(paths.manifest_path), *manifest_encode(*m) + "\n");
  EXPECT_FALSE(std::filesystem::exists(paths.helper_path));
  EXPECT_FALSE(std::filesystem::exists(paths.helper_manifest_path));
  // No temporary file is left beside the targets.
  for (const auto& e : std::filesystem::directory_iterator(root + "/bin"))
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

TEST(InstallBinary, DowngradeNeedsForce) {
  TestDir d;
  std::string root = d / "vorn";
  ASSERT_TRUE(install_binary(root, fake_daemon(d, "a", "0.6.0"), "x", false));
  auto older = fake_daemon(d, "b", "0.5.9");
  auto r = install_binary(root, older, "x", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, -32602);
  EXPECT_EQ(r.error().message, "refusing to replace vornd 0.6.0 with the older 0.5.9; pass --force to downgrade");
  EXPECT_TRUE(install_binary(root, older, "x", true));
  EXPECT_TRUE(install_binary(root, fake_daemon(d, "c", "0.5.9"), "x", false));  // equal: fine
  // A manifest that does not parse never blocks.
  d.write("vorn/vornd.json", "not json");
  EXPECT_TRUE(install_binary(root, fake_daemon(d, "e", "0.1.0"), "x", false));
}

// A file that does not answer `version` with a version is not vornd: it is
// refused, forced or not, and what was installed stays.
TEST(InstallBinary, RefusesAFileThatDoesNotAnswerAsVorndDoes) {
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"prints no version", "#!/bin/sh\necho 'not a version'\n"},
      {"prints another program's version line", "#!/bin/sh\necho 'ls (GNU coreutils) 9.1'\n"},
      {"prints nothing", "#!/bin/sh\n"},
      {"fails", "#!/bin/sh\necho 0.7.0; exit 2\n"},
      {"is no executable", "plain text\n"},
  };
  TestDir d;
  std::string root = d / "vorn";
  auto paths = install_paths(root);
  ASSERT_TRUE(install_binary(root, fake_daemon(d, "good", "0.6.0"), "first", false));
  const std::string binary = read_file(paths.daemon_path), manifest = read_file(paths.manifest_path);
  for (const auto& c : cases) {
    std::string path = d.write(c.name, c.script);
    ::chmod(path.c_str(), 0755);
    for (bool force : {false, true}) {
      auto r = install_binary(root, path, "x", force);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code, rpc_invalid_params) << c.name;
      EXPECT_EQ(r.error().message, path + " does not answer as vornd does (`" + path +
                                       " version` printed no vornd version); nothing was installed");
      EXPECT_EQ(read_file(paths.daemon_path), binary) << c.name;
      EXPECT_EQ(read_file(paths.manifest_path), manifest) << c.name;
    }
  }
  // Into an empty root nothing is created either.
  std::string fresh = d / "fresh";
  ASSERT_FALSE(install_binary(fresh, d / "prints no version", "x", false));
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

TEST(InstallBinary, InPlaceSource) {
  TestDir d;
  std::string root = d / "vorn";
  ASSERT_TRUE(install_binary(root, fake_daemon(d, "s", "0.6.0"), "x", false));
  // Installing bin/vornd over itself only fixes its mode.
  auto paths = install_paths(root);
  ::chmod(paths.daemon_path.c_str(), 0700);
  ASSERT_TRUE(install_binary(root, paths.daemon_path, "x", false));
  struct stat st {};
  ASSERT_EQ(::stat(paths.daemon_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(InstallBinary, RefusedSources) {
  TestDir d;
  std::string root = d / "vorn";
  auto missing = install_binary(root, d / "nope", "x", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, -32000);
  EXPECT_EQ(missing.error().message.rfind("stat " + (d / "nope") + ": No such file or directory", 0), 0u);
  ASSERT_EQ(::symlink(fake_daemon(d, "real", "0.6.0").c_str(), (d / "link").c_str()), 0);
  auto link = install_binary(root, d / "link", "x", false);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, -32602);
  EXPECT_EQ(link.error().message, (d / "link") + " is not a regular file");
  auto dir = install_binary(root, d.path(), "x", false);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, d.path() + " is not a regular file");
  EXPECT_FALSE(std::filesystem::exists(root + "/bin/vornd"));
}

}  // namespace
}  // namespace vorn::daemon
