// Shared by the state tests: a temporary data directory, file helpers, and a
// store opened on it with a manual clock.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "vorn/base/clock.hpp"
#include "vorn/test_support/test_dir.hpp"
#include "vorn/yonder_runtime/state/db.hpp"
#include "vorn/yonder_runtime/state/secrets.hpp"

namespace vorn::yonder_runtime::testing {

using vorn::test_support::TestDir;

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline unsigned file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A store on a fresh directory: yonder-state.json and yonder-secrets.json.
struct StoreFixture : ::testing::Test {
  TestDir dir;
  ManualClock clock;
  std::string state_path = dir / "yonder-state.json";
  std::string secrets_path = dir / "yonder-secrets.json";
  std::shared_ptr<FileSecretStore> secrets = std::make_shared<FileSecretStore>(secrets_path);
  std::unique_ptr<StateStore> store;

  void SetUp() override {
    clock.set_wall_unix_secs(1'700'000'000);
    open();
  }

  void open() {
    auto opened = state_open(state_path, StateFormat::Json, secrets, clock);
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    store = std::make_unique<StateStore>(std::move(opened).value());
  }

  // Makes every save fail: a directory where the file's new name goes.
  void block_saves() { std::filesystem::create_directory(state_path + ".tmp"); }
  void unblock_saves() { std::filesystem::remove(state_path + ".tmp"); }
};

}  // namespace vorn::yonder_runtime::testing
