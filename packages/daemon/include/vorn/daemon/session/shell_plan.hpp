// Shell kinds and the integration plan: how the spawn makes the user's own
// shell load the integration scripts without touching its start-up files.
// bash runs in POSIX mode with ENV naming the entry file (--rcfile before
// bash 4), zsh gets a ZDOTDIR holding the entry .zshenv, fish finds a vendor
// configuration file through XDG_DATA_DIRS. Each entry file puts back what it
// was given, so the programs the shell starts see the user's own values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/daemon/session/pty.hpp"

namespace vorn::daemon {

enum class ShellKind { Zsh, Bash, Fish, PowerShell };

// By file name, ASCII case folded; none for sh, dash, ksh and the rest.
std::optional<ShellKind> shell_kind(std::string_view file_name);

// The last component of the path when it is a normal name in valid UTF-8,
// else "".
std::string shell_file_name(std::string_view shell_path);

// 'text' for POSIX shells, each ' written as '\''.
std::string shell_single_quote(std::string_view text);
// 'text' for fish: backslashes doubled, then each ' written as \'.
std::string fish_quote(std::string_view text);

// What building a plan needs besides the shell.
struct PlanInputs {
  std::string integration_dir;
  std::optional<std::string> bin_dir;  // the shim's directory when installed
  std::string home;
  // The value the shell would otherwise see: the client's last entry, else
  // the daemon's own environment.
  std::function<std::optional<std::string>(std::string_view)> child_env_lookup;
  // True when the client's env list names the variable.
  std::function<bool(std::string_view)> client_env_has;
  std::function<std::optional<uint32_t>(const std::string&)> bash_major_version;
};

// The plan for `shell` with the optional requested command.
ShellPlan shell_plan_build(const std::string& shell, const std::optional<std::string>& command,
                           const PlanInputs& inputs);

// The spawn's planner for `integration_dir`: lookups over the client's env
// list of `options` and then `environment`, the real bash probe.
ShellPlanner shell_planner(std::string integration_dir, const SpawnOptions& options,
                           std::vector<std::string> environment);

// The settings the desktop terminal sends, in this order; an integrated shell
// sees one only when the client sent it.
inline constexpr std::string_view shell_passthrough_vars[] = {
    "VORN_SSH_INTEGRATION",   "VORN_ASKPASS_HOSTS",        "VORN_ASKPASS_ALIAS",      "VORN_HELPER_HOSTS",
    "VORN_PERSIST_DIR",       "VORN_REMOTE_HELPER_POLICY", "VORN_REMOTE_SHELL",       "VORN_FLAGS_DIR",
    "VORN_PROMPT_TOKEN",      "VORN_HISTORY_SCOPE",        "VORN_HISTORY_UP_ARROW",   "VORN_CLI_ALIASES",
    "VORN_PROGRESS_COMMANDS", "VORN_PANE_HISTORY",         "VORN_STRIP_CJK_WRAP_PAD", "VORN_DEBUG_SSH",
};

// The major version bash prints for ${BASH_VERSINFO[0]}: trimmed, one '+'
// allowed, a decimal that fits 32 bits; none otherwise.
std::optional<uint32_t> parse_bash_major(std::string_view output);

// Runs `path --norc --noprofile -c 'echo "${BASH_VERSINFO[0]}"'` once per
// path for the daemon's life (paths compared component by component) and
// remembers the answer, none included.
std::optional<uint32_t> pty_bash_major_version(const std::string& path);

}  // namespace vorn::daemon
