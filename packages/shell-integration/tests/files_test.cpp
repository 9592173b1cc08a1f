/*
 * Checks the built-in integration files: their order, which of them carry a block, and, when
 * VORND_TEST_SOURCE_DIR is set, that each equals its tree script rebuilt by the same splicing plus
 * its block. Further tests check that the bash and zsh payloads share one identical ssh section.
 * They also check that fish assigns the same remote scripts once its quoting is undone, and that
 * each text passes its shell's -n check where that shell is installed. The hash and directory-name
 * formats are pinned with fixed values.
 */
#include "vorn/shell_integration/files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorn::shell_integration {
namespace {

// Reads the whole file in binary so bytes and line endings compare exactly; a file that cannot be
// opened gives an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Resumes the search after the inserted text, so a replacement that contains from, as "\\" to
// "\\\\" does, is not replaced again and the loop ends.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The tree's script with each "# vorn-splice: NAME" line replaced by
// common/NAME, then each "# vorn-splice-quoted: VAR NAME" by VAR assigned
// common/NAME in single quotes, as the embedder does.
std::string spliced_tree_script(const std::filesystem::path& package, std::string_view rel) {
  std::string text = read_file(package / "scripts" / rel);
  const std::string marker = "# vorn-splice: ";
  // A marker counts only at the start of a line with a newline after it. Otherwise the search
  // resumes at that line's end, or stops when there is none.
  for (size_t at = 0; (at = text.find(marker, at)) != std::string::npos;) {
    const size_t end = text.find('\n', at);
    if ((at != 0 && text[at - 1] != '\n') || end == std::string::npos) {
      at = end;
      continue;
    }
    const std::string name = text.substr(at + marker.size(), end - at - marker.size());
    const std::string part = read_file(package / "common" / name);
    EXPECT_FALSE(part.empty()) << rel << " splices " << name;
    // The marker line and its newline give way to the common file. The search then resumes after
    // the inserted text, so markers inside common files are left as written.
    text.replace(at, end + 1 - at, part);
    at += part.size();
  }
  const std::string quoted = "# vorn-splice-quoted: ";
  const bool fish = rel.ends_with(".fish");
  for (size_t at = 0; (at = text.find(quoted, at)) != std::string::npos;) {
    const size_t end = text.find('\n', at);
    // After the quoted marker the line holds VAR, a space, then the common file's name.
    const size_t space = text.find(' ', at + quoted.size());
    const std::string var = text.substr(at + quoted.size(), space - at - quoted.size());
    std::string part = read_file(package / "common" / text.substr(space + 1, end - space - 1));
    EXPECT_TRUE(part.ends_with('\n')) << rel << " splices " << var;
    // The common file's final newline is dropped so the closing quote follows the text directly;
    // the marker line's own newline stays, because the replace stops before it.
    part.pop_back();
    // Inside fish single quotes a backslash escapes a backslash, so each one is doubled to keep
    // the text intact; bash single quotes keep every byte as it is.
    if (fish) part = replaced(part, "\\", "\\\\");
    const std::string assignment = (fish ? "set -g " + var + " '" : var + "='") + part + "'";
    text.replace(at, end - at, assignment);
    at += assignment.size();
  }
  return text;
}

// The value of the single-quoted assignment to `var` in a payload, read as
// its shell reads it.
std::string quoted_value(std::string_view payload, std::string_view var, bool fish) {
  // Takes the text from after the opening quote up to the next single quote, undoing fish's
  // doubled backslashes. A missing assignment gives an empty string, which the callers treat as a
  // failure.
  const std::string head = fish ? "set -g " + std::string(var) + " '" : std::string(var) + "='";
  const size_t from = payload.find(head);
  if (from == std::string_view::npos) return "";
  const size_t begin = from + head.size();
  std::string value(payload.substr(begin, payload.find('\'', begin) - begin));
  return fish ? replaced(value, "\\\\", "\\") : value;
}

TEST(IntegrationFiles, SixFilesInTheirOrderEachTheTreeScriptAndItsBlock) {
  const auto files = integration_files();
  ASSERT_EQ(files.size(), 6u);
  const char* order[] = {"vorn-integration.bash",
                         "vorn-integration.zsh",
                         "vorn-integration.fish",
                         "zsh/.zshenv",
                         "fish/vendor_conf.d/vorn-shell-integration.fish",
                         "bash/vornd-env.bash"};
  // Without the source directory only the order and the blocks are checked.
  const char* source = std::getenv("VORND_TEST_SOURCE_DIR");
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].path, order[i]);
    const std::string_view block = integration_block(files[i].path);
    // The three payloads, first in the order, have blocks, and the three entry points have none.
    EXPECT_EQ(block.empty(), i >= 3) << files[i].path;
    if (!block.empty()) {
      EXPECT_TRUE(block.starts_with("\n# \xe2\x94\x80\xe2\x94\x80 vornd \xe2\x94\x80\xe2\x94\x80\n"));
      EXPECT_TRUE(block.ends_with("\n"));
      EXPECT_NE(block.find("__vorn_jump"), std::string_view::npos);
    }
    if (source != nullptr) {
      const auto package = std::filesystem::path(source) / "packages/shell-integration";
      EXPECT_EQ(files[i].text, spliced_tree_script(package, files[i].path) + std::string(block)) << files[i].path;
    }
  }
}

// The bash and zsh payloads carry the one ssh wrapper, spliced in whole.
TEST(IntegrationFiles, BashAndZshPayloadsCarryTheSharedSshWrapper) {
  const auto files = integration_files();
  const std::string_view bash = files[0].text, zsh = files[1].text;
  for (std::string_view payload : {bash, zsh}) {
    // No splice marker may be left, and the ssh() definition must occur exactly once.
    EXPECT_EQ(payload.find("\n# vorn-splice:"), std::string_view::npos);
    const size_t wrapper = payload.find("\n  ssh() {\n");
    ASSERT_NE(wrapper, std::string_view::npos);
    EXPECT_EQ(payload.find("\n  ssh() {\n", wrapper + 1), std::string_view::npos);
  }
  // The text between the ssh and hooks section markers must match byte for byte in both payloads.
  const auto section = [](std::string_view p) {
    const size_t from = p.find("# ---- ssh"), to = p.find("# ---- hooks");
    return p.substr(from, to - from);
  };
  EXPECT_EQ(section(bash), section(zsh));
}

// fish sends the remote host the same scripts as bash and zsh, backslashes
// and all.
TEST(IntegrationFiles, FishSendsTheSameRemoteScripts) {
  const auto files = integration_files();
  for (const char* var : {"__vorn_ssh_shim_script", "__vorn_ssh_two_stage", "__vorn_ssh_terminfo_script"}) {
    const std::string bash = quoted_value(files[0].text, var, false);
    EXPECT_FALSE(bash.empty()) << var;
    EXPECT_EQ(quoted_value(files[2].text, var, true), bash) << var;
  }
  // The printf line must reach bash with its backslashes as written; the fish comparison alone
  // would also pass if both had lost them.
  EXPECT_NE(quoted_value(files[0].text, "__vorn_ssh_shim_script", false).find(R"(printf -v c "\\\\u%04x")"),
            std::string::npos);
}

// The full texts, blocks included, must parse in their shells.
TEST(IntegrationFiles, FullTextsParse) {
  // mkdtemp fills in the X's and creates the directory; each file in turn is written to the same
  // path and checked there.
  char dir_template[] = "/tmp/shell-integration-lint-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  for (const IntegrationFile& f : integration_files()) {
    const std::string path(f.path);
    // Any path containing zsh goes to zsh, zsh/.zshenv included; other .fish paths go to fish; the
    // rest go to bash.
    const char* shell = path.find("zsh") != std::string::npos ? "zsh" : path.ends_with(".fish") ? "fish" : "bash";
    const auto file = dir / "script";
    std::ofstream(file, std::ios::binary) << f.text;
    const std::string probe = std::string("command -v ") + shell + " >/dev/null";
    // A shell that is not installed is skipped rather than failed.
    if (std::system(probe.c_str()) != 0) continue;
    // The -n option makes the shell parse the script without running it.
    const std::string cmd = std::string(shell) + " -n " + file.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << f.path;
  }
  std::filesystem::remove_all(dir);
}

TEST(IntegrationFiles, HashIsFnv1aOverPathsAndTexts) {
  // With no files the hash is the FNV-1a offset basis unchanged.
  EXPECT_EQ(integration_hash({}), 0xcbf29ce484222325ull);
  // FNV-1a of "a\0b\0", the bytes one file with path "a" and text "b" adds.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : std::string("a\0b\0", 4)) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  const IntegrationFile one[] = {{"a", "b"}};
  EXPECT_EQ(integration_hash(one), h);
  const IntegrationFile other[] = {{"a", "c"}};
  EXPECT_NE(integration_hash(other), h);
  // The boundary between path and text counts.
  const IntegrationFile moved[] = {{"ab", ""}};
  // Moving the b from text to path changes the hash, because the zero byte falls in a different
  // place.
  EXPECT_NE(integration_hash(moved), integration_hash(one));
}

TEST(IntegrationFiles, DirectoryNameHasSixteenHexDigits) {
  // Small hashes are zero-padded to sixteen digits.
  EXPECT_EQ(integration_dir_name("0.6.0", 0xc0ffeeull), "0.6.0-0000000000c0ffee");
  EXPECT_EQ(integration_dir_name("0.6.0", 0xfedcba9876543210ull), "0.6.0-fedcba9876543210");
}

}  // namespace
}  // namespace vorn::shell_integration
