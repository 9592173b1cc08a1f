// What the host keeps about the panes it shows to devices, beside the
// connection table: watched panes with their logs, keep deadlines and viewer
// lists, the snapshots it waits for, ATTACH requests, applied input
// sequences, pending host calls and the last pane-list signature.
// RuntimeState::host_panes; only yonder-core touches it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorn/base/clock.hpp"
#include "vorn/yonder_runtime/messages/conn_id.hpp"
#include "vorn/yonder_runtime/host_state/pane_log.hpp"

namespace vorn::yonder_runtime {

inline constexpr std::chrono::seconds kPaneKeepPeriod{600};

enum class SnapshotPurpose : std::uint16_t { Attach = 0, Resync = 1, Peek = 2 };

struct SnapshotWaiter {
  std::string pane_id;
  ConnId conn;
  SnapshotPurpose purpose = SnapshotPurpose::Attach;
  // A peek's size and the device's PANE_PEEK request id.
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint32_t device_request_id = 0;
};

// A host call the daemon runs; its answer goes back only to the same device.
struct PendingHostCall {
  std::string device_id;
  ConnId conn;
  std::uint32_t request_id = 0;
};

inline constexpr std::size_t kMaxPendingHostCalls = 1024;

struct HostPaneState {
  std::set<std::string, std::less<>> watched;
  std::map<std::string, PaneLog, std::less<>> logs;  // exactly the watched panes
  std::map<std::string, MonotonicTime, std::less<>> keep_deadlines;
  std::map<std::string, std::vector<std::string>, std::less<>> viewers_reported;

  // Per connection, pane -> the `from` of the device's latest ATTACH.
  std::unordered_map<ConnId, std::map<std::string, std::optional<std::uint64_t>, std::less<>>, ConnIdHash>
      attach_requests;
  // (device id, pane) -> the highest INPUT_SEQ applied.
  std::map<std::pair<std::string, std::string>, std::uint64_t> input_seqs;

  std::map<std::uint64_t, SnapshotWaiter> snapshot_waiters;
  std::uint64_t next_snapshot_id = 0;

  std::map<std::uint64_t, PendingHostCall> host_calls;
  std::uint64_t next_host_call = 1;

  std::optional<std::string> signature;  // absent until the first fan-out

  // Per pane: output received from the daemon, and how much of it was last
  // reported as taken (PaneOutputTaken).
  struct Intake {
    std::uint64_t received = 0;
    std::uint64_t reported = 0;
  };
  std::map<std::string, Intake, std::less<>> intake;
};

}  // namespace vorn::yonder_runtime
