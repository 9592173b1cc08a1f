// Per attached pane, what the output pump of one connection keeps: output
// not yet handed to the session, and the throttle and resync marks.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "vorn/base/clock.hpp"

namespace vorn::yonder_runtime {

struct OutputChunk {
  std::string bytes;
  MonotonicTime queued_at{};
};

struct PaneStream {
  std::deque<OutputChunk> chunks;  // oldest first
  std::uint64_t queued_bytes = 0;
  // When the current throttle or resynchronisation began.
  MonotonicTime hold_since{};
  std::uint64_t unacked_at_hold = 0;
  // Output is dropped until the resync snapshot has gone out.
  bool resyncing = false;
  // The session's window was full at the last attempt.
  bool throttled = false;
  // The furthest acknowledged position the device reported, and when.
  std::uint64_t acked = 0;
  MonotonicTime last_progress{};

  void push(std::string bytes, MonotonicTime now) {
    queued_bytes += bytes.size();
    chunks.push_back({std::move(bytes), now});
  }
  void drop_queued() {
    chunks.clear();
    queued_bytes = 0;
  }
};

}  // namespace vorn::yonder_runtime
