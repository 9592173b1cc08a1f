// `vornd install --from <path> [--by <label>] [--force]` and
// `vornd uninstall [--yes]`: the command-line faces of the install root.
#include <signal.h>

#include <cstdio>

#include "vorn/base/format.hpp"
#include "vorn/daemon/cli/front_ends.hpp"
#include "vorn/daemon/install/install.hpp"
#include "vorn/daemon/install/uninstall_plan.hpp"
#include "vorn/daemon/sys/lock.hpp"
#include "vorn/daemon/sys/paths.hpp"
#include "vorn/daemon/sys/print.hpp"

namespace vorn::daemon {

namespace {}  // namespace

// Flags are read left to right: `--from` and `--by` each take the next argument, a repeated flag
// keeps its last value, and any other word stops with an error. For example, `--by a --force
// --from /tmp/v` gives from "/tmp/v", by "a" and force true.
Status run_install(const Args& args) {
  std::optional<std::string> from;
  std::optional<std::string> by;
  bool force = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--from" || a == "--by") {
      // The bound check runs before `++i`, so a trailing `--from` or `--by` with no value is
      // reported instead of reading past the end of args.
      if (i + 1 >= args.size()) return make_error(a == "--from" ? "--from needs a path" : "--by needs a label");
      (a == "--from" ? from : by) = args[++i];
    } else if (a == "--force") {
      force = true;
    } else {
      return make_error(vorn::format("install: unexpected argument {}", a));
    }
  }
  if (!from) return make_error("install: --from <path> is required");
  auto root = install_root();
  if (!root) return make_error(root.error_text());
  // Without `--by` the label passed on is "unknown"; `force` is handed through unchanged.
  auto manifest = install_binary(*root, *from, by.value_or("unknown"), force);
  if (!manifest) return make_error(manifest.error().message);

  const InstallPaths paths = install_paths(*root);
  print_text(vorn::format("installed vornd {} to {}\n  {}\n  {}\n  {}\n", manifest->version, *root, paths.daemon_path,
                          paths.shim_path, paths.manifest_path));

  // A running daemon takes the new executable over when its last session ends.
  auto info = lock_read_info(path_join(*root, "daemon"));
  // The conditions short-circuit in order. A missing lock record, or one with a zero start time,
  // gets no signal at all. SIGUSR1 goes out whenever the record has a start time, even if the
  // versions match, but the notice is printed only when the signal was delivered and the running
  // version differs from the one just installed.
  if (info && info->started != 0 && ::kill(info->pid, SIGUSR1) == 0 && info->version != manifest->version)
    print_text(
        vorn::format("the running vornd {} (pid {}) switches to it when its last session ends; `vornd restart` "
                     "switches now\n",
                     info->version, info->pid));
  return {};
}

// Only `--yes` and `-y` are accepted, in any number. Anything else fails before the install root
// is even looked up.
Status run_uninstall(const Args& args) {
  for (const auto& a : args)
    if (a != "--yes" && a != "-y") return make_error(vorn::format("uninstall: unexpected argument {}", a));
  // Every argument that survived the loop is a yes flag, so any argument at all means yes.
  bool yes = !args.empty();
  auto root = install_root();
  if (!root) return make_error(root.error_text());

  std::string out = "vornd uninstall would remove:\n";
  // Entries the plan marks as absent are still listed, tagged "(not present)".
  for (const auto& entry : uninstall_plan(*root))
    out += vorn::format("  {}{}\n", entry.path, entry.present ? "" : "  (not present)");
  out += "Running sessions are not ended; `vornd kill` them first for a clean host.\n";
  // The default is a dry run: the listing is printed and nothing is touched.
  if (!yes) {
    print_text(out + "\nNothing removed. Re-run with --yes to remove them.\n");
    return {};
  }
  print_text(out);
  auto removed = uninstall_remove(*root);
  if (!removed) return make_error(removed.error().message);
  // An empty removal list is reported as "Nothing to remove." rather than an empty "removed"
  // block.
  if (removed->empty()) {
    print_text("\nNothing to remove.\n");
    return {};
  }
  std::string done = "\n";
  for (const auto& p : *removed) done += vorn::format("removed {}\n", p);
  print_text(done);
  return {};
}

}  // namespace vorn::daemon
