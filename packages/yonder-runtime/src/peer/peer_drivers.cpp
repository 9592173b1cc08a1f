// The PeerDriver table and the settle step of its actions.
#include "vorn/yonder_runtime/peer/peer_drivers.hpp"

#include <vector>

#include "vorn/base/format.hpp"
#include "vorn/base/overload.hpp"
#include "vorn/yonder_runtime/state/pairs.hpp"

namespace vorn::yonder_runtime {

namespace yt = yonder_transport;

namespace {

// Returns a pointer into the driver table, or null for an unknown key. Anything that can erase an
// entry makes the pointer stale, so callers look the key up again afterwards.
PeerDriverEntry* find(PeerRuntime& rt, std::uint64_t key) {
  auto it = rt.table.drivers.find(key);
  return it == rt.table.drivers.end() ? nullptr : &it->second;
}

// The push result is ignored: the socket is only being closed, and a failed close leaves nothing
// to report.
void close_socket(RelaySocket& socket) { (void)socket.push(yt::RelayOutgoing::close()); }

// A refusal only goes out on the caller's event sender. No driver entry is created, and a failed
// send is ignored.
void refuse(Sender<PeerEvent>& events, std::string code) { (void)events.send(peer_ev::Failed{std::move(code), {}}); }

// Relay legs always use index 0 in their LegKey, and direct probes use 1 and up, so the two kinds
// never share a key. The thread body captures its own copies of the runtime handles rather than a
// reference to rt.
void open_leg(PeerRuntime& rt, std::uint64_t key, PeerDriverEntry& e, std::uint64_t attempt) {
  LegKey leg{key, attempt, 0};
  auto body = [legs = rt.legs, peer = e.host_device_id, relay = rt.relay, leg, env = rt.leg_env]() mutable {
    open_peer_leg(std::move(legs), std::move(peer), std::move(relay), leg, std::move(env));
  };
  // A leg that never starts would leave the driver waiting for good.
  if (auto st = rt.start_thread(vorn::format("yonder-client-{}", key), std::move(body)); !st.ok())
    peer_on_relay_refused(e.driver, leg, "internal", st.error_text());
}

// Each address gets its own session and thread. Probe index i + 1 keeps it apart from the relay
// leg's 0; for example, two addresses on attempt 3 give {key,3,1} and {key,3,2}. If the session or
// thread cannot be made, a failed DirectAttemptResult goes through rt.probes, the same path a
// finished probe uses. The time limit is probe_second multiplied by limit_secs.
void start_probes(PeerRuntime& rt, std::uint64_t key, PeerDriverEntry& e, const peer_action::ProbeDirect& p) {
  for (std::size_t i = 0; i < p.addrs.size(); ++i) {
    LegKey probe{key, p.attempt, i + 1};
    auto session = peer_session_new(e.driver, false);
    if (!session.ok()) {
      rt.probes(DirectAttemptResult{DirectProbeResult{session.error().text()}, probe});
      continue;
    }
    ProbeInputs in{std::move(session).value(), rt.probes, rt.legs, p.addrs[i], rt.probe_second * p.limit_secs, probe};
    auto st = rt.start_thread(vorn::format("yonder-probe-{}-{}", key, p.attempt),
                              [in = std::move(in)]() mutable { direct_probe_thread(std::move(in)); });
    if (!st.ok()) rt.probes(DirectAttemptResult{DirectProbeResult{st.error_text()}, probe});
  }
}

// The stored direct addresses are replaced by the single one that worked, and last_seen_at is
// stamped. A pair no longer in the store is skipped, and the upsert result is ignored.
void remember_direct(PeerRuntime& rt, const std::string& pair_id, const std::string& addr) {
  auto view = state_get_pair(rt.store, pair_id);
  if (!view) return;
  view->direct_addrs = {addr};
  view->last_seen_at = static_cast<std::int64_t>(rt.now_unix);
  (void)state_upsert_pair(rt.store, *view);
}

}  // namespace

// The checks run in order: managed host, pair exists, pair reachable, pair keys. Each failing
// check sends its own code and leaves the table unchanged. insert_or_assign replaces any driver
// already under this key. Actions queued by peer_try_cached_direct are carried out later by
// peer_settle_drivers.
void peer_connect(PeerRuntime& rt, PeerConnect m) {
  if (rt.managed) return refuse(m.events, "managed_host");
  auto view = state_get_pair(rt.store, m.options.pair_id);
  if (!view) return refuse(m.events, "not_paired");
  if (!state_pair_is_reachable(rt.store, *view)) return refuse(m.events, "unreachable");
  auto keys = state_pair_keys_for_pair(rt.store, m.options.pair_id);
  if (!keys) return refuse(m.events, "not_paired");
  PeerDriverEntry entry{peer_driver_new(rt.identity, *keys, m.options, rt.random), std::move(m.events), view->pair_id,
                        view->peer_device_id};
  peer_try_cached_direct(entry.driver, view->direct_addrs);
  rt.table.drivers.insert_or_assign(m.key, std::move(entry));
}

// A command for a key with no driver is dropped.
void peer_command(PeerRuntime& rt, PeerCommandMessage m, std::uint64_t now_ms) {
  if (auto* e = find(rt, m.key)) peer_handle_command(e->driver, std::move(m.command), now_ms);
}

// A leg that opens after its driver is gone closes its socket, so the connection is not left open
// with no owner.
void peer_leg_opened(PeerRuntime& rt, PeerLegOpened m) {
  if (auto* e = find(rt, m.key.driver))
    peer_on_relay_connected(e->driver, m.key, std::move(m.socket));
  else
    close_socket(m.socket);
}

void peer_leg_failed(PeerRuntime& rt, const PeerLegFailed& m) {
  if (auto* e = find(rt, m.key.driver)) peer_on_relay_refused(e->driver, m.key, m.code, m.message);
}

void peer_leg_event(PeerRuntime& rt, PeerLegEvent m) {
  if (auto* e = find(rt, m.key.driver)) peer_handle_relay_message(e->driver, m.key, std::move(m.event));
}

// A probe that connected after its driver was removed still holds a live socket, so it is closed
// here. The driver can also hand back a connected probe it did not take, and that one is closed
// too.
void peer_direct_attempt(PeerRuntime& rt, DirectAttemptResult m) {
  auto* e = find(rt, m.key.driver);
  if (!e) {
    if (auto* c = std::get_if<DirectProbeConnected>(&m.result.outcome)) close_socket(c->socket);
    return;
  }
  if (auto back = peer_handle_direct_result(e->driver, m.key, std::move(m.result))) close_socket(back->socket);
}

// Keys are copied first because a Finished action erases from the table while the loop runs. Only
// actions already queued at take_actions are handled in this pass. Anything queued while handling
// them, such as a refusal raised by open_leg, waits for the next call. The result is true when any
// driver had actions, so the caller can repeat until nothing is left.
bool peer_settle_drivers(PeerRuntime& rt) {
  std::vector<std::uint64_t> keys;
  for (const auto& [key, _] : rt.table.drivers) keys.push_back(key);
  bool worked = false;
  for (std::uint64_t key : keys) {
    PeerDriverEntry* first = find(rt, key);
    if (!first) continue;
    for (auto& action : first->driver.take_actions()) {
      worked = true;
      PeerDriverEntry* e = find(rt, key);  // an earlier action may have removed it
      if (!e) break;
      std::visit(Overload{
                     [&](peer_action::ToWorker& w) { (void)e->events.send(std::move(w.event)); },
                     [&](peer_action::OpenRelayLeg& l) { open_leg(rt, key, *e, l.attempt); },
                     [&](peer_action::ProbeDirect& p) { start_probes(rt, key, *e, p); },
                     [&](peer_action::RememberDirectAddr& r) { remember_direct(rt, e->pair_id, r.addr); },
                     [&](peer_action::Finished&) { rt.table.drivers.erase(key); },
                 },
                 action);
    }
  }
  return worked;
}

// The approved panes are copied first, so changes that peer_ack_output makes to the set cannot
// disturb the loop. Drivers in any phase other than Joined are skipped.
void peer_tick(PeerRuntime& rt, std::uint64_t now_ms) {
  for (auto& [key, e] : rt.table.drivers) {
    if (e.driver.phase != PeerPhase::Joined) continue;
    std::vector<std::string> panes(e.driver.approved_panes.begin(), e.driver.approved_panes.end());
    for (const auto& pane : panes) peer_ack_output(e.driver, pane, 0, now_ms);
  }
}

// Keys are copied so the loop does not rely on the table staying unchanged while each Leave is
// handled. Actions that Leave produces run at the next peer_settle_drivers.
void peer_leave_all(PeerRuntime& rt, std::uint64_t now_ms) {
  std::vector<std::uint64_t> keys;
  for (const auto& [key, _] : rt.table.drivers) keys.push_back(key);
  for (std::uint64_t key : keys)
    if (auto* e = find(rt, key)) peer_handle_command(e->driver, peer_cmd::Leave{}, now_ms);
}

}  // namespace vorn::yonder_runtime
