/*
 * Tests the installer's removal side. install_paths gives five fixed paths under a root,
 * uninstall_plan reports which of them exist, and uninstall_remove deletes them in that same order
 * and returns the paths it removed. The tests check that daemon data and the targets of links
 * survive, that an emptied bin directory is removed while one holding other files stays, and that
 * the first failure stops the run with the operation and path in the error data.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "../sys/test_dir.hpp"
#include "vorn/daemon/install/uninstall_plan.hpp"

namespace vorn::daemon {
namespace {

using testing::TestDir;

TEST(InstallPaths, FiveFixedPathsInOrder) {
  auto p = install_paths("/h/.local/share/vorn");
  // The order is binary, shim, manifest, helper, helper manifest; plan and removal both follow it.
  EXPECT_EQ(p.in_order(),
            (std::array<std::string, 5>{"/h/.local/share/vorn/bin/vornd", "/h/.local/share/vorn/bin/vorn",
                                        "/h/.local/share/vorn/vornd.json", "/h/.local/share/vorn/vorn-helper",
                                        "/h/.local/share/vorn/helper.json"}));
}

TEST(Uninstall, PlanMarksPresenceAndRemovalKeepsDaemonData) {
  TestDir d;
  std::string root = d / "vorn";
  d.write("vorn/bin/vornd", "exe");
  d.write("vorn/vornd.json", "{}\n");
  d.write("vorn/daemon/vornd.log", "keep");
  d.write("target", "keep too");
  // bin/vorn is a symlink to a file outside the root, so the plan must count the link itself as
  // present.
  ASSERT_EQ(::symlink((d / "target").c_str(), (root + "/bin/vorn").c_str()), 0);

  auto plan = uninstall_plan(root);
  ASSERT_EQ(plan.size(), 5u);
  std::vector<bool> present;
  for (auto& e : plan) present.push_back(e.present);
  EXPECT_EQ(present, (std::vector<bool>{true, true, true, false, false}));

  auto removed = uninstall_remove(root);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, (std::vector<std::string>{root + "/bin/vornd", root + "/bin/vorn", root + "/vornd.json"}));
  EXPECT_FALSE(std::filesystem::exists(root + "/bin"));  // left empty, so removed
  EXPECT_TRUE(std::filesystem::exists(root + "/daemon/vornd.log"));
  EXPECT_TRUE(std::filesystem::exists(d / "target"));  // the link went, not what it named

  // A second run finds nothing, reports an empty list rather than an error, and leaves the root
  // directory in place.
  auto again = uninstall_remove(root);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_TRUE(std::filesystem::exists(root));
}

TEST(Uninstall, ForeignFilesInBinSurviveAndAFailureStopsTheRemoval) {
  TestDir d;
  std::string root = d / "vorn";
  d.write("vorn/bin/vornd", "exe");
  d.write("vorn/bin/other", "theirs");
  // vorn-helper is a directory here, so removing it as a file fails partway through the list.
  d.write("vorn/vorn-helper/inside", "a directory where a file belongs");
  d.write("vorn/helper.json", "{}");

  auto removed = uninstall_remove(root);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, -32000);
  ASSERT_TRUE(removed.error().data);
  EXPECT_EQ(removed.error().data->op, "remove");
  EXPECT_EQ(removed.error().data->path, root + "/vorn-helper");
  EXPECT_EQ(removed.error().message.rfind("remove " + root + "/vorn-helper: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(root + "/bin/vornd"));  // done before the failure
  EXPECT_TRUE(std::filesystem::exists(root + "/helper.json"));  // after it: left
  EXPECT_TRUE(std::filesystem::exists(root + "/bin/other"));
}

}  // namespace
}  // namespace vorn::daemon
