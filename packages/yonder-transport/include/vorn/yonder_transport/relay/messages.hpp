// Reports that connection threads send to the runtime's owner thread. The
// runtime wraps its own channel in these senders; a false answer means the
// runtime is gone and the sender's work ends.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::yonder_transport {

// Levels: 0 failures, 1 warnings, 2 information, 3 detail.
struct LogLine {
  uint8_t level = 2;
  std::string text;
};

// A connection's queued bytes fell under the drain threshold.
struct RelayDrained {};

}  // namespace vorn::yonder_transport
