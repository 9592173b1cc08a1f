// The poll loop's record of one session: the members the loop itself reads
// (ending, reaping, the poll set) and the session's I/O half (output ring,
// pane state, the VT worker's shared state). The loop's steps reach sessions
// only through the functions of sessions.hpp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "vorn/base/clock.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/daemon/session/session_io.hpp"

namespace vorn::daemon {

struct SessionRecord {
  std::string id;    // 16 lower-case hex digits; what pane_id carries
  std::string name;
  pid_t shell_pid = -1;  // leads its own process group
  UniqueFd pty;          // master, non-blocking
  uint16_t cols = 80;
  uint16_t rows = 24;
  std::string pending_input;  // bytes waiting for the PTY
  uint64_t output_total = 0;  // bytes the ring has ever taken: io.ring.total()
  bool pty_closed = false;
  bool killed = false;
  std::optional<int32_t> exit_status;
  std::optional<MonotonicTime> kill_requested_at;
  SessionIo io;
};

}  // namespace vorn::daemon
