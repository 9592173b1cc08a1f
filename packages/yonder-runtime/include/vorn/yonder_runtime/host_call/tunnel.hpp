// Tunnels from a paired device to a TCP port of the host's IPv4 loopback:
// the "yonder-tunnel" worker connects and writes what the device sends; its
// "yonder-tunnel-read" thread reads the local side, paced by a window of
// bytes the runtime has not yet passed on to the device.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "vorn/base/channel.hpp"

namespace vorn::yonder_runtime {

inline constexpr std::size_t kTunnelReadSize = 32'768;
inline constexpr std::uint64_t kTunnelHighLimit = 1'048'576;
inline constexpr std::uint64_t kTunnelLowLimit = 524'288;

// Shared by the runtime (release) and the tunnel's threads.
class TunnelWindow {
 public:
  // Lowers the in-flight count (never below 0); a blocked reader goes on once
  // the count is at or below the low limit.
  void release(std::uint64_t bytes);
  std::uint64_t in_flight() const;
  bool blocked() const;

  // The tunnel's own threads.
  void add(std::uint64_t bytes);
  void close();
  // Blocks while the reader must wait; false once the tunnel is closing.
  bool wait_to_read();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t in_flight_ = 0;
  bool blocked_ = false;
  bool closed_ = false;
};

// What the runtime sends the worker: bytes for the local side, or the close.
struct TunnelData {
  std::string bytes;
};
struct TunnelClose {};
using TunnelCommand = std::variant<TunnelData, TunnelClose>;

// What the tunnel's threads report.
struct TunnelOpened {
  std::optional<std::string> error;  // none: the tunnel is open
};
struct TunnelRead {
  std::string bytes;
};
struct TunnelDone {};
using TunnelReport = std::variant<TunnelOpened, TunnelRead, TunnelDone>;

struct TunnelJob {
  std::uint16_t port = 0;
  std::shared_ptr<TunnelWindow> window;
  Receiver<TunnelCommand> commands;
  // False when the runtime has stopped.
  std::function<bool(TunnelReport)> report;
  std::chrono::milliseconds connect_limit{5'000};
};

// The body of the "yonder-tunnel" thread. Returns once the tunnel has ended
// and its reader has been joined.
void open_tunnel_worker(TunnelJob job);

// The audit line of one tunnel: the device, the tunnel and the port.
std::string tunnel_audit_text(std::string_view conn, std::string_view device_id, std::uint32_t tunnel_id,
                              std::uint16_t port);

}  // namespace vorn::yonder_runtime
