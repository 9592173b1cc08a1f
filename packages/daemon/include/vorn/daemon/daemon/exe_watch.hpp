// The binary-change watch: notices that the daemon's executable was replaced,
// asks the new file for its version on the short-lived `exe-probe` thread,
// and turns the answer into a pending update (or a refusal) on the loop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "vorn/base/channel.hpp"
#include "vorn/base/clock.hpp"
#include "vorn/base/result.hpp"
#include "vorn/daemon/sys/version.hpp"

namespace vorn::daemon {

struct DaemonState;

using ProbeAnswer = std::optional<std::string>;

struct ProbeInFlight {
  FileIdentity identity;
  Receiver<ProbeAnswer> answer;
};

struct ExeWatch {
  std::string exe_path;
  std::optional<FileIdentity> known_identity;
  MonotonicTime last_check{};
  std::optional<ProbeInFlight> probe_in_flight;
  std::optional<std::pair<FileIdentity, int>> probe_failures;  // identity, consecutive failures

  // Asks a file for its version; tests put a stand-in here.
  std::function<ProbeAnswer(const std::string&)> probe = probe_binary_version;
  // Runs a job on a new detached thread named `name`; tests run it inline.
  std::function<Status(std::string name, std::function<void()> job)> start_thread = start_detached_thread;

  static Status start_detached_thread(std::string name, std::function<void()> job);
};

// Seconds between two checks when no SIGUSR1 asks for one.
inline constexpr int binary_check_interval_secs = 30;

// Checks the executable now (SIGUSR1, or 30 s after the last check).
void binary_check(DaemonState& state, MonotonicTime now);

// Poll-loop step 17: handles a probe answer that has arrived, then runs the
// periodic check when it is due.
void binary_watch_step(DaemonState& state, MonotonicTime now);

// Replaces the pending update version; the lock record is rewritten only
// when the value changes.
void set_pending_version(DaemonState& state, std::optional<std::string> version);

}  // namespace vorn::daemon
