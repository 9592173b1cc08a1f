// The integration plan per shell kind, the command prefix for the shim, the
// quoting, and the bash version probe against the real bash.
#include "vorn/daemon/session/shell_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace vorn::daemon {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Models where each variable comes from. A client value hides a daemon value of the same name, but
// client_env_has sees only the client map. bash_major stands in for the version probe, with 5 by
// default, and bin_dir is unset unless a test sets it.
struct World {
  std::map<std::string, std::string> client;  // the client's env list
  std::map<std::string, std::string> daemon;  // the daemon's environment
  std::optional<uint32_t> bash_major = 5;
  std::optional<std::string> bin_dir;

  // The lambdas capture this, so the returned inputs must not outlive the World. The fixed "/d"
  // and "/home/u" are the base of every expected path below, such as "/d/bash/vornd-env.bash".
  PlanInputs inputs() const {
    PlanInputs in;
    in.integration_dir = "/d";
    in.bin_dir = bin_dir;
    in.home = "/home/u";
    in.child_env_lookup = [this](std::string_view n) -> std::optional<std::string> {
      // Presence decides, not content: a client value of "" still hides the daemon's value.
      if (auto it = client.find(std::string(n)); it != client.end()) return it->second;
      if (auto it = daemon.find(std::string(n)); it != daemon.end()) return it->second;
      return std::nullopt;
    };
    in.client_env_has = [this](std::string_view n) { return client.count(std::string(n)) > 0; };
    // The probe stub ignores the shell path and always answers bash_major.
    in.bash_major_version = [this](const std::string&) { return bash_major; };
    return in;
  }
  ShellPlan plan(const std::string& shell, std::optional<std::string> command = std::nullopt) const {
    return shell_plan_build(shell, command, inputs());
  }
};

// The plan's env without the common part's trailing VORN_SHELL_INTEGRATION.
Env kind_env(const ShellPlan& p) {
  Env e = p.env;
  // Only the last entry is checked. When bin_dir is set, other shim entries follow
  // VORN_SHELL_INTEGRATION, and nothing is stripped.
  if (!e.empty() && e.back().first == "VORN_SHELL_INTEGRATION") e.pop_back();
  return e;
}

// Matching ignores case and accepts "bash5" and the ".exe" suffix. sh, dash, ksh and the empty
// name get no kind.
TEST(ShellPlan, KindsByFileName) {
  const std::pair<const char*, std::optional<ShellKind>> cases[] = {{"zsh", ShellKind::Zsh},
                                                                    {"bash", ShellKind::Bash},
                                                                    {"BASH", ShellKind::Bash},
                                                                    {"bash5", ShellKind::Bash},
                                                                    {"fish", ShellKind::Fish},
                                                                    {"pwsh", ShellKind::PowerShell},
                                                                    {"PowerShell.exe", ShellKind::PowerShell},
                                                                    {"sh", std::nullopt},
                                                                    {"dash", std::nullopt},
                                                                    {"ksh", std::nullopt},
                                                                    {"", std::nullopt}};
  for (const auto& [name, kind] : cases) EXPECT_EQ(shell_kind(name), kind) << name;
  EXPECT_EQ(shell_file_name("/usr/local/bin/BASH"), "BASH");
  // A trailing slash gives an empty file name, and so does a last component that is not valid
  // UTF-8, such as a lone 0xff byte.
  EXPECT_EQ(shell_file_name("/bin/"), "");
  EXPECT_EQ(shell_file_name("/bin/\xff"), "");
}

// With bash 5, the shell gets "--posix" and ENV points at the entry script. Because HISTFILE is
// unset, the plan sets it to the home's .bash_history and also adds a marker to unexport it again.
TEST(ShellPlan, BashFiveRunsInPosixModeWithTheEntryAsEnv) {
  World w;
  ShellPlan p = w.plan("/bin/bash");
  EXPECT_EQ(p.args, std::vector<std::string>{"--posix"});
  EXPECT_FALSE(p.no_login);
  EXPECT_EQ(kind_env(p), (Env{{"ENV", "/d/bash/vornd-env.bash"},
                              {"VORN_BASH_INJECT", "posix"},
                              {"HISTFILE", "/home/u/.bash_history"},
                              {"VORN_BASH_UNEXPORT_HISTFILE", "1"}}));
  EXPECT_EQ(p.env.back(), (std::pair<std::string, std::string>{"VORN_SHELL_INTEGRATION", "/d"}));
  EXPECT_FALSE(p.command);

  // The user's ENV travels along, also when empty; a set HISTFILE, even
  // empty, is left alone.
  w.daemon["ENV"] = "";
  w.client["HISTFILE"] = "";
  p = w.plan("/bin/bash");
  EXPECT_EQ(kind_env(p),
            (Env{{"ENV", "/d/bash/vornd-env.bash"}, {"VORN_BASH_INJECT", "posix"}, {"VORN_BASH_ENV", ""}}));

  // A probe that failed or printed garbage counts as a new bash.
  w.bash_major.reset();
  EXPECT_EQ(w.plan("/bin/bash").args, std::vector<std::string>{"--posix"});
}

// Bash below 5 gets the entry script through --rcfile and no_login instead of ENV. Its env then
// holds only the inject mode, with no ENV or HISTFILE entries.
TEST(ShellPlan, OldBashUsesRcfileWithoutLogin) {
  World w;
  w.bash_major = 3;
  ShellPlan p = w.plan("/usr/local/bin/bash");
  EXPECT_EQ(p.args, (std::vector<std::string>{"--rcfile", "/d/bash/vornd-env.bash"}));
  EXPECT_TRUE(p.no_login);
  EXPECT_EQ(kind_env(p), (Env{{"VORN_BASH_INJECT", "rcfile"}}));
}

TEST(ShellPlan, PosixlyCorrectBashAndOtherShellsStartPlain) {
  World w;
  // POSIXLY_CORRECT counts even when empty: bash then gets an entirely empty plan.
  w.daemon["POSIXLY_CORRECT"] = "";
  for (const char* shell : {"/bin/bash", "/bin/sh", "/bin/dash", "/usr/bin/pwsh"}) {
    // The daemon map is cleared for the other shells, so they start plain for their own reasons.
    // This includes pwsh, which has a known kind.
    if (std::string(shell) != "/bin/bash") w.daemon.clear();
    ShellPlan p = w.plan(shell);
    EXPECT_TRUE(p.args.empty() && p.env.empty() && p.env_remove.empty() && !p.no_login && !p.command) << shell;
  }
}

// zsh always gets ZDOTDIR=/d/zsh. An empty ZDOTDIR adds no saved value. A client value is saved in
// VORN_ZSH_ZDOTDIR, which comes before the override.
TEST(ShellPlan, ZshAndFishGetTheirDirectories) {
  World w;
  EXPECT_EQ(kind_env(w.plan("/bin/zsh")), (Env{{"ZDOTDIR", "/d/zsh"}}));
  w.daemon["ZDOTDIR"] = "";
  EXPECT_EQ(kind_env(w.plan("/bin/zsh")), (Env{{"ZDOTDIR", "/d/zsh"}}));
  w.client["ZDOTDIR"] = "/home/u/.zsh";
  EXPECT_EQ(kind_env(w.plan("/bin/zsh")), (Env{{"VORN_ZSH_ZDOTDIR", "/home/u/.zsh"}, {"ZDOTDIR", "/d/zsh"}}));

  // With no XDG_DATA_DIRS, fish gets "/d" prepended to "/usr/local/share:/usr/share". A set value
  // is saved verbatim in VORN_FISH_XDG_ORIG, trailing colon included, and "/d:" is prepended to
  // it.
  EXPECT_EQ(kind_env(w.plan("/usr/bin/fish")),
            (Env{{"XDG_DATA_DIRS", "/d:/usr/local/share:/usr/share"}, {"VORN_FISH_XDG_RESTORE", "1"}}));
  w.daemon["XDG_DATA_DIRS"] = "/opt/share:";
  EXPECT_EQ(kind_env(w.plan("/usr/bin/fish")), (Env{{"VORN_FISH_XDG_ORIG", "/opt/share:"},
                                                    {"XDG_DATA_DIRS", "/d:/opt/share:"},
                                                    {"VORN_FISH_XDG_RESTORE", "1"}}));
}

// Every pass-through variable the client did not send is removed, in the list's own order; only
// VORN_PROMPT_TOKEN came from the client here. With bin_dir set, VORN_BIN_DIR and VORN_REMOTE=1
// follow VORN_SHELL_INTEGRATION at the end.
TEST(ShellPlan, PassThroughVariablesOnlyFromTheClientAndTheShimLast) {
  World w;
  w.client["VORN_PROMPT_TOKEN"] = "t";
  w.daemon["VORN_DEBUG_SSH"] = "1";
  w.bin_dir = "/home/u/.local/share/vorn/bin";
  ShellPlan p = w.plan("/bin/zsh");
  std::vector<std::string> expected_removed;
  for (std::string_view v : shell_passthrough_vars)
    if (v != "VORN_PROMPT_TOKEN") expected_removed.emplace_back(v);
  EXPECT_EQ(p.env_remove, expected_removed);
  const Env tail(p.env.end() - 3, p.env.end());
  EXPECT_EQ(
      tail,
      (Env{{"VORN_SHELL_INTEGRATION", "/d"}, {"VORN_BIN_DIR", "/home/u/.local/share/vorn/bin"}, {"VORN_REMOTE", "1"}}));
}

TEST(ShellPlan, ACommandGetsThePathPrefixForKnownShellsOnly) {
  World w;
  // Without a bin_dir, the plan carries no command at all, not merely a command without a prefix.
  EXPECT_FALSE(w.plan("/bin/bash", "ls").command) << "no shim, no prefix";
  w.bin_dir = "/h/it's/bin";
  ShellPlan p = w.plan("/bin/bash", "ls");
  // The single quote in the path becomes '\'' inside POSIX single quotes. With a command, env
  // holds only VORN_REMOTE and no integration entries.
  EXPECT_EQ(p.command, "PATH='/h/it'\\''s/bin':\"$PATH\"; export PATH\nls");
  EXPECT_EQ(p.env, (Env{{"VORN_REMOTE", "1"}}));
  EXPECT_TRUE(p.args.empty() && p.env_remove.empty());
  // fish gets set -gx instead, with the quote escaped by a backslash.
  EXPECT_EQ(w.plan("/usr/bin/fish", "ls").command, "set -gx PATH '/h/it\\'s/bin' $PATH\nls");
  // Exact names only: BASH and pwsh get nothing.
  for (const char* shell : {"/usr/local/bin/BASH", "/usr/bin/pwsh"}) {
    p = w.plan(shell, "ls");
    EXPECT_FALSE(p.command) << shell;
    EXPECT_TRUE(p.env.empty()) << shell;
  }
}

// For duplicate names in the option list the later entry wins: "/client" beats "/first". Daemon
// variables arrive as "NAME=value" strings. VORN_HISTORY_SCOPE came from the client, so it is
// kept. VORN_FLAGS_DIR exists only in the daemon, so it is removed once.
TEST(ShellPlan, SpawnPlannerLooksAtTheClientFirstThenTheDaemon) {
  SpawnOptions options;
  options.env = {{"ZDOTDIR", "/first"}, {"ZDOTDIR", "/client"}, {"VORN_HISTORY_SCOPE", "shared"}};
  const ShellPlanner planner = shell_planner("/d", options,
                                             {"ZDOTDIR=/daemon", "XDG_DATA_DIRS=/daemon/share", "VORN_FLAGS_DIR=/f"});
  ShellPlan p = planner("/bin/zsh", std::nullopt, "/home/u");
  EXPECT_EQ(kind_env(p), (Env{{"VORN_ZSH_ZDOTDIR", "/client"}, {"ZDOTDIR", "/d/zsh"}}));
  EXPECT_EQ(std::count(p.env_remove.begin(), p.env_remove.end(), "VORN_HISTORY_SCOPE"), 0);
  EXPECT_EQ(std::count(p.env_remove.begin(), p.env_remove.end(), "VORN_FLAGS_DIR"), 1);
  p = planner("/usr/bin/fish", std::nullopt, "/home/u");
  // The client sent no XDG_DATA_DIRS, so fish saves the daemon's value.
  EXPECT_EQ(kind_env(p).front(), (std::pair<std::string, std::string>{"VORN_FISH_XDG_ORIG", "/daemon/share"}));
  // A requested command travels with the options.
  options.command = "make";
  // The planner's arguments are the shell, the bin directory and the home. Plain sh still gets the
  // POSIX prefix for a command, although it gets no integration of its own.
  EXPECT_EQ(shell_planner("/d", options, {})("/bin/sh", "/b", "/home/u").command,
            "PATH='/b':\"$PATH\"; export PATH\nmake");
}

TEST(ShellPlan, Quoting) {
  // The quote closes the quoted run, is given as \', and a new quoted run opens.
  EXPECT_EQ(shell_single_quote("a'b"), "'a'\\''b'");
  // Inside fish single quotes, a backslash and a quote are each escaped with a backslash, so a\'b
  // becomes 'a\\\'b'.
  EXPECT_EQ(fish_quote("a\\'b"), "'a\\\\\\'b'");
}

TEST(ShellPlan, BashMajorParsing) {
  // Spaces around the number and one leading plus are allowed, up to the full 32-bit range.
  // Overflow, a decimal point, a minus, a doubled plus, empty text and words give no value.
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {{"5\n", 5u},
                                                                   {"  +3 \n", 3u},
                                                                   {"4294967295", 4294967295u},
                                                                   {"4294967296", std::nullopt},
                                                                   {"", std::nullopt},
                                                                   {"5.2", std::nullopt},
                                                                   {"-1", std::nullopt},
                                                                   {"++5", std::nullopt},
                                                                   {"garbage", std::nullopt}};
  for (const auto& [text, v] : cases) EXPECT_EQ(parse_bash_major(text), v) << text;
}

// Needs a real bash of major version 4 or higher at /bin/bash. A doubled slash in the path must
// give the same answer, and a missing binary gives none.
TEST(ShellPlan, ProbeAsksTheRealBashOnce) {
  const auto v = pty_bash_major_version("/bin/bash");
  ASSERT_TRUE(v);
  EXPECT_GE(*v, 4u);
  EXPECT_EQ(pty_bash_major_version("/bin//bash"), v);
  EXPECT_EQ(pty_bash_major_version("/nonexistent/bash"), std::nullopt);
}

}  // namespace
}  // namespace vorn::daemon
