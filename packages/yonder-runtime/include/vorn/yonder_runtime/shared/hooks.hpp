// The runtime's steps that belong to other subjects: hosting, pairing and
// shares, host-call tasks, this device's own joined sessions. The core calls
// them at fixed moments, and the subjects call each other's through them;
// each subject defines its own in its own folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vorn/yonder_runtime/shared/hooks_driver.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/state/status.hpp"

namespace vorn::yonder_runtime {

// ---- hosting (host/) ----

// Brings hosting and the relay inbox in line with the settings; the inbox
// half is runtime_sync_relay_inbox.
void apply_hosting_settings(RuntimeState& state);
void runtime_on_account_lost(RuntimeState& state, bool wipe, std::string_view reason);
void spawn_wipe_ack(RuntimeState& state, std::optional<std::uint64_t> reply_id);
void prune_shares_and_guests(RuntimeState& state, bool pane_check);
void stop_hosting(RuntimeState& state, std::string_view reason);
// Installs the inbox socket, or none (which ends every relay-stream connection).
void host_set_relay_socket(RuntimeState& state, std::optional<yonder_transport::RelaySocket> socket);
// The direct port changed while hosting: stop the listener, release the
// offer, start port mapping and the listener again.
void restart_direct_listener(RuntimeState& state);
// Rebuilds the host settings record from the options and applies it.
void runtime_apply_host_settings(RuntimeState& state);
// The connected peers by attached pane, sorted by pane id
// (status_group_peers of runtime/peers.hpp does the grouping).
std::vector<SharedPane> status_collect_peers(const RuntimeState& state);
// Every daemon-side and transport message of the host.
void handle_pane_output(RuntimeState& state, msg::PaneOutput& m);
void handle_snapshot_reply(RuntimeState& state, msg::SnapshotReply& m);
void handle_host_call_reply(RuntimeState& state, msg::HostCallReply& m);
void handle_inbox_message(RuntimeState& state, yonder_transport::RelayEvent& event);
void handle_port_map_result(RuntimeState& state, msg::PortMapResult& m);
void handle_direct_opened(RuntimeState& state, msg::DirectOpened& m);
void handle_direct_event(RuntimeState& state, msg::DirectEvent& m);
void handle_output_drained(RuntimeState& state);

// ---- pairing, shares and relay writes (pairing/) ----

void revoke_share(RuntimeState& state, std::string_view code, std::string_view reason);
// The owed relay writes (unpairs, share revokes, a wipe acknowledgement).
void flush_pending_relay_writes(RuntimeState& state);
// The roster fetch.
void refresh_trust(RuntimeState& state);
// This device's account record as GET /me answered, or the call's failure.
void apply_account_record(RuntimeState& state, const RelayResult<JsonValue>& result);
// Every ApiReply kind but the account record.
void handle_other_api_reply(RuntimeState& state, ApiReply& reply);

// ---- host-call tasks and approvals (tasks/) ----

// With relay_approvals: an approval-needed event is relayed to the account's
// devices instead of the daemon (true: consumed); an outcome is relayed too.
bool relay_approval_event(RuntimeState& state, RuntimeEvent& event);
void runtime_resolve_approval(RuntimeState& state, std::uint64_t id, std::string_view outcome,
                              std::string_view detach_reason);
bool runtime_decide_approval(RuntimeState& state, std::uint64_t id, bool allow);
// The ApiReply kinds of this subject; false for the others.
bool handle_task_api_reply(RuntimeState& state, ApiReply& reply);
void settle_exec(RuntimeState& state, effect::Exec& e);
void settle_open_tunnel(RuntimeState& state, effect::OpenTunnel& e);
void settle_tunnel_write(RuntimeState& state, effect::TunnelWrite& e);
void settle_close_tunnel(RuntimeState& state, effect::CloseTunnel& e);
void handle_exec_finished(RuntimeState& state, msg::ExecFinished& m);
void handle_tunnel_open_result(RuntimeState& state, msg::TunnelOpenResult& m);
void handle_tunnel_bytes(RuntimeState& state, msg::TunnelBytes& m);
void handle_tunnel_ended(RuntimeState& state, msg::TunnelEnded& m);

}  // namespace vorn::yonder_runtime
