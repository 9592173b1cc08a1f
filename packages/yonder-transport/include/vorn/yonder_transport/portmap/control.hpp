// The runtime's side of port mapping: starts and stops the one worker,
// numbers workers by generation so a stopped worker's late report changes
// nothing, and keeps the `mapped` candidate of DirectInfo (the `direct` of
// JOIN_OK) in step with the reports. Lives on the runtime's thread; the
// runtime plugs in its channel through PortMapReporter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vorn/proto/records.hpp"
#include "vorn/yonder_transport/portmap/worker.hpp"

namespace vorn::yonder_transport {

// The runtime message a worker's report becomes.
struct PortMapResult {
  std::optional<proto::Candidate> candidate;
  std::uint64_t generation = 0;
};

// How reports reach the runtime. `log` and `result` are called on the
// worker's thread (they should only send messages); `direct` on the caller's.
struct PortMapReporter {
  // A log line with its level: "port mapping: {}" at 2, a start failure at 1.
  std::function<void(std::uint8_t level, std::string text)> log;
  std::function<void(PortMapResult)> result;
  // The copy of DirectInfo (or none) for the host connection layer.
  std::function<void(const std::optional<proto::DirectInfo>&)> direct;
};

// What a started worker gets besides the listener's port; tests inject
// their own environment, gateway, IGD URL and timers.
struct PortMapSetup {
  std::uint32_t requested_lifetime = 7200;
  std::chrono::milliseconds discovery_time{3'000};
  std::optional<SocketAddress> gateway_override;
  bool try_pmp = true;
  bool try_upnp = true;
  PortMapTimers timers;
  std::shared_ptr<PortMapEnv> env;  // system_portmap_env() when empty
};

// The candidate of a mapping: kind mapped, "a.b.c.d:port", its protocol.
proto::Candidate mapped_candidate(const PortMapping& m);

class PortMapControl {
 public:
  explicit PortMapControl(PortMapReporter reporter, PortMapSetup setup = {});
  ~PortMapControl();
  PortMapControl(const PortMapControl&) = delete;
  PortMapControl& operator=(const PortMapControl&) = delete;

  // start_port_mapping: `listener_port` is the running direct listener's
  // port, none when no listener runs. Starts, keeps or stops the worker,
  // drops the mapped candidates when stopping, and republishes `direct`.
  void start_port_mapping(std::optional<std::uint16_t> listener_port, std::optional<proto::DirectInfo>& direct);

  // Applies a report when it is the current worker's and `direct` exists:
  // the mapped candidates are replaced and start_port_mapping runs. True
  // when applied (the runtime's status changed).
  bool apply_result(const PortMapResult& result, std::optional<std::uint16_t> listener_port,
                    std::optional<proto::DirectInfo>& direct);

  // Stops the worker, if one runs; it removes its mapping on its own thread.
  void stop();

  std::uint64_t generation() const { return generation_; }
  // The running worker's shared state, or none.
  const std::shared_ptr<PortMapShared>& worker() const { return worker_; }

 private:
  PortMapReporter reporter_;
  PortMapSetup setup_;
  std::shared_ptr<PortMapShared> worker_;
  std::uint64_t generation_ = 0;
};

}  // namespace vorn::yonder_transport
