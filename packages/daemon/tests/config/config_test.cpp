// vornd.toml: keys, aliases, clamps and the error line of every rejection.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "../sys/test_dir.hpp"
#include "vorn/daemon/config/config.hpp"

namespace vorn::daemon {
namespace {

using Errors = std::vector<std::string>;

// Blank, CRLF, tab-indented and comment-only text all give the defaults with no error. By default
// the backlog is 8 MiB, that is 8388608 bytes, spill-after is 600 s and exit-after is 30 s.
TEST(Config, EmptyAndCommentOnlyFilesGiveDefaults) {
  for (const char* text : {"", "\n\n", "# just a comment\n   \n\t# another\r\n"}) {
    auto r = config_parse(text);
    EXPECT_EQ(r.config, DaemonConfig()) << text;
    EXPECT_TRUE(r.errors.empty()) << text;
  }
  DaemonConfig d;
  EXPECT_EQ(d.yonder_takeover, "ask");
  EXPECT_EQ(d.spill_after, ConfigDuration::from_secs(600));
  EXPECT_EQ(d.exit_after, ConfigDuration::from_secs(30));
  EXPECT_EQ(d.vt_backlog_bytes, 8388608u);
  EXPECT_FALSE(d.yonder);
  EXPECT_TRUE(d.shell_integration);
  // The relay the runtime falls back to for an empty setting.
  EXPECT_EQ(d.yonder_relay, yonder_runtime::relay_base_url(""));
}

// One line per key. Underscores and a leading '+' are accepted in numbers. A '#' inside quotes
// stays, while a comment after the closing quote goes. exit-after-ms 1500 becomes 1 s plus
// 500000000 ns, and vt-backlog-kib 64 becomes 65536 bytes.
TEST(Config, EveryKeySetsItsField) {
  auto r = config_parse(
      "yonder = true\n"
      "shell-integration = false\n"
      "yonder-takeover = always\n"
      "yonder-relay = \"https://r.example/#frag # x\"  # trailing comment\n"
      "spill-after = 5\n"
      "exit-after-ms = 1500\n"
      "scrollback-lines = 20_000\n"
      "spill-keep-lines = 300\n"
      "spill-max-lines = +400\n"
      "vt-backlog-kib = 64\n");
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  const auto& c = r.config;
  EXPECT_TRUE(c.yonder);
  EXPECT_FALSE(c.shell_integration);
  EXPECT_EQ(c.yonder_takeover, "always");
  EXPECT_EQ(c.yonder_relay, "https://r.example/#frag # x");
  EXPECT_EQ(c.spill_after, ConfigDuration::from_secs(5));
  EXPECT_EQ(c.exit_after.secs, 1u);
  EXPECT_EQ(c.exit_after.nanos, 500000000u);
  EXPECT_EQ(c.scrollback_lines, 20000u);
  EXPECT_EQ(c.spill_keep_lines, 300u);
  EXPECT_EQ(c.spill_max_lines, 400u);
  EXPECT_EQ(c.vt_backlog_bytes, 65536u);
}

// Aliases in different units write the same field, and the later line wins. spill-after-ms 250
// replaces spill-after 5, giving 0 s plus 250000000 ns. kib 100 after mib 2 gives 102400 bytes,
// and in the other order mib 2 gives 2097152.
TEST(Config, LaterLinesOverrideAcrossAliases) {
  auto r = config_parse("spill-after = 5\nspill-after-ms = 250\nvt-backlog-mib = 2\nvt-backlog-kib = 100\n");
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.config.spill_after, (ConfigDuration{0, 250000000}));
  EXPECT_EQ(r.config.vt_backlog_bytes, 102400u);
  r = config_parse("vt-backlog-kib = 100\nvt-backlog-mib = 2\n");
  EXPECT_EQ(r.config.vt_backlog_bytes, 2097152u);
}

// Booleans must be lowercase true or false. Numbers must be unsigned whole numbers that fit in 64
// bits, with quotes stripped first. The backlog refuses mib 0 and kib 63 while kib 64 passes. Keys
// are case-sensitive and may not be quoted or empty.
TEST(Config, RejectedLinesNameTheLineAndKeepTheField) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"yonder = True", "line 1: yonder: expected true or false"},
      {"shell-integration = yes", "line 1: shell-integration: expected true or false, got yes"},
      {"yonder-takeover = never", "line 1: yonder-takeover: expected off, ask or always"},
      {"scrollback-lines = -5", "line 1: scrollback-lines: expected a whole number, got -5"},
      {"scrollback-lines = +", "line 1: scrollback-lines: expected a whole number, got +"},
      {"scrollback-lines =", "line 1: scrollback-lines: expected a whole number, got "},
      {"scrollback-lines = 1.5", "line 1: scrollback-lines: expected a whole number, got 1.5"},
      {"spill-after = 18446744073709551616", "line 1: spill-after: expected a whole number, got 18446744073709551616"},
      {"exit-after = \"1_0x\"", "line 1: exit-after: expected a whole number, got 1_0x"},
      {"vt-backlog-mib = 0", "line 1: vt-backlog-mib: expected a whole number, got 0"},
      {"vt-backlog-kib = 63", "line 1: vt-backlog-kib: expected a whole number, got 63"},
      {"SCROLLBACK-LINES = 5", "line 1: unknown key SCROLLBACK-LINES"},
      {"= 5", "line 1: unknown key "},
      {"\"yonder\" = true", "line 1: unknown key \"yonder\""},
      {"just words", "line 1: expected `key = value`"},
  };
  // Each bad line yields exactly one error and leaves every field at its default.
  for (const auto& c : cases) {
    auto r = config_parse(c.text);
    ASSERT_EQ(r.errors.size(), 1u) << c.text;
    EXPECT_EQ(r.errors[0], c.error);
    EXPECT_EQ(r.config, DaemonConfig()) << c.text;
  }
}

TEST(Config, ParsingGoesOnAfterBadLinesInLineOrder) {
  auto r = config_parse("# settings\r\nbogus\r\n\r\nscrollback-lines = 500\r\nyonder = 1\r\n");
  EXPECT_EQ(r.errors, (Errors{"line 2: expected `key = value`", "line 5: yonder: expected true or false"}));
  EXPECT_EQ(r.config.scrollback_lines, 500u);
}

// When only scrollback-lines = 500 is set, keep-lines comes out 500 and max-lines stays 100000. A
// max of 10 below a keep of 5000 is raised to 5000 without an error.
TEST(Config, ClampsKeepAndMaxLines) {
  auto r = config_parse("scrollback-lines = 500");
  EXPECT_EQ(r.config.spill_keep_lines, 500u);
  EXPECT_EQ(r.config.spill_max_lines, 100000u);
  r = config_parse("spill-keep-lines = 5000\nspill-max-lines = 10");
  EXPECT_EQ(r.config.spill_keep_lines, 5000u);
  EXPECT_EQ(r.config.spill_max_lines, 5000u);
  EXPECT_TRUE(r.errors.empty());
}

TEST(Config, QuotesAndCommentsInValues) {
  // Every leading and trailing quote goes; '#' inside quotes stays.
  auto r = config_parse("yonder-relay = \"https://a#b\"\"\nyonder-takeover = off\"\n");
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.config.yonder_relay, "https://a#b");
  EXPECT_EQ(r.config.yonder_takeover, "off");
  // Without quotes, '#' starts a comment, so the URL is cut there.
  r = config_parse("yonder-relay = https://a#b\n");
  EXPECT_EQ(r.config.yonder_relay, "https://a");
  r = config_parse("yonder-relay = \"\"https://a#b\"\n");  // the second quote closes: '#' cuts
  EXPECT_EQ(r.config.yonder_relay, "https://a");
  // An empty value is accepted and leaves the relay empty.
  r = config_parse("yonder-relay =\n");
  EXPECT_EQ(r.config.yonder_relay, "");
}

// mib 17592186044416 is 2^44, and times 2^20 it would be 2^64, so it saturates at UINT64_MAX. One
// less fits exactly. kib 2^54 times 1024 also reaches 2^64 and saturates. A duration of UINT64_MAX
// seconds converts to nanoseconds::max instead of wrapping.
TEST(Config, SaturatingBacklog) {
  auto r = config_parse("vt-backlog-mib = 17592186044416");
  EXPECT_EQ(r.config.vt_backlog_bytes, UINT64_MAX);
  r = config_parse("vt-backlog-mib = 17592186044415");
  EXPECT_EQ(r.config.vt_backlog_bytes, 17592186044415ull * 1048576);
  r = config_parse("vt-backlog-kib = 18014398509481984");
  EXPECT_EQ(r.config.vt_backlog_bytes, UINT64_MAX);
  EXPECT_EQ((ConfigDuration{UINT64_MAX, 0}).as_nanos(), std::chrono::nanoseconds::max());
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }
  // Writes the bytes in binary mode, so nothing is translated, and returns the file's path.
  std::string write(const std::string& name, const std::string& bytes) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  testing::TestDir tmp_;
  std::string dir_;
};

// A missing file is no error and gives the defaults. A directory fails with the system's text for
// errno 21. Invalid UTF-8 anywhere rejects the whole file with one error prefixed by its path, so
// even the valid first line is not applied.
TEST_F(ConfigFile, MissingUnreadableAndNotUtf8) {
  auto r = config_load(dir_ + "/absent.toml");
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.config, DaemonConfig());

  r = config_load(dir_);  // a directory
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], dir_ + ": Is a directory (os error 21)");

  auto bad = write("bad.toml", "yonder = true\nbogus\n\xff\xfe = 1\n");
  r = config_load(bad);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].rfind(bad + ": ", 0), 0u) << r.errors[0];
  EXPECT_EQ(r.config, DaemonConfig());

  auto good = write("good.toml", "exit-after = 7\n");
  r = config_load(good);
  EXPECT_EQ(r.config.exit_after, ConfigDuration::from_secs(7));
}

// None of these may block or read without bound; each is refused with one
// error and the defaults, and a file of exactly the bound is still read.
TEST_F(ConfigFile, OnlyBoundedRegularFilesAreRead) {
  std::string fifo = dir_ + "/fifo.toml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string zero = dir_ + "/zero.toml";
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  std::string big = write("big.toml", std::string(config_max_bytes + 1, '\n'));
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {fifo, fifo + ": not a regular file"},
      {zero, zero + ": not a regular file"},
      {big, big + ": larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto r = config_load(c.path);
    ASSERT_EQ(r.errors.size(), 1u) << c.path;
    EXPECT_EQ(r.errors[0], c.error);
    EXPECT_EQ(r.config, DaemonConfig());
  }
  // "exit-after = 9" is 14 characters, so with the newlines the file is exactly config_max_bytes
  // long.
  auto exact = write("exact.toml", "exit-after = 9" + std::string(config_max_bytes - 14, '\n'));
  auto r = config_load(exact);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.config.exit_after, ConfigDuration::from_secs(9));
}

// HOME and XDG_CONFIG_HOME are saved and then restored at the end. XDG_CONFIG_HOME is used only
// when it is non-empty and absolute. Otherwise the path is $HOME/.config/vorn/vornd.toml.
TEST_F(ConfigFile, LocationFollowsXdgConfigHome) {
  std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
  const char* saved_xdg = getenv("XDG_CONFIG_HOME");
  std::string saved_xdg_text = saved_xdg ? saved_xdg : "";
  setenv("HOME", "/home/u", 1);
  struct Case {
    const char* xdg;
    std::string path;
  } cases[] = {
      {"/cfg", "/cfg/vorn/vornd.toml"},
      {"", "/home/u/.config/vorn/vornd.toml"},
      {"relative/dir", "/home/u/.config/vorn/vornd.toml"},
      {nullptr, "/home/u/.config/vorn/vornd.toml"},
  };
  for (const auto& c : cases) {
    if (c.xdg)
      setenv("XDG_CONFIG_HOME", c.xdg, 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    auto p = config_path();
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, c.path);
  }
  setenv("HOME", saved_home.c_str(), 1);
  if (saved_xdg)
    setenv("XDG_CONFIG_HOME", saved_xdg_text.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace vorn::daemon
