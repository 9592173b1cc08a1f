// Pairing, shares, devices and the account as yonder-core keeps them: the
// requests that wait for a pairing, the account fetch and roster refresh
// marks, the owed relay writes, and the steps that complete a pairing or
// reset everything that belongs to the account.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/clock.hpp"
#include "vorn/base/json.hpp"
#include "vorn/yonder_runtime/messages/api_reply.hpp"
#include "vorn/yonder_runtime/runtime/inbox_notify.hpp"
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
// own operation (pairing.cpp); tests put their own in.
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

// Share and pairing codes are bearer secrets: lines the audit log keeps name
// only their first four characters.
std::string code_hint(std::string_view code);

// The answer of a request whose worker could not start.
void answer_unstarted(RuntimeState& state, std::uint64_t request_id);
// Starts a worker for a waiting request; a failed start answers it.
bool spawn_request_call(RuntimeState& state, std::uint64_t request_id, std::function<ApiReply(RelayClient&)> call);


// The reply to a claim or a confirmation.
JsonValue pair_confirm_reply_json(std::string_view pair_id, bool confirmed, const DeviceJson* device,
                                  bool account_linked);

void confirm_share_claim(RuntimeState& state, const std::string& code, const std::string& pair_id);
void note_peer_entry_and_refresh(RuntimeState& state, const std::string& pair_id, const DeviceJson& peer);
void finish_pair_request(RuntimeState& state, const std::string& pair_id);
void link_account_devices(RuntimeState& state);
void clear_account_scoped_state(RuntimeState& state, std::string_view reason);
std::optional<PairKeys> filter_attach_keys(std::optional<PairKeys> keys, const StateStore& store);

// Adds the pair to the share; its allow-typing flag, or none without such a share.
std::optional<bool> share_add_pair(StateStore& store, std::string_view code, std::string_view pair_id);
void shares_remove_code(std::vector<Share>& shares, std::string_view code);

// The state layer's account and roster steps, run against this runtime.
void runtime_apply_account_reply(RuntimeState& state, const JsonValue& reply);
void runtime_apply_roster(RuntimeState& state, const std::vector<RosterDevice>& roster);

// The tick's pairing steps: the pairs poll while a pairing waits, expired
// pair work, unpairs whose relay half did not answer in time.
void poll_relay_pairs(RuntimeState& state);
void expire_pair_work(RuntimeState& state);
void expire_pending_unpairs(RuntimeState& state);

// The pairing methods; false when the method is not one of them.
bool handle_pairing_request(RuntimeState& state, std::uint64_t reply_id, std::string_view method,
                            const JsonValue& params);

}  // namespace vorn::yonder_runtime
