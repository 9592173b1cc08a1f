// Starting, stopping and reporting of the port-mapping worker for the runtime.
#include "vorn/yonder_transport/portmap/control.hpp"

#include <algorithm>
#include <utility>

#include "vorn/base/format.hpp"
#include "vorn/base/thread.hpp"

namespace vorn::yonder_transport {

// Advertises the mapping's public address and external port as a Mapped candidate.
proto::Candidate mapped_candidate(const PortMapping& m) {
  proto::Candidate c;
  c.kind = proto::CandidateKind::Mapped;
  c.proto = m.proto == MapProto::Tcp ? proto::CandidateProto::Tcp : proto::CandidateProto::Udp;
  c.addr = ipv4_port_text(m.public_ip, m.external_port);
  return c;
}

PortMapControl::PortMapControl(PortMapReporter reporter, PortMapSetup setup)
    : reporter_(std::move(reporter)), setup_(std::move(setup)) {}

PortMapControl::~PortMapControl() { stop(); }

// Does not wait for the worker: it sets the stop flag and forgets the shared state. The generation
// bump makes apply_result reject results the old worker already queued.
void PortMapControl::stop() {
  if (!worker_) return;
  worker_->request_stop();
  worker_.reset();
  ++generation_;
}

namespace {

void drop_mapped(proto::DirectInfo& d) {
  // Removes every Mapped candidate, whichever worker produced it.
  std::erase_if(d.candidates, [](const proto::Candidate& c) { return c.kind == proto::CandidateKind::Mapped; });
}

}  // namespace

void PortMapControl::start_port_mapping(std::optional<std::uint16_t> listener_port,
                                        std::optional<proto::DirectInfo>& direct) {
  if (!listener_port) {
    stop();
    if (direct) drop_mapped(*direct);
  } else if (!worker_) {
    // Bumped before the callback captures it, so each result names the worker that made it.
    ++generation_;
    auto shared = std::make_shared<PortMapShared>();
    PortMapConfig config;
    config.requested_lifetime = setup_.requested_lifetime;
    config.discovery_time = setup_.discovery_time;
    config.gateway_override = setup_.gateway_override;
    config.internal_port = *listener_port;
    config.try_pmp = setup_.try_pmp;
    config.try_upnp = setup_.try_upnp;
    config.timers = setup_.timers;
    config.env = setup_.env;
    config.shared = shared;
    // Runs on the worker thread; it captures copies of the reporter functions, not this control.
    config.callback = [log = reporter_.log, result = reporter_.result, gen = generation_](
                          const std::optional<PortMapping>& m, const std::string& text) {
      if (log) log(2, format("port mapping: {}", text));
      if (result) result(PortMapResult{m ? std::optional(mapped_candidate(*m)) : std::nullopt, gen});
    };
    auto thread = spawn_named_thread("yonder-portmap", [config = std::move(config)]() mutable {
      portmap_worker(std::move(config));
    });
    if (thread.ok()) {
      // The runtime never waits for it: a stop only sets the flag.
      thread->detach();
      worker_ = std::move(shared);
    } else if (reporter_.log) {
      reporter_.log(1, format("port mapping: could not start: {}", thread.error_text()));
    }
  }
  // Reported in every case, including when nothing changed.
  if (reporter_.direct) reporter_.direct(direct);
}

bool PortMapControl::apply_result(const PortMapResult& result, std::optional<std::uint16_t> listener_port,
                                  std::optional<proto::DirectInfo>& direct) {
  // Results from a stopped or replaced worker, or those arriving with no direct info, change
  // nothing.
  if (result.generation != generation_ || !worker_ || !direct) return false;
  drop_mapped(*direct);
  // A result without a candidate only withdraws the old one.
  if (result.candidate) direct->candidates.push_back(*result.candidate);
  // Rechecks the listener, stopping the worker if the listener went away, and reports the updated
  // info.
  start_port_mapping(listener_port, direct);
  return true;
}

}  // namespace vorn::yonder_transport
