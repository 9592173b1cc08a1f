// The direct listener: a TCP listener (dual-stack [::] with IPv4-mapped
// peers, else 0.0.0.0) whose accept thread "yonder-direct" hands each
// connection to a detached thread "yonder-direct-{n}" that performs the
// WebSocket server handshake on any path and then runs relay_loop, reporting
// to the runtime. Until the runtime admits a peer the listener caps how many
// such connections wait, how big its messages may be and how long it may
// take; the number of connections in all is capped too.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "vorn/base/clock.hpp"
#include "vorn/session_proto/records.hpp"
#include "vorn/yonder_transport/relay/messages.hpp"
#include "vorn/yonder_transport/relay/socket.hpp"

namespace vorn::yonder_transport {

struct DirectOpened {
  uint64_t conn = 0;
  std::string peer;
  RelaySocket socket;
  // Called once the peer proved itself (a sealed frame of its session
  // opened): the pre-authentication limits end and its pending slot frees.
  std::function<void()> admit;
};

struct DirectEvent {
  uint64_t conn = 0;
  RelayEvent event;
};

using DirectMessage = std::variant<LogLine, DirectOpened, DirectEvent, RelayDrained>;
// A clone of the runtime's sender: false when the runtime is gone.
using DirectSender = std::function<bool(DirectMessage)>;

struct DirectListenerOptions {
  uint16_t port = 0;
  bool include_loopback = false;
  // WebSocket handshake, and then the first message, each within this time.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  // Connections not yet admitted; a full table closes its oldest entry of
  // the address holding the most entries to make room.
  size_t max_pending = 32;
  // Every direct connection, admitted or not: bounded so the daemon keeps
  // its descriptors (0: what the descriptor limit affords).
  size_t max_connections = 0;
  // A HELLO is a few hundred bytes; each message before admission is held
  // to this, and all of them together to four times it.
  size_t first_message_limit = 4096;
  // Failed handshakes are warning lines: one a window, the rest counted.
  std::chrono::nanoseconds refusal_window = std::chrono::seconds(10);
  const Clock* clock = &system_clock();
  // Tests bind IPv4 only to check the fallback.
  bool try_ipv6 = true;
};

class DirectListener {
 public:
  DirectListener(std::shared_ptr<std::atomic<bool>> stop, std::thread thread, uint16_t port, bool dual_stack)
      : stop_(std::move(stop)), thread_(std::move(thread)), port_(port), dual_stack_(dual_stack) {}
  DirectListener(const DirectListener&) = delete;
  DirectListener& operator=(const DirectListener&) = delete;
  ~DirectListener() { stop_and_join(); }

  uint16_t port() const { return port_; }
  bool dual_stack() const { return dual_stack_; }
  // The runtime's stop: set the flag, wait for the accept thread.
  void stop_and_join();
  // A replaced listener: set the flag and let its thread end by itself.
  void abandon();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
  uint16_t port_ = 0;
  bool dual_stack_ = false;
};

// The runtime's fields that starting a listener sets.
struct DirectHosting {
  std::unique_ptr<DirectListener> listener;
  std::optional<session_proto::DirectInfo> info;
};

using RuntimeLog = std::function<void(uint8_t level, std::string text)>;

// Binds, starts the accept thread, records the listener and DirectInfo
// (replacing a running listener), then calls `start_port_mapping`. A failure
// is logged at level 0 and changes nothing.
void start_direct_listener(DirectHosting& hosting, const DirectListenerOptions& options, DirectSender sender,
                           const RuntimeLog& log, const std::function<void()>& start_port_mapping);

// Prints addresses as a list of quoted texts: ["a", "b"].
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace vorn::yonder_transport
