// The port-mapping worker ("yonder-portmap"): asks the router for a public
// TCP port toward the direct listener with PCP, then NAT-PMP, then UPnP;
// keeps the mapping renewed, watches the network, and removes the mapping
// when told to stop. Everything it touches outside its own logic (clock,
// sleeping, route table, random source, the exchanges) sits behind
// PortMapEnv, so its schedule is tested on one thread without waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "vorn/base/clock.hpp"
#include "vorn/base/result.hpp"
#include "vorn/session_proto/records.hpp"
#include "vorn/yonder_transport/port_mapping/address.hpp"
#include "vorn/yonder_transport/port_mapping/pmp.hpp"
#include "vorn/yonder_transport/port_mapping/upnp.hpp"

namespace vorn::yonder_transport {

enum class MapKind : std::uint8_t { Pcp = 0, NatPmp = 1, Upnp = 2 };

// "PCP", "NAT-PMP", "UPnP".
const char* map_kind_name(MapKind kind);

struct PortMapping {
  Ipv4 local_ip{};
  std::uint16_t local_port = 0;
  Ipv4 public_ip{};
  std::uint16_t external_port = 0;
  MapKind kind = MapKind::Pcp;
  MapProto proto = MapProto::Tcp;
  bool operator==(const PortMapping&) const = default;
};

// The candidate the host offers for a mapping: kind mapped, "a.b.c.d:port",
// the mapping's protocol, no priority.
session_proto::Candidate mapped_candidate(const PortMapping& m);

// Shared by the runtime and the worker: the last published mapping and the
// stop flag, under one mutex; the worker sleeps on the condition variable.
struct PortMapShared {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<PortMapping> published;
  bool stop = false;
  bool finished = false;  // the worker has removed its mapping and ended

  // Clears the published mapping, sets the stop flag and wakes the worker.
  void request_stop();
  // Waits until the worker has ended; false on time-out.
  bool wait_finished(std::chrono::milliseconds timeout);
};

// Runs on the worker's thread with each report: the mapping (or none) and
// the status text.
using PortMapCallback = std::function<void(const std::optional<PortMapping>&, const std::string&)>;

// The worker's long timers; tests shorten them.
struct PortMapTimers {
  std::chrono::milliseconds first_retry{60'000};
  std::chrono::milliseconds retry_doubling_limit{900'000};  // delay = min(delay, this) × 2
  std::chrono::milliseconds renewal_floor{60'000};
  std::chrono::milliseconds wake_limit{30'000};
  std::chrono::milliseconds ssdp_grace{500};
  std::chrono::milliseconds renewal_deadline{3'000};
  std::chrono::milliseconds removal_deadline{1'000};
};

class PortMapEnv {
 public:
  virtual ~PortMapEnv() = default;
  virtual MonotonicTime now() = 0;
  // Sleeps until `until`, or less when the stop flag is set or the worker is woken.
  virtual void sleep_until(PortMapShared& shared, MonotonicTime until) = 0;
  virtual std::optional<Ipv4> default_gateway() = 0;
  virtual std::optional<Ipv4> local_address_toward(const SocketAddress& target) = 0;
  virtual Status random_bytes(std::span<std::uint8_t> out) = 0;
  virtual PmpResult request_mapping(const PmpRequest& req) = 0;
  virtual UpnpClient& upnp() = 0;
};

struct SystemPortMapEnvOptions {
  std::string route_file = "/proc/net/route";
  MiniupnpcOptions upnp;
};

// The real network, clock and random source.
std::shared_ptr<PortMapEnv> system_portmap_env(SystemPortMapEnvOptions options = {});

struct PortMapConfig {
  std::uint32_t requested_lifetime = 7200;  // seconds
  std::chrono::milliseconds discovery_time{3'000};
  std::optional<SocketAddress> gateway_override;  // PCP/NAT-PMP gateway (port 5351)
  std::uint16_t internal_port = 0;
  MapProto proto = MapProto::Tcp;
  bool try_pmp = true;
  bool try_upnp = true;
  std::shared_ptr<PortMapShared> shared;
  PortMapCallback callback;
  PortMapTimers timers;
  std::shared_ptr<PortMapEnv> env;  // system_portmap_env() when empty
};

// The body of "yonder-portmap": attempts, renewals and the network watch
// until the stop flag is set; then the held mapping is removed.
void portmap_worker(PortMapConfig config);

// min(delay, limit) × 2: 60, 120, 240, 480, 960, 1800, 1800 ... seconds.
std::chrono::milliseconds next_retry_delay(std::chrono::milliseconds delay, std::chrono::milliseconds limit);

// Half the granted lifetime (the requested one when 0 was granted), never
// less than `floor`.
std::chrono::milliseconds renewal_delay(std::uint32_t granted, std::uint32_t requested,
                                        std::chrono::milliseconds floor);

}  // namespace vorn::yonder_transport
