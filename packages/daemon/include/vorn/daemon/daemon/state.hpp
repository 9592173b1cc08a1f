// DaemonState: everything the running daemon owns, built by daemon_start,
// owned by the poll-loop thread, released when the loop has ended. Nothing
// outside the loop thread touches it; other threads reach it through
// channels and a byte on the wake pipe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/base/clock.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/daemon/config/config.hpp"
#include "vorn/daemon/daemon/client_record.hpp"
#include "vorn/daemon/daemon/exe_watch.hpp"
#include "vorn/daemon/daemon/remote_ports.hpp"
#include "vorn/daemon/daemon/session_slot.hpp"
#include "vorn/daemon/sys/audit_log.hpp"
#include "vorn/daemon/sys/lock.hpp"
#include "vorn/daemon/sys/pipes.hpp"

namespace vorn::daemon {

// (device, inode) of the socket file this daemon bound.
struct SocketIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const SocketIdentity&) const = default;
};

// Sequenced input of one client to one session.
struct InputSeqEntry {
  uint64_t delivered = 0;
  uint64_t acknowledged = 0;
};
// pane (session id) -> client_id -> sequences
using InputSeqTable = std::map<std::string, std::map<std::string, InputSeqEntry>>;

// The daemon's own spill directory and the lock that marks it as live.
// Releasing it removes the directory with everything in it.
struct SpillDir {
  std::string path;
  UniqueFd lock;

  SpillDir() = default;
  SpillDir(std::string p, UniqueFd l) : path(std::move(p)), lock(std::move(l)) {}
  SpillDir(SpillDir&& other) noexcept = default;
  SpillDir& operator=(SpillDir&& other) noexcept;
  ~SpillDir();
  void remove_now();
};

struct DaemonState {
  DaemonState() = default;
  DaemonState(const DaemonState&) = delete;
  DaemonState& operator=(const DaemonState&) = delete;
  // Release: the QUIC listener and the runtime go first, then clients,
  // sessions, descriptors, the own spill directory and the lock.
  ~DaemonState();

  const Clock* clock = &system_clock();
  uid_t own_uid = 0;  // peers of another uid are refused

  // Settings and log.
  std::string data_dir;
  std::string config_path;
  DaemonConfig config;
  DaemonLog log;

  // Lock and its record.
  UniqueFd lock_fd;
  LockInfo lock_info;

  // Listener (the socket watch keeps the identity and its timer).
  std::string socket_path;
  UniqueFd listener;
  std::optional<SocketIdentity> socket_identity;
  MonotonicTime last_socket_check{};
  // Set after accept ran out of descriptors: the listener stays out of the
  // poll set until then, so a full descriptor table cannot spin the loop.
  std::optional<MonotonicTime> accept_paused_until;

  // Pipes.
  UniqueFd signal_read;
  UniqueFd wake_read;
  SharedWake wake;

  // Sessions and clients, in creation and accept order.
  std::vector<SessionRecord> sessions;
  std::vector<ClientRecord> clients;
  uint64_t next_client_id = 1;
  InputSeqTable input_seq_table;
  MonotonicTime last_input_ack{};
  bool pane_list_dirty = false;

  std::optional<SpillDir> spill;

  // Executable and its watch.
  ExeWatch exe;

  std::string host_name;
  std::string user_name;

  // Stopping and idling.
  std::optional<MonotonicTime> idle_since;
  std::optional<MonotonicTime> stopping_since;
  bool restart_requested = false;

  // Doors to the other threads' subsystems; declared last so they are
  // released first.
  RuntimeStarter runtime_starter;
  std::unique_ptr<QuicListener> quic;
  std::unique_ptr<RuntimeBridge> runtime;

  MonotonicTime now() const { return clock->monotonic(); }
};

// Writes one line to the daemon's audit log with the state's clock.
void daemon_log(DaemonState& state, std::string_view text);

}  // namespace vorn::daemon
