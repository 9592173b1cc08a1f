#include "vorn/shellint/files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorn::shellint {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ShellintFiles, SixFilesInTheirOrderEachTheTreeScriptAndItsBlock) {
  const auto files = shellint_files();
  ASSERT_EQ(files.size(), 6u);
  const char* order[] = {"vorn-integration.bash", "vorn-integration.zsh", "vorn-integration.fish", "zsh/.zshenv",
                         "fish/vendor_conf.d/vorn-shell-integration.fish", "bash/vornd-env.bash"};
  const char* source = std::getenv("VORND_TEST_SOURCE_DIR");
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].path, order[i]);
    const std::string_view block = shellint_block(files[i].path);
    EXPECT_EQ(block.empty(), i >= 3) << files[i].path;
    if (!block.empty()) {
      EXPECT_TRUE(block.starts_with("\n# \xe2\x94\x80\xe2\x94\x80 vornd \xe2\x94\x80\xe2\x94\x80\n"));
      EXPECT_TRUE(block.ends_with("\n"));
      EXPECT_NE(block.find("__vorn_jump"), std::string_view::npos);
    }
    if (source != nullptr) {
      const auto path = std::filesystem::path(source) / "packages/shell-integration/scripts" / files[i].path;
      EXPECT_EQ(files[i].text, read_file(path) + std::string(block)) << files[i].path;
    }
  }
}

// The full texts, blocks included, must parse in their shells.
TEST(ShellintFiles, FullTextsParse) {
  char dir_template[] = "/tmp/shellint-lint-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  for (const IntegrationFile& f : shellint_files()) {
    const std::string path(f.path);
    const char* shell = path.find("zsh") != std::string::npos ? "zsh"
                        : path.ends_with(".fish")             ? "fish"
                                                              : "bash";
    const auto file = dir / "script";
    std::ofstream(file, std::ios::binary) << f.text;
    const std::string probe = std::string("command -v ") + shell + " >/dev/null";
    if (std::system(probe.c_str()) != 0) continue;
    const std::string cmd = std::string(shell) + " -n " + file.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << f.path;
  }
  std::filesystem::remove_all(dir);
}

TEST(ShellintFiles, HashIsFnv1aOverPathsAndTexts) {
  EXPECT_EQ(shellint_hash({}), 0xcbf29ce484222325ull);
  // FNV-1a of "a\0b\0", the bytes one file with path "a" and text "b" adds.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : std::string("a\0b\0", 4)) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  const IntegrationFile one[] = {{"a", "b"}};
  EXPECT_EQ(shellint_hash(one), h);
  const IntegrationFile other[] = {{"a", "c"}};
  EXPECT_NE(shellint_hash(other), h);
  // The boundary between path and text counts.
  const IntegrationFile moved[] = {{"ab", ""}};
  EXPECT_NE(shellint_hash(moved), shellint_hash(one));
}

TEST(ShellintFiles, DirectoryNameHasSixteenHexDigits) {
  EXPECT_EQ(shellint_dir_name("0.6.0", 0xc0ffeeull), "0.6.0-0000000000c0ffee");
  EXPECT_EQ(shellint_dir_name("0.6.0", 0xfedcba9876543210ull), "0.6.0-fedcba9876543210");
}

}  // namespace
}  // namespace vorn::shellint
