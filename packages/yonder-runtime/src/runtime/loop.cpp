// yonder-core: the start-up steps, one message at a time, and settling the
// effects the handlers queued.
#include <algorithm>
#include <utility>

#include "vorn/base/format.hpp"
#include "vorn/base/overload.hpp"
#include "vorn/yonder_runtime/host/pane_data.hpp"
#include "vorn/yonder_runtime/host/pane_output.hpp"
#include "vorn/yonder_runtime/shared/hooks.hpp"
#include "vorn/yonder_runtime/shared/relay_link.hpp"
#include "vorn/yonder_runtime/runtime/runtime.hpp"
#include "vorn/yonder_runtime/pairing/shares.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/runtime/loop.hpp"
#include "vorn/yonder_runtime/runtime/tick.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"

namespace vorn::yonder_runtime {

namespace {

void emit(RuntimeState& state, RuntimeEvent event) { runtime_emit(state, std::move(event)); }

void configure(RuntimeState& state, RuntimeOptions next) {
  RuntimeOptions old = std::move(state.options);
  next.managed = old.managed;
  state.options = std::move(next);
  const RuntimeOptions& now = state.options;
  if (now.device_name != old.device_name) state.relay->relay_set_device_name(now.device_name);
  const bool endpoint_changed = relay_base_url(old.relay_url) != relay_base_url(now.relay_url);
  if (endpoint_changed) {
    state.relay = state.deps.relay(relay_setup(now, state.identity, state.sender));
  }
  state.relay->relay_set_host_kind(now.managed ? "daemon" : "gui");
  apply_hosting_settings(state);
  // A new inbox thread under a new generation; the old one's reports are stale.
  if (endpoint_changed && state.relay_thread.running) {
    stop_relay_inbox(state);
    start_relay(state);
  }
  // The direct listener restarts only while hosting and only when the port changed.
  if (state.hosting && now.direct_port != old.direct_port) restart_direct_listener(state);
  runtime_apply_host_settings(state);
  state.host_calls = now.host_calls;
  state.status_changed = true;
}

// Start-up: a wipe left pending by the last run, and its acknowledgement.
void settle_pending_wipe(RuntimeState& state) {
  // If the account is trusted again, the pending flag is simply dropped; otherwise the account
  // loss is carried out now.
  if (state_get_kv(state.store, kKeyWipePending)) {
    auto account = state_get_account(state.store);
    if (account && account_is_trusted(*account)) {
      emit(state, ev::Log{"dropping a pending wipe: this device is back on its account", LogLevel::Info});
      state_clear_wipe_pending(state.store);
    } else {
      runtime_on_account_lost(state, true, "pending_wipe");
    }
  }
  const RuntimeOptions& o = state.options;
  // The acknowledgement is sent only when the relay will be used: either keep_relay is set, or the
  // device is enabled with takeover not Off.
  if ((o.keep_relay || (o.enabled && o.takeover != Takeover::Off)) && state_get_kv(state.store, kKeyWipeAckPending))
    spawn_wipe_ack(state, std::nullopt);
}

void settle_effect(RuntimeState& state, PendingEffect& e) {
  std::visit(Overload{
                 [&](effect::DaemonCall& c) { emit(state, std::move(c.call)); },
                 [&](effect::Event& ev) {
                   // When relayed approvals are on, an event is first offered to
                   // relay_approval_event and is not emitted if that function takes it.
                   if (state.options.relay_approvals && relay_approval_event(state, ev.event)) return;
                   emit(state, std::move(ev.event));
                 },
                 [&](effect::StatusChanged&) { state.status_changed = true; },
                 [&](effect::SharePinStrikes& s) { share_pin_strikes(state, s.code, s.strikes); },
                 [&](effect::Exec& x) { settle_exec(state, x); },
                 [&](effect::OpenTunnel& t) { settle_open_tunnel(state, t); },
                 [&](effect::TunnelWrite& t) { settle_tunnel_write(state, t); },
                 [&](effect::CloseTunnel& t) { settle_close_tunnel(state, t); },
             },
             e);
}

// A Stop ends the loop at once; the requests queued behind it are still
// answered, so no caller waits for ever.
void answer_queued(RuntimeState& state, Receiver<RuntimeMessage>& receiver) {
  for (;;) {
    auto next = receiver.try_recv();
    if (!next.ok()) return;
    if (auto* req = std::get_if<msg::RemoteRequest>(&*next.value))
      emit(state, ev::Reply{stopped_reply(), req->reply_id});
    if (auto* stop = std::get_if<msg::Stop>(&*next.value)) (void)stop->ack.send({});
  }
}

}  // namespace

// Routes one message to its handler. Stop does nothing here because runtime_main_loop intercepts
// it before dispatch.
void handle_message(RuntimeState& state, RuntimeMessage message) {
  std::visit(Overload{
                 [&](msg::Configure& m) { configure(state, std::move(m.options)); },
                 [&](msg::DaemonPaneList& m) { handle_daemon_pane_list(state, m); },
                 [&](msg::PaneOutput& m) { handle_pane_output(state, m); },
                 [&](msg::RemoteRequest& m) { handle_remote_request(state, m.reply_id, m.method, m.params); },
                 [&](msg::Stop&) {},
                 [&](msg::Tick& m) { runtime_tick(state, m); },
                 // Straight to the daemon, ahead of what this step queued.
                 [&](msg::WorkerLog& m) {
                   emit(state, ev::Log{std::move(m.text), m.level});
                 },
                 [&](msg::HostCallReply& m) { handle_host_call_reply(state, m); },
                 [&](msg::SnapshotReply& m) { handle_snapshot_reply(state, m); },
                 [&](msg::RelayConnected& m) { handle_relay_connected(state, m); },
                 [&](msg::RelayInbox& m) { handle_relay_inbox(state, m); },
                 [&](msg::RelayEnded& m) { handle_relay_ended(state, m); },
                 [&](msg::PortMapResult& m) { handle_port_map_result(state, m); },
                 [&](msg::DirectOpened& m) { handle_direct_opened(state, m); },
                 [&](msg::DirectEvent& m) { handle_direct_event(state, m); },
                 [&](msg::ApiReply& m) { handle_api_reply(state, std::move(m.reply)); },
                 [&](msg::PeerLegEvent& m) { handle_peer_leg_event(state, m); },
                 [&](msg::PeerLegOpened& m) { handle_peer_leg_opened(state, m); },
                 [&](msg::PeerLegFailed& m) { handle_peer_leg_failed(state, m); },
                 [&](msg::DirectAttemptResult& m) { handle_direct_attempt_result(state, m); },
                 [&](msg::OutputDrained&) { handle_output_drained(state); },
                 [&](msg::ExecFinished& m) { handle_exec_finished(state, m); },
                 [&](msg::TunnelOpenResult& m) { handle_tunnel_open_result(state, m); },
                 [&](msg::TunnelBytes& m) { handle_tunnel_bytes(state, m); },
                 [&](msg::TunnelEnded& m) { handle_tunnel_ended(state, m); },
                 [&](msg::PeerConnect& m) { handle_peer_connect(state, m); },
                 [&](msg::PeerCommandMessage& m) { handle_peer_command(state, m); },
             },
             message);
}

// Repeats until a full round does no work, since settling effects can queue more effects or mark
// the settings dirty. The effect list is swapped out before settling so that handlers can append
// to a fresh one. StatusUpdated is emitted at most once per call.
void settle_pending(RuntimeState& state) {
  for (;;) {
    bool worked = false;
    if (!state.effects.empty()) {
      worked = true;
      auto effects = std::exchange(state.effects, {});
      for (auto& e : effects) settle_effect(state, e);
    }
    if (std::exchange(state.settings_dirty, false)) {
      worked = true;
      apply_hosting_settings(state);
    }
    if (settle_peer_drivers(state)) worked = true;
    if (!worked) break;
  }
  if (std::exchange(state.status_changed, false)) emit(state, ev::StatusUpdated{});
}

void stop_relay(RuntimeState& state) {
  // Hosting stops first, then the inbox thread, then the peer drivers.
  stop_hosting(state, "stopped");
  stop_relay_inbox(state);
  peer_drivers_leave_all(state);
}

// Runs the start-up steps, then handles one message at a time: dispatch, report taken output,
// settle. A closed receiver or a Stop ends the loop after stopping the relay. A Stop also settles
// what remains, answers the queued requests and acknowledges.
void runtime_main_loop(RuntimeState& state, Receiver<RuntimeMessage>& receiver) {
  // The legacy host PIN is gone for good.
  if (state_get_kv(state.store, kKeyPinRetired)) {
    if (auto st = state_put_kv(state.store, kKeyPinRetired, std::nullopt); !st)
      queue_log(state, LogLevel::Warning, vorn::format("could not retire the host PIN: {}", st.error_text()));
    if (state.store.secrets().lookup("pin").state == SecretState::Present)
      (void)state.store.secrets().put("pin", std::nullopt);
  }
  settle_pending_wipe(state);
  prune_shares_and_guests(state, false);
  apply_hosting_settings(state);
  runtime_apply_host_settings(state);
  settle_pending(state);

  for (;;) {
    auto next = receiver.recv();
    if (!next.ok()) {
      stop_relay(state);
      return;
    }
    // now_unix is refreshed before each message so that handlers see the current wall time.
    state.now_unix = unix_secs(state.deps.clock->wall());
    if (auto* stop = std::get_if<msg::Stop>(&*next.value)) {
      stop_relay(state);
      settle_pending(state);
      // Requests still queued get stopped_reply answers, and any further queued Stop is
      // acknowledged, before this Stop's own acknowledgement.
      answer_queued(state, receiver);
      (void)stop->ack.send({});
      return;
    }
    handle_message(state, std::move(*next.value));
    host_report_output_taken(state);
    settle_pending(state);
  }
}

}  // namespace vorn::yonder_runtime
