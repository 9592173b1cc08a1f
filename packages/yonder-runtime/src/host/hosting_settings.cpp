// Hosting brought in line with the settings, the direct listener and its port
// mapping, account loss, the wipe acknowledgement, pruning expired shares and
// the guests no share holds, and the inbox's stream messages.
#include <utility>

#include "vorn/base/format.hpp"
#include "vorn/yonder_runtime/host/hosting.hpp"
#include "vorn/yonder_runtime/shared/hooks.hpp"
#include "vorn/yonder_runtime/shared/relay_link.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"
#include "vorn/yonder_transport/port_mapping/worker.hpp"

namespace vorn::yonder_runtime {

namespace yt = yonder_transport;

namespace {

// Binds the direct listener on the configured port. Its log lines reach the step's log queue, and
// when it is ready it starts port mapping.
void start_listener(RuntimeState& state) {
  yt::DirectListenerOptions options;
  options.port = state.options.direct_port;
  options.include_loopback = state.options.include_loopback;
  options.clock = state.deps.clock;
  yt::start_direct_listener(
      state.host.direct, options, runtime_direct_sender(state.sender),
      [&state](uint8_t level, std::string text) { queue_log(state, static_cast<LogLevel>(level), std::move(text)); },
      [&state] { start_port_mapping(state); });
  // A listener that failed to start leaves the reported port at 0.
  state.direct_port = state.host.direct.listener ? state.host.direct.listener->port() : 0;
}

void stop_listener(RuntimeState& state) {
  // The listener is moved out of the state before stop_and_join, so the state already shows none
  // while it stops.
  if (auto listener = std::move(state.host.direct.listener)) listener->stop_and_join();
  state.host.direct.info.reset();
  state.direct_port = 0;
}

void stop_port_worker(RuntimeState& state) {
  if (!state.host.portmap) return;
  state.host.portmap->request_stop();
  state.host.portmap.reset();
  // Bumping the token makes any result still coming from the stopped worker fail the token check
  // in handle_port_map_result.
  ++state.host.portmap_token;
}

}  // namespace

// Without a listener this stops the worker and drops mapped candidates. With one, and mapping
// enabled and no worker, it starts a worker. Either way the current direct info is then copied
// into every connection's session options.
void start_port_mapping(RuntimeState& state) {
  auto& info = state.host.direct.info;
  if (!state.host.direct.listener) {
    stop_port_worker(state);
    if (info) drop_mapped_candidates(info->candidates);
  } else if (!state.host.portmap && state.options.port_mapping) {
    auto shared = std::make_shared<yt::PortMapShared>();
    // The callback carries this token, so each result names the worker that made it.
    const std::uint64_t token = ++state.host.portmap_token;
    yt::PortMapConfig config = state.deps.portmap;
    config.internal_port = state.host.direct.listener->port();
    config.shared = shared;
    config.callback = [sender = state.sender, token](const std::optional<yt::PortMapping>& m,
                                                     const std::string& text) mutable {
      (void)sender.send(msg::WorkerLog{"port mapping: " + text, LogLevel::Info});
      (void)sender.send(msg::PortMapResult{m ? std::optional(yt::mapped_candidate(*m)) : std::nullopt, token});
    };
    auto started = state.deps.start_thread(
        "yonder-portmap", [config = std::move(config)]() mutable { yt::portmap_worker(std::move(config)); });
    if (started) {
      // The thread is detached; the worker is later stopped only through the shared object, by
      // request_stop.
      if (started->joinable()) started->detach();
      state.host.portmap = std::move(shared);
    } else {
      queue_log(state, LogLevel::Warning, vorn::format("port mapping: could not start: {}", started.error_text()));
    }
  }
  // Sessions made from now on offer the current addresses in JOIN_OK, and so
  // do the open ones that have not joined yet.
  for (auto& [id, c] : state.host.connections) c.session.options.direct = info;
}

void handle_port_map_result(RuntimeState& state, msg::PortMapResult& m) {
  // Results are ignored when no worker runs, the token is stale or there is no direct info.
  if (!state.host.portmap || m.token != state.host.portmap_token || !state.host.direct.info) return;
  // Any earlier mapped candidate is replaced by the new one, or just removed when the result
  // carries none.
  drop_mapped_candidates(state.host.direct.info->candidates);
  push_candidate(state.host.direct.info->candidates, std::move(m.candidate));
  // The worker already runs, so this call starts nothing new and only copies the updated
  // candidates into open sessions.
  start_port_mapping(state);
  state.status_changed = true;
}

// stop_listener comes first, so start_port_mapping sees no listener, stops the worker and drops
// mapped candidates. The new listener's ready callback starts mapping again.
void restart_direct_listener(RuntimeState& state) {
  stop_listener(state);
  start_port_mapping(state);
  start_listener(state);
}

void apply_hosting_settings(RuntimeState& state) {
  const RuntimeOptions& o = state.options;
  // Hosting is wanted only when enabled and takeover is not Off.
  const bool wanted = o.enabled && o.takeover != Takeover::Off;
  // Devices may ask for new panes only while the owner lets this host be hosted.
  state.host.allow_open_panes = o.hosting_flag;
  if (wanted && !state.hosting) {
    state.hosting = true;
    runtime_emit(state, ev::Log{vorn::format("hosting: device {} takeover {}", yt::short_id(state.device_id),
                                             takeover_word(o.takeover)),
                                LogLevel::Info});
    start_listener(state);
    runtime_apply_host_settings(state);
    state.status_changed = true;
  } else if (!wanted && state.hosting) {
    stop_hosting(state, "disabled");
  }
  runtime_sync_relay_inbox(state);
}

// A second call while stopped does nothing. Connections close first; port mapping runs after the
// listener is gone, so it stops the worker.
void stop_hosting(RuntimeState& state, std::string_view reason) {
  if (!state.hosting) return;
  state.hosting = false;
  runtime_close_all_connections(state, reason);
  host_hosting_stopped(state);
  stop_listener(state);
  start_port_mapping(state);
  runtime_emit(state, ev::Log{vorn::format("hosting stopped ({})", reason), LogLevel::Info});
  runtime_mark_status_changed(state);
}

void runtime_on_account_lost(RuntimeState& state, bool wipe, std::string_view reason) {
  auto& mark = state.host.account_lost;
  std::string_view suffix;
  if (wipe) {
    (void)state_put_kv(state.store, kKeyWipePending, "1");
    // Each level is reported once. A plain loss then a wipe reports twice; a wipe then a plain
    // loss reports once.
    if (mark == AccountLostMark::ReportedWithWipe) return;
    mark = AccountLostMark::ReportedWithWipe;
    suffix = "; the host is asked to wipe sync data";
  } else {
    if (mark != AccountLostMark::NotReported) return;
    mark = AccountLostMark::Reported;
  }
  runtime_emit(state, ev::Log{vorn::format("account lost ({}){}", reason, suffix), LogLevel::Warning});
  static constexpr std::string_view known[] = {"removed", "not_linked", "not_trusted", "pending_wipe",
                                               "signed_out_elsewhere"};
  std::string normal = "removed";
  // Any reason outside the known list is reported as "removed".
  for (auto k : known)
    if (reason == k) normal = std::string(k);
  runtime_emit(state, ev::AccountLost{std::move(normal), wipe});
  runtime_emit(state, ev::AccountChanged{});
  state.status_changed = true;
}

void spawn_wipe_ack(RuntimeState& state, std::optional<std::uint64_t> reply_id) {
  // Without a reply id a call is skipped while one is in flight; with one it always spawns, so
  // that request gets its answer. The flag clears when the worker finishes.
  if (!reply_id && state.host.wipe_ack_in_flight) return;
  state.host.wipe_ack_in_flight = true;
  runtime_spawn_worker(
      state, "yonder-api",
      [client = state.relay, sender = state.sender, reply_id]() mutable {
        auto result = client->relay_call_generic("POST", "/device/wipe-ack", JsonValue::object());
        (void)sender.send(msg::ApiReply{api::WipeAcked{reply_id, std::move(result)}});
      },
      [&state] { state.host.wipe_ack_in_flight = false; });
}

void prune_shares_and_guests(RuntimeState& state, bool pane_check) {
  // Share pair ids are collected from this one read, before any revoke. Guests of a share revoked
  // in this pass therefore survive until a later call.
  const auto shares = state_get_shares(state.store);
  const auto now = static_cast<std::int64_t>(state.now_unix);
  std::set<std::string, std::less<>> listed;
  for (const auto& share : shares) {
    listed.insert(share.pair_ids.begin(), share.pair_ids.end());
    // An expires_at of 0 never expires; otherwise a share expires once now reaches it.
    const bool expired = share.expires_at != 0 && share.expires_at <= now;
    bool published = false;
    for (const auto& p : state.published_panes) published = published || p.pane_id == share.pane_id;
    // Expiry wins, and the published-pane check runs only when pane_check is set.
    if (expired)
      revoke_share(state, share.code, "expired");
    else if (pane_check && !published)
      revoke_share(state, share.code, "pane_closed");
  }
  for (const auto& row : state_list_pairs(state.store)) {
    // A pair counts as a guest by its kind or when its platform is "web".
    const bool guest = row.kind == PairKind::Guest || row.peer_platform == "web";
    if (!guest || listed.contains(row.pair_id)) continue;
    runtime_close_pair_connections(state, row.pair_id, "unpaired");
    // When the store cannot remove the row, the pair is neither queued for unpair nor deleted at
    // the relay.
    if (!state_remove_pair(state.store, row.pair_id)) continue;
    state_queue_pending_unpair(state.store, row.pair_id);
    // The relay deletion runs on a worker, and its result comes back as a RelayUnpaired reply for
    // this pair id.
    runtime_spawn_worker(state, "yonder-api",
                         [client = state.relay, sender = state.sender, pair_id = row.pair_id]() mutable {
                           auto result = client->relay_delete_pair(pair_id);
                           (void)sender.send(msg::ApiReply{api::RelayUnpaired{pair_id, std::move(result)}});
                         },
                         {});
  }
}

}  // namespace vorn::yonder_runtime
