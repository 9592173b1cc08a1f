// What yonder-core keeps for pairing, shares, devices and the account: the
// requests that wait for a pairing, the roster refresh marks, the owed relay
// writes, and the hooks through which pairing reaches the other subjects.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/clock.hpp"
#include "vorn/base/json.hpp"
#include "vorn/yonder_runtime/shared/inbox_notify.hpp"
#include "vorn/yonder_runtime/state/account.hpp"
#include "vorn/yonder_runtime/state/pairs.hpp"

namespace vorn::yonder_runtime {

struct RuntimeState;

// A remote.* request waiting for its pairing to complete.
struct PendingPairRequest {
  std::uint64_t request_id = 0;
  std::string pair_id;
  DeviceJson device;  // the other device
  bool account = false;
  MonotonicTime deadline;
};

// remote.devices.unpair waits at most 2.5 s for the relay half.
struct PendingUnpair {
  std::string pair_id;
  MonotonicTime deadline;
  std::uint64_t request_id = 0;
};

// The device pairing link minted last.
struct PendingCode {
  std::string code;
  bool host_purpose = false;
  std::optional<std::string> claimant_fingerprint;
};

// What the host side and the other subjects own. Each starts as the host's
// own operation (host/connection_hooks.cpp and pairing/pairing.cpp); tests
// put their own in.
void pairing_close_all_connections(RuntimeState& state, std::string_view reason);
void pairing_close_device_connections(RuntimeState& state, std::string_view device_id, std::string_view reason);
void pairing_close_pair_connections(RuntimeState& state, std::string_view pair_id, std::string_view reason);
void pairing_set_live_permission(RuntimeState& state, std::string_view pair_id, bool allow_typing);
std::map<std::string, std::string> pairing_watching_panes(RuntimeState& state);
void pairing_on_account_lost(RuntimeState& state, bool wipe, std::string_view reason);
void pairing_forget_pending_approvals(RuntimeState& state);
void pairing_stop_remote_viewing(RuntimeState& state, std::optional<std::string_view> pane_id);
// An approval answer from a controller device, decided only when it passes
// every check of check_remote_approval; anything else is dropped silently.
void pairing_remote_approval(RuntimeState& state, const JsonValue& message);
void pairing_stream_message(RuntimeState& state, const JsonValue& message);

struct PairingHooks {
  std::function<void(RuntimeState&, std::string_view reason)> close_all_connections = pairing_close_all_connections;
  std::function<void(RuntimeState&, std::string_view device_id, std::string_view reason)> close_device_connections =
      pairing_close_device_connections;
  std::function<void(RuntimeState&, std::string_view pair_id, std::string_view reason)> close_pair_connections =
      pairing_close_pair_connections;
  // Every open connection of the pair gets the permission at once.
  std::function<void(RuntimeState&, std::string_view pair_id, bool allow_typing)> set_live_permission =
      pairing_set_live_permission;
  // Pair id to the pane an open connection of it is attached to.
  std::function<std::map<std::string, std::string>(RuntimeState&)> watching_panes = pairing_watching_panes;
  std::function<void(RuntimeState&, bool wipe, std::string_view reason)> on_account_lost = pairing_on_account_lost;
  std::function<void(RuntimeState&)> forget_pending_approvals = pairing_forget_pending_approvals;
  std::function<void(RuntimeState&, std::optional<std::string_view> pane_id)> stop_remote_viewing =
      pairing_stop_remote_viewing;
  std::function<void(RuntimeState&, const JsonValue&)> notify = handle_inbox_notify;
  std::function<void(RuntimeState&, const JsonValue&)> remote_approval = pairing_remote_approval;
  // Streams opening and closing are the host's.
  std::function<void(RuntimeState&, const JsonValue&)> client_attached = pairing_stream_message,
                                                       client_detached = pairing_stream_message;
};

struct PairingState {
  PairingHooks hooks;

  std::optional<PendingCode> pending_code;
  std::vector<PendingPairRequest> pending_requests;
  std::map<std::string, DeviceJson, std::less<>> awaiting_roster;  // by pair id
  std::set<std::string, std::less<>> linked_account_pairs;
  std::set<std::string, std::less<>> confirmed_pairs;
  std::vector<PendingUnpair> pending_unpairs;

  std::uint64_t roster_generation = 0;
  bool roster_in_flight = false;
  bool roster_again = false;
  bool unpair_flush_in_flight = false;
  bool revoke_flush_in_flight = false;
  bool sign_out_in_flight = false;

  AccountState account;  // the state layer's view, for account and roster replies
};

}  // namespace vorn::yonder_runtime
