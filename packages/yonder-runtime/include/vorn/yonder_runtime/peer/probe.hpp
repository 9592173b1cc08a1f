// A direct probe: one "yonder-probe-{driver}-{attempt}" thread that connects
// to a host's direct address, runs HELLO and JOIN on a client session of its
// own within a time limit, and reports the outcome. A probe that joined goes
// on running its connection as the driver's direct leg.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "vorn/base/result.hpp"
#include "vorn/yonder_runtime/relay/inbox.hpp"
#include "vorn/yonder_runtime/peer/peer_driver.hpp"

namespace vorn::yonder_runtime {

// The runtime message of a probe's outcome.
struct DirectAttemptResult {
  DirectProbeResult result;
  LegKey key;
};

struct ProbeInputs {
  yonder::E2eSession session;
  std::function<bool(DirectAttemptResult)> report;  // false: the runtime is gone
  RelaySender legs;                                 // the joined connection's events
  std::string addr;                                 // "a.b.c.d:port" or "[v6]:port"
  std::chrono::nanoseconds limit{std::chrono::seconds(3)};
  LegKey key;
};

// Returns when the probe failed or, after a success, when its connection ended.
void direct_probe_thread(ProbeInputs in);

// The probe's URL, "ws://{addr}/"; only an IP literal with a port is taken,
// so a host's offer never makes this device resolve a name.
Result<std::string> probe_url(std::string_view addr);

}  // namespace vorn::yonder_runtime
