// The relay inbox thread "yonder-relay" (connect with the bearer to
// "/v1/relay?as=self", run the connection, reconnect after 1 s doubling up
// to 30 s) and the peer-leg workers ("/v1/relay?peer=", no reconnect). Both
// report to the runtime only through messages.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "vorn/base/result.hpp"
#include "vorn/yonder_runtime/relay/client.hpp"
#include "vorn/yonder_transport/relay/connection.hpp"
#include "vorn/yonder_transport/relay/messages.hpp"
#include "vorn/yonder_transport/relay/socket.hpp"

namespace vorn::yonder_runtime {

using yonder_transport::LogLine;
using yonder_transport::RelayDrained;
using yonder_transport::RelayEvent;
using yonder_transport::RelaySocket;

struct LegKey {
  uint64_t driver = 0;
  uint64_t attempt = 0;
  bool operator==(const LegKey&) const = default;
};

struct RelayConnected {
  RelaySocket socket;
  uint64_t generation = 0;
};
struct RelayInbox {
  RelayEvent event;
  uint64_t generation = 0;
};
struct RelayEnded {
  std::string reason;
  uint64_t generation = 0;
};
struct PeerLegOpened {
  RelaySocket socket;
  LegKey key;
};
struct PeerLegFailed {
  std::string code;
  std::string message;
  LegKey key;
};
struct PeerLegEvent {
  RelayEvent event;
  LegKey key;
};

using RelayMessage = std::variant<LogLine, RelayConnected, RelayInbox, RelayEnded, RelayDrained, PeerLegOpened,
                                  PeerLegFailed, PeerLegEvent>;
// A clone of the runtime's sender: false once the runtime is gone.
using RelaySender = std::function<bool(RelayMessage)>;

using RelayStopFlag = std::shared_ptr<std::atomic<bool>>;

// Timers and the network layer of the relay connections; tests shorten the
// durations, replace the sleep and give their own trust store.
struct RelayConnectEnv {
  std::chrono::nanoseconds first_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(30);
  std::chrono::nanoseconds sleep_step = std::chrono::milliseconds(200);
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(15);
  std::function<void(std::chrono::nanoseconds)> sleep;  // empty: the real one
  yonder_transport::RelayLoopOptions loop;               // keepalive is set on
  std::shared_ptr<yonder_transport::TlsClientContext> tls;  // empty: the system store
};

void relay_inbox_thread(RelaySender sender, std::shared_ptr<RelayClient> client, RelayStopFlag stop,
                        uint64_t generation, RelayConnectEnv env = {});

// The inbox's handler: Closed becomes RelayEnded, everything else RelayInbox.
yonder_transport::RelayEventHandler inbox_event_handler(RelaySender sender, RelayStopFlag stop, uint64_t generation);

void open_peer_leg(RelaySender sender, std::string peer_device_id, std::shared_ptr<RelayClient> client, LegKey key,
                   RelayConnectEnv env = {});
yonder_transport::RelayEventHandler peer_leg_event_handler(RelaySender sender, LegKey key);

// Starts "yonder-client-{driver}" running open_peer_leg, detached.
Status spawn_peer_leg(RelaySender sender, std::string peer_device_id, std::shared_ptr<RelayClient> client, LegKey key,
                      RelayConnectEnv env = {});

// The runtime's fields that starting and stopping the inbox touch.
struct RelayThreadState {
  bool running = false;
  RelayStopFlag stop;
  uint64_t relay_generation = 0;
  uint64_t current_generation = 0;
  bool status_changed = false;
};

struct RelayThreadHooks {
  RelaySender sender;
  std::shared_ptr<RelayClient> client;
  std::function<void(uint8_t level, std::string text)> log;  // to the daemon
  std::function<void()> persist_pending_state;
  std::function<void()> connection_lost;  // relay_connection_lost without a socket
  RelayConnectEnv env;
  // Empty: spawn_named_thread. The thread is detached either way.
  std::function<Result<std::thread>(std::string name, std::function<void()> body)> start_thread;
};

// An error ("spawn relay thread: ...") leaves the flag clear, so a later call
// tries again.
Status start_relay_thread(RelayThreadState& state, const RelayThreadHooks& hooks);
void stop_relay_thread(RelayThreadState& state, const RelayThreadHooks& hooks);

}  // namespace vorn::yonder_runtime
