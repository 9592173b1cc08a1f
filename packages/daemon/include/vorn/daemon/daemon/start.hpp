// daemon_start: turns the process into a ready daemon (lock, log, settings,
// spill directory, socket, lock record, pipes, start line) and hands it all
// over as one DaemonState. Releasing that state undoes it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/daemon/daemon/remote_ports.hpp"
#include "vorn/daemon/daemon/state.hpp"

namespace vorn::daemon {

inline constexpr const char* lock_fd_env = "VORND_LOCK_FD";

struct StartOptions {
  int inherited_lock = -1;                   // the in-process restart after a failed exec
  std::optional<std::string> reexec_failure;  // goes into the lock record
  QuicStarter quic;                           // none: the daemon runs without QUIC
  RuntimeStarter runtime = start_runtime_unavailable;
};

struct StartResult {
  enum class Kind { Started, AlreadyRunning, Failed } kind = Kind::Failed;
  std::unique_ptr<DaemonState> state;
  std::string error;
};

StartResult daemon_start(StartOptions options);

// Blocks the signals the daemon handles until daemon_start installs their
// handlers again: before a re-execution, whose new image starts without them.
void block_daemon_signals();

// The lock of step 3: the inherited descriptor, else the one named by
// VORND_LOCK_FD (removed from the environment), else the lock file itself.
struct LockTake {
  enum class Kind { Held, AlreadyRunning, Failed } kind = Kind::Failed;
  UniqueFd fd;
  std::string error;
  bool reexec_mark = false;  // VORND_LOCK_FD was in the environment
};
LockTake take_daemon_lock(const std::string& lock_path, int inherited_lock);

// The stale-spill scan: removes spill subdirectories whose `lock` is missing
// or not held; returns the removed paths in listing order.
// Only entries named like a daemon's own directory are looked at, and only
// when the root is a directory of this user, not a link.
std::vector<std::string> stale_spill_scan(const std::string& spill_root);

// A process id in decimal: the only names of spill subdirectories.
bool is_spill_dir_name(std::string_view name);

// This daemon's spill directory {spill_root}/{pid}, emptied and locked, or
// the text for "spill disabled: {}".
Result<SpillDir> own_spill_dir(const std::string& spill_root, int pid);

// Removes a directory tree; false when something could not be removed.
bool remove_tree(const std::string& path);

}  // namespace vorn::daemon
