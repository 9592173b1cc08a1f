// Opening a relay-style WebSocket (relay_connect, with an optional bearer)
// and running one open connection on its thread (relay_loop): write what is
// queued, keep the connection alive, classify what arrives, report it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "vorn/base/clock.hpp"
#include "vorn/yonder_transport/net/stream.hpp"
#include "vorn/yonder_transport/relay/socket.hpp"
#include "vorn/yonder_transport/ws/websocket.hpp"

namespace vorn::yonder_transport {

// "https://" becomes "wss://", "http://" becomes "ws://"; anything else stays.
std::string relay_ws_url(std::string_view base_url);

using RelayConnectError = WsConnectError;

// Resolves, connects (each address bounded by `timeout`), starts TLS for
// "wss" with `tls` (the system trust store when null) and upgrades.
Result<WebSocket, RelayConnectError> relay_connect(const std::string& url, const std::optional<std::string>& token,
                                                   Duration timeout,
                                                   const std::shared_ptr<TlsClientContext>& tls = nullptr);

struct RelayUpgradeError {
  std::string code;
  uint16_t status = 0;
  std::string message;
};

// Present only for an upgrade the relay refused with an HTTP reply.
std::optional<RelayUpgradeError> parse_relay_error(const RelayConnectError& error);

struct RelayLoopOptions {
  bool keepalive = false;
  const Clock* clock = &system_clock();
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(30);
  std::chrono::nanoseconds read_wait = std::chrono::milliseconds(10);
  std::chrono::nanoseconds send_timeout = std::chrono::seconds(15);
  // Before a peer has proved itself: the largest first message, and how long
  // it may take to arrive (measured on `clock`). Later messages get the
  // connection's own limit.
  std::optional<size_t> first_message_limit;
  std::optional<std::chrono::nanoseconds> first_message_timeout;
  // With a gate the limits hold until it opens rather than until the first
  // message: every message counts, only session frames may come, the bytes
  // of all of them stay under `pre_admission_bytes`, and the time-out runs
  // from `since` (the accept) when given.
  std::shared_ptr<std::atomic<bool>> admitted;
  std::optional<uint64_t> pre_admission_bytes;
  std::optional<MonotonicTime> since;
};

// Runs the connection until it ends; the handler's last event is Closed.
void relay_loop(WebSocket ws, RelayOutbox outbox, const RelayLoopOptions& options, RelayEventHandler handler);

}  // namespace vorn::yonder_transport
