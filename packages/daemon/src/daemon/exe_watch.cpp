// The binary-change watch. Decisions are made on the poll-loop thread; the
// exe-probe thread only runs the file and sends its answer back.
#include "vorn/daemon/daemon/exe_watch.hpp"

#include "vorn/base/format.hpp"
#include "vorn/base/thread.hpp"
#include "vorn/daemon/daemon/state.hpp"
#include "vorn/daemon/sys/text.hpp"

namespace vorn::daemon {

namespace {

constexpr int probe_attempts = 4;

// Turns one probe result into a decision. A missing answer is counted against the file identity
// that was probed. The first three failures clear the pending version and leave `known_identity`
// unset, so the next check probes again. The fourth marks that identity as known, so it is not
// probed again until the file changes. Any readable version also records the identity and drops
// the failure count.
void handle_answer(DaemonState& state, const FileIdentity& probed, const ProbeAnswer& answer) {
  ExeWatch& w = state.exe;
  if (!answer) {
    // The count continues only when the last failure was for this same identity. A different file
    // starts again at 1, so a binary replaced between attempts gets four fresh tries.
    int count = (w.probe_failures && w.probe_failures->first == probed) ? w.probe_failures->second + 1 : 1;
    if (count < probe_attempts) {
      daemon_log(state, vorn::format("{} changed but does not answer `version` yet; asking again at the next check",
                                     w.exe_path));
      w.probe_failures = std::make_pair(probed, count);
      set_pending_version(state, std::nullopt);
    } else {
      daemon_log(state, vorn::format("{} changed but does not answer `version`: ignored", w.exe_path));
      set_pending_version(state, std::nullopt);
      w.known_identity = probed;
      w.probe_failures.reset();
    }
    return;
  }
  // An equal version counts as an update, just as a greater one does. Only a strictly older binary
  // clears the pending version.
  auto order = version_compare(*answer, vornd_version);
  if (order == VersionOrder::Greater || order == VersionOrder::Equal) {
    // Logged only when the pending version actually changes, so repeated checks of the same
    // installed binary stay quiet.
    if (state.lock_info.pending != *answer)
      daemon_log(state, vorn::format("update to {} installed at {}; it takes over when the last of {} session(s) ends",
                                     escape_control_chars(*answer), w.exe_path, state.sessions.size()));
    set_pending_version(state, *answer);
  } else {
    daemon_log(state, vorn::format("{} is now {}, older than this {}: not switching (`vornd restart` does)", w.exe_path,
                                   escape_control_chars(*answer), vornd_version));
    set_pending_version(state, std::nullopt);
  }
  w.known_identity = probed;
  w.probe_failures.reset();
}

}  // namespace

Status ExeWatch::start_detached_thread(std::string name, std::function<void()> job) {
  auto thread = spawn_named_thread(std::move(name), std::move(job));
  if (!thread) return std::move(thread).error();
  thread->detach();
  return {};
}

// Nothing is rewritten when the value is unchanged. The lock file is updated only while a lock
// descriptor is held.
void set_pending_version(DaemonState& state, std::optional<std::string> version) {
  if (state.lock_info.pending == version) return;
  state.lock_info.pending = std::move(version);
  if (state.lock_fd) lock_write_info(state.lock_fd.get(), state.lock_info);
}

// `last_check` is set before any early return, so the interval restarts even when a probe is still
// running or the file cannot be read. At most one probe runs at a time, and an identity equal to
// the known one is never probed.
void binary_check(DaemonState& state, MonotonicTime now) {
  ExeWatch& w = state.exe;
  w.last_check = now;
  if (w.probe_in_flight) return;
  auto identity = file_identity(w.exe_path);
  if (!identity) return;
  if (w.known_identity && *w.known_identity == *identity) return;

  auto [tx, rx] = make_channel<ProbeAnswer>();
  // The detached thread gets its own copies of the probe, the path and the sender. It wakes the
  // poll loop so the answer is picked up without waiting for the next tick.
  auto job = [probe = w.probe, path = w.exe_path, tx = std::move(tx), wake = state.wake]() mutable {
    tx.send(probe(path));
    if (wake) wake->wake();
  };
  // On a failed start nothing is put in flight, so the next due check tries again.
  Status started = w.start_thread("exe-probe", std::move(job));
  if (!started) {
    daemon_log(state, vorn::format("probing {}: {}", w.exe_path, started.error_text()));
    return;
  }
  // The identity is captured before the probe runs, so the answer is tied to the file that was
  // actually probed even if it is replaced meanwhile.
  w.probe_in_flight = ProbeInFlight{*identity, std::move(rx)};
}

// A finished probe is consumed before the interval test, so a new probe can start in the same step
// as the old one is handled.
void binary_watch_step(DaemonState& state, MonotonicTime now) {
  ExeWatch& w = state.exe;
  if (w.probe_in_flight) {
    auto got = w.probe_in_flight->answer.try_recv();
    if (got.status != RecvStatus::Empty) {
      FileIdentity probed = w.probe_in_flight->identity;
      w.probe_in_flight.reset();
      // A thread that went away without answering counts as no answer.
      handle_answer(state, probed, got.ok() ? *got.value : ProbeAnswer{});
    }
  }
  // Whole seconds, truncated: with an interval of 5, a gap of 4.9 seconds does not yet trigger a
  // check.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - w.last_check).count() >= binary_check_interval_secs)
    binary_check(state, now);
}

}  // namespace vorn::daemon
