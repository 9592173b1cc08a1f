// The runtime's table of this device's own joined sessions: PeerConnect
// creates a driver, leg and probe reports and the requester's commands are
// routed to it by key, and the settle step carries out what drivers queued
// (events to the requester, "yonder-client-{}" relay legs, "yonder-probe-{}-{}"
// probes, the remembered direct address, the driver's removal).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "vorn/base/channel.hpp"
#include "vorn/yonder_runtime/relay/client.hpp"
#include "vorn/yonder_runtime/relay/inbox.hpp"
#include "vorn/yonder_runtime/peer/peer_driver.hpp"
#include "vorn/yonder_runtime/peer/probe.hpp"
#include "vorn/yonder_runtime/state/db.hpp"

namespace vorn::yonder_runtime {

struct PeerDriverEntry {
  PeerDriver driver;
  Sender<PeerEvent> events;
  std::string pair_id;
  std::string host_device_id;
};

struct PeerDriverTable {
  std::map<std::uint64_t, PeerDriverEntry> drivers;
};

// What the table needs of the runtime around it, gathered for each call.
struct PeerRuntime {
  PeerDriverTable& table;
  StateStore& store;
  const yonder::DeviceIdentity& identity;
  bool managed = true;
  std::uint64_t now_unix = 0;
  yonder::RandomSource random;  // empty: the OS source
  // Starts a detached named thread; an error when it could not.
  std::function<Status(std::string name, std::function<void()> body)> start_thread;
  std::shared_ptr<RelayClient> relay;
  RelayConnectEnv leg_env;
  RelaySender legs;                                   // leg reports onto the runtime's channel
  std::function<bool(DirectAttemptResult)> probes;    // probe reports onto the runtime's channel
  // Probe time limits are whole seconds; tests shorten the unit.
  std::chrono::nanoseconds probe_second = std::chrono::seconds(1);
};

// Refuses with a Failed event ("managed_host", "not_paired", "unreachable")
// or creates the driver and takes its first step.
void peer_connect(PeerRuntime& rt, PeerConnect m);
void peer_command(PeerRuntime& rt, PeerCommandMessage m, std::uint64_t now_ms);

// Reports of legs and probes; an unknown driver's socket is closed.
void peer_leg_opened(PeerRuntime& rt, PeerLegOpened m);
void peer_leg_failed(PeerRuntime& rt, const PeerLegFailed& m);
void peer_leg_event(PeerRuntime& rt, PeerLegEvent m);
void peer_direct_attempt(PeerRuntime& rt, DirectAttemptResult m);

// Carries out every driver's queued actions; true when any was taken.
bool peer_settle_drivers(PeerRuntime& rt);
// The tick: time-based ACKs for every approved pane of every joined driver.
void peer_tick(PeerRuntime& rt, std::uint64_t now_ms);
// The runtime stops: every driver leaves its host.
void peer_leave_all(PeerRuntime& rt, std::uint64_t now_ms);

}  // namespace vorn::yonder_runtime
