// What yonder-core keeps for host-call tasks and relayed work: the tunnel
// table, attach approvals, pane-size claims, pane opens and handovers, the
// approvals relayed to controller devices, pane-list publishing and the
// pending sealed requests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/base/channel.hpp"
#include "vorn/base/json.hpp"
#include "vorn/yonder_runtime/approval/approvals.hpp"
#include "vorn/yonder_runtime/approval/relayed_approval.hpp"
#include "vorn/yonder_runtime/host_call/tunnel.hpp"
#include "vorn/yonder_runtime/messages/conn_id.hpp"
#include "vorn/yonder_runtime/publish/pane_size.hpp"
#include "vorn/yonder_runtime/publish/publish.hpp"

namespace vorn::yonder_runtime {

struct TunnelEntry {
  ConnId conn;
  std::uint32_t tunnel = 0;
  Sender<TunnelCommand> commands;
  std::shared_ptr<TunnelWindow> window;
  std::uint64_t sent = 0;  // handed to the connection, not yet released
};

// A device's PANE_OPEN until the daemon's answer and the pane list agree.
struct PendingPaneOpen {
  std::optional<std::string> pane_id;
  ConnId conn;
  MonotonicTime deadline;
  std::uint32_t request_id = 0;
};

// Lets one pair attach one pane once without asking.
struct Handover {
  std::string pair_id;
  std::string pane_id;
  MonotonicTime expiry;
};

struct TaskState {
  ApprovalBook<ConnId> approvals;
  PaneSizeTable sizes;
  std::map<std::uint64_t, PendingPaneOpen> pane_opens;
  std::uint64_t next_pane_open = 1;
  std::vector<Handover> handovers;
  std::vector<TunnelEntry> tunnels;
  RelayedApprovals relayed;
  PublishState publish;
  // Approval requests of other hosts waiting for this device's answer, by
  // "device:request:token", and the keys resolved lately with their expiry.
  std::map<std::string, JsonValue, std::less<>> sealed_requests;
  std::map<std::string, std::int64_t, std::less<>> resolved_requests;
  // The takeover mode the live sessions were last set to; off while not hosting.
  Takeover takeover = Takeover::Off;
  // remote.account.recordWipe ran; the account-loss step reads it.
  bool wipe_recorded = false;
};

}  // namespace vorn::yonder_runtime
