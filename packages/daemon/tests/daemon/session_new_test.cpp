// The shell-integration refresh before a spawn: the setting, the directory
// it returns, and the log line when the files cannot be written.
#include "vorn/daemon/daemon/session_new.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon_fixture.hpp"
#include "vorn/daemon/session/shell_files.hpp"
#include "vorn/daemon/sys/version.hpp"

namespace vorn::daemon {
namespace {

using ShellintRefresh = testing::StateFixture;

TEST_F(ShellintRefresh, WritesUnderTheDataDirectoryUnlessTurnedOff) {
  state->data_dir = dir.sub("data");
  state->config.shell_integration = false;
  EXPECT_EQ(integration_write_bash_copy(*state), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir.sub("data")));

  state->config.shell_integration = true;
  auto got = integration_write_bash_copy(*state);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, integration_versioned_dir(dir.sub("data/shell-integration"), vornd_version));
  EXPECT_TRUE(integration_copy_present(*got));
  EXPECT_EQ(log(), "");
}

TEST_F(ShellintRefresh, AFailedWriteIsLoggedAndGivesNone) {
  std::ofstream(dir.sub("data")) << "a file, not a directory";
  state->data_dir = dir.sub("data");
  EXPECT_EQ(integration_write_bash_copy(*state), std::nullopt);
  EXPECT_NE(log().find("shell integration disabled: create " + dir.sub("data")), std::string::npos) << log();
}

}  // namespace
}  // namespace vorn::daemon
