// This device's own joined sessions as the runtime core runs them: the
// driver table fed from the runtime's messages, its actions settled with the
// runtime's threads, channel and state store.
#include "vorn/base/clock.hpp"
#include "vorn/base/overload.hpp"
#include "vorn/yonder_runtime/shared/hooks.hpp"
#include "vorn/yonder_runtime/shared/relay_link.hpp"

namespace vorn::yonder_runtime {

namespace {

// Each runtime message or tick about this device's joined sessions reaches the peer driver code
// through a PeerRuntime rebuilt from the shared RuntimeState on every call, so each handler sees
// the current options, time and relay client. It refers to the state's driver table, store and
// identity. It wraps the runtime's thread starter and detaches any joinable thread, so none is
// ever joined. Its senders turn relay leg reports and direct-attempt results into runtime
// messages. The start_thread lambda captures the state by reference, so the state must outlive it.
PeerRuntime peer_runtime(RuntimeState& state) {
  PeerRuntime r{state.peer_drivers, state.store, state.identity};
  r.managed = state.options.managed;
  r.now_unix = state.now_unix;
  r.random = state.deps.random;
  r.start_thread = [&state](std::string name, std::function<void()> body) -> Status {
    auto started = state.deps.start_thread(std::move(name), std::move(body));
    if (!started.ok()) return std::move(started).error();
    if (started->joinable()) started->detach();
    return {};
  };
  r.relay = state.relay;
  r.leg_env = state.deps.relay_connect;
  r.legs = runtime_relay_sender(state.sender);
  r.probes = [sender = Sender<RuntimeMessage>(state.sender)](DirectAttemptResult m) mutable {
    return sender.send(std::move(m));
  };
  return r;
}

// The requester's commands and the tick count time on the wall clock.
std::uint64_t now_ms(const RuntimeState& state) { return unix_ms(state.deps.clock->wall()); }

}  // namespace

bool settle_peer_drivers(RuntimeState& state) {
  // With no drivers there is nothing to settle, so no PeerRuntime is built and false is returned.
  if (state.peer_drivers.drivers.empty()) return false;
  auto r = peer_runtime(state);
  return peer_settle_drivers(r);
}

void peer_drivers_leave_all(RuntimeState& state) {
  auto r = peer_runtime(state);
  // Leaving, ticking and commands get wall-clock milliseconds from now_ms rather than the state's
  // now_unix seconds.
  peer_leave_all(r, now_ms(state));
}

void peer_drivers_tick(RuntimeState& state) {
  auto r = peer_runtime(state);
  peer_tick(r, now_ms(state));
}

void handle_peer_leg_event(RuntimeState& state, msg::PeerLegEvent& m) {
  auto r = peer_runtime(state);
  peer_leg_event(r, std::move(m));
}

void handle_peer_leg_opened(RuntimeState& state, msg::PeerLegOpened& m) {
  auto r = peer_runtime(state);
  peer_leg_opened(r, std::move(m));
}

void handle_peer_leg_failed(RuntimeState& state, msg::PeerLegFailed& m) {
  auto r = peer_runtime(state);
  peer_leg_failed(r, m);
}

void handle_direct_attempt_result(RuntimeState& state, msg::DirectAttemptResult& m) {
  auto r = peer_runtime(state);
  peer_direct_attempt(r, std::move(m));
}

void handle_peer_connect(RuntimeState& state, msg::PeerConnect& m) {
  auto r = peer_runtime(state);
  peer_connect(r, std::move(m));
}

void handle_peer_command(RuntimeState& state, msg::PeerCommandMessage& m) {
  auto r = peer_runtime(state);
  peer_command(r, std::move(m), now_ms(state));
}

}  // namespace vorn::yonder_runtime
