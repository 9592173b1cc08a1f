// Building the shell-integration plan and probing bash's major version.
#include "vorn/daemon/session/shell_plan.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "vorn/base/unique_fd.hpp"
#include "vorn/base/utf8.hpp"

// The process environment, copied for the probe without its startup-file variables.
extern char** environ;

namespace vorn::daemon {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// is_set counts an empty value as set; is_set_nonempty does not.
bool is_set(const std::optional<std::string>& v) { return v.has_value(); }
bool is_set_nonempty(const std::optional<std::string>& v) { return v && !v->empty(); }

// A command was requested: only the PATH prefix for the shim, for the shells
// whose syntax we know.
ShellPlan command_plan(const std::string& name, const std::string& command, const PlanInputs& in) {
  // Names are compared exactly here, without the lowercasing that shell_kind applies.
  static constexpr std::string_view posix_names[] = {"sh", "zsh", "ksh", "ash", "bash", "dash", "bash5"};
  ShellPlan plan;
  if (!in.bin_dir || utf8_validate(*in.bin_dir)) return plan;
  std::string prefix;
  if (name == "fish") {
    // The prefix puts bin_dir first on PATH, quoted in the shell's own syntax, ahead of the
    // requested command.
    prefix = "set -gx PATH " + fish_quote(*in.bin_dir) + " $PATH\n";
  } else if (std::find(std::begin(posix_names), std::end(posix_names), name) != std::end(posix_names)) {
    prefix = "PATH=" + shell_single_quote(*in.bin_dir) + ":\"$PATH\"; export PATH\n";
  } else {
    // Other shells get an empty plan, so the command runs without the PATH prefix.
    return plan;
  }
  plan.command = prefix + command;
  plan.env.emplace_back("VORN_REMOTE", "1");
  return plan;
}

// Passthrough variables are removed from the child unless the client sent them.
void common_part(ShellPlan& plan, const PlanInputs& in) {
  for (std::string_view var : shell_passthrough_vars)
    if (!in.client_env_has(var)) plan.env_remove.emplace_back(var);
  plan.env.emplace_back("VORN_SHELL_INTEGRATION", in.integration_dir);
  if (in.bin_dir) {
    plan.env.emplace_back("VORN_BIN_DIR", *in.bin_dir);
    plan.env.emplace_back("VORN_REMOTE", "1");
  }
}

}  // namespace

// Case-insensitive: "Bash" and "PWSH.EXE" match as well, and any other name gives nullopt.
std::optional<ShellKind> shell_kind(std::string_view file_name) {
  const std::string name = ascii_lower(file_name);
  if (name == "zsh") return ShellKind::Zsh;
  if (name == "bash" || name == "bash5") return ShellKind::Bash;
  if (name == "fish") return ShellKind::Fish;
  if (name == "pwsh" || name == "pwsh.exe" || name == "powershell" || name == "powershell.exe")
    return ShellKind::PowerShell;
  return std::nullopt;
}

// "/bin/zsh" gives "zsh" and a bare "fish" stays as it is; a trailing '/', ".", ".." or an empty
// name gives "".
std::string shell_file_name(std::string_view shell_path) {
  if (!shell_path.empty() && shell_path.back() == '/') return "";
  const size_t slash = shell_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? shell_path : shell_path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || utf8_validate(name)) return "";
  return std::string(name);
}

// Each quote closes the quoting, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Inside fish single quotes a backslash becomes two backslashes and a quote becomes
// backslash-quote.
std::string fish_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\'')
      out += "\\'";
    else
      out += c;
  }
  return out + "'";
}

// A command skips integration entirely. Names shell_kind does not know fall to the PowerShell case
// and get an empty plan without the common part.
ShellPlan shell_plan_build(const std::string& shell, const std::optional<std::string>& command, const PlanInputs& in) {
  const std::string name = shell_file_name(shell);
  if (command) return command_plan(name, *command, in);

  const std::optional<ShellKind> kind = shell_kind(name);
  ShellPlan plan;
  const std::string dir = in.integration_dir;
  const std::string bash_entry = dir + "/bash/vornd-env.bash";
  switch (kind.value_or(ShellKind::PowerShell)) {
    case ShellKind::Zsh: {
      // A set, non-empty ZDOTDIR is saved in VORN_ZSH_ZDOTDIR before ZDOTDIR is pointed at the
      // integration's zsh directory.
      const auto zdotdir = in.child_env_lookup("ZDOTDIR");
      if (is_set_nonempty(zdotdir)) plan.env.emplace_back("VORN_ZSH_ZDOTDIR", *zdotdir);
      plan.env.emplace_back("ZDOTDIR", dir + "/zsh");
      break;
    }
    case ShellKind::Bash: {
      // bash in POSIX-correct mode by the user's wish stays untouched.
      if (is_set(in.child_env_lookup("POSIXLY_CORRECT"))) return plan;
      const auto major = in.bash_major_version(shell);
      // bash 3 and older get the entry as --rcfile and no login shell. Version 4 and newer, and a
      // version the probe could not read, start with --posix and ENV naming the entry.
      if (major && *major < 4) {
        plan.args = {"--rcfile", bash_entry};
        plan.no_login = true;
        plan.env.emplace_back("VORN_BASH_INJECT", "rcfile");
      } else {
        plan.args = {"--posix"};
        plan.env.emplace_back("ENV", bash_entry);
        plan.env.emplace_back("VORN_BASH_INJECT", "posix");
        // An ENV the user already had is kept in VORN_BASH_ENV, since ENV itself is replaced.
        if (const auto env = in.child_env_lookup("ENV"); is_set(env)) plan.env.emplace_back("VORN_BASH_ENV", *env);
        // Without HISTFILE, history goes to .bash_history under home, with a flag to unexport it
        // again.
        if (!is_set(in.child_env_lookup("HISTFILE"))) {
          plan.env.emplace_back("HISTFILE", in.home + "/.bash_history");
          plan.env.emplace_back("VORN_BASH_UNEXPORT_HISTFILE", "1");
        }
      }
      break;
    }
    case ShellKind::Fish: {
      const auto data_dirs = in.child_env_lookup("XDG_DATA_DIRS");
      // The integration directory goes first in XDG_DATA_DIRS, ahead of the original list or, when
      // that is unset or empty, the XDG default "/usr/local/share:/usr/share".
      if (is_set_nonempty(data_dirs)) {
        plan.env.emplace_back("VORN_FISH_XDG_ORIG", *data_dirs);
        plan.env.emplace_back("XDG_DATA_DIRS", dir + ":" + *data_dirs);
      } else {
        plan.env.emplace_back("XDG_DATA_DIRS", dir + ":/usr/local/share:/usr/share");
      }
      plan.env.emplace_back("VORN_FISH_XDG_RESTORE", "1");
      break;
    }
    case ShellKind::PowerShell: return plan;
  }
  common_part(plan, in);
  return plan;
}

ShellPlanner shell_planner(std::string integration_dir, const SpawnOptions& options,
                           std::vector<std::string> environment) {
  // The planner keeps its own copies of the directory, the client's variables, the command and the
  // environment, and builds PlanInputs afresh on each call.
  return [dir = std::move(integration_dir), client = options.env, command = options.command,
          environment = std::move(environment)](const std::string& shell, const std::optional<std::string>& bin_dir,
                                                const std::string& home) {
    PlanInputs in;
    in.integration_dir = dir;
    in.bin_dir = bin_dir;
    in.home = home;
    // The client's variables win over the base environment, and among them the last entry for a
    // name wins.
    in.child_env_lookup = [&](std::string_view name) -> std::optional<std::string> {
      for (auto it = client.rbegin(); it != client.rend(); ++it)
        if (it->first == name) return it->second;
      return pty_env_lookup(environment, name);
    };
    in.client_env_has = [&](std::string_view name) {
      return std::any_of(client.begin(), client.end(), [&](const auto& kv) { return kv.first == name; });
    };
    in.bash_major_version = pty_bash_major_version;
    return shell_plan_build(shell, command, in);
  };
}

// Trims ASCII whitespace and one leading '+', then accepts digits only: " 5\n" gives 5, while
// "4.2", "" and values past UINT32_MAX give nullopt.
std::optional<uint32_t> parse_bash_major(std::string_view output) {
  const std::string text = utf8_lossy(output);
  std::string_view s = text;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

namespace {

// Runs bash -c to echo BASH_VERSINFO[0] and returns all it wrote to stdout, or nullopt when the
// pipe or the spawn fails.
std::optional<std::string> run_bash_probe(const std::string& path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(fds[0]), write_end(fds[1]);

  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('='));
    // Leaving out BASH_ENV and ENV, together with --norc and --noprofile below, means no startup
    // file runs, so the output is only the version.
    if (name != "BASH_ENV" && name != "ENV") env.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = path, a1 = "--norc", a2 = "--noprofile", a3 = "-c", a4 = "echo \"${BASH_VERSINFO[0]}\"";
  char* argv[] = {arg0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 onto fd 1 gives the child a stdout without close-on-exec, while the pipe's own
  // descriptors close at exec.
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading, or read never sees end of file after
  // bash exits.
  write_end.reset();
  if (err != 0) return std::nullopt;

  std::string out;
  char buf[256];
  while (true) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  int status;
  // The child is reaped after its output is read; its exit status is not used.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

}  // namespace

// Results, nullopt included, are cached per path for the life of the process, so each path spawns
// bash at most once. The lock is held across the probe, so concurrent callers wait.
std::optional<uint32_t> pty_bash_major_version(const std::string& path) {
  static std::mutex mutex;
  static std::vector<std::pair<std::filesystem::path, std::optional<uint32_t>>> cache;
  std::lock_guard lock(mutex);
  const std::filesystem::path key(path);
  for (const auto& [p, v] : cache)
    if (p == key) return v;
  std::optional<uint32_t> result;
  if (auto out = run_bash_probe(path)) result = parse_bash_major(*out);
  cache.emplace_back(key, result);
  return result;
}

}  // namespace vorn::daemon
