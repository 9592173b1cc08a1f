// The audit log vornd.log: one time-stamped line per event, appended, and
// rotated to vornd.log.1 once it reaches 1 MiB. It never fails visibly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vorn/base/clock.hpp"
#include "vorn/base/unique_fd.hpp"

namespace vorn::daemon {

// A log that has reached this size is rotated before the next line.
inline constexpr uint64_t log_rotate_bytes = 1048576;

struct DaemonLog {
  std::string path;
  UniqueFd fd;  // invalid (-1) when the log could not be opened

  DaemonLog() = default;
  // Opens `path` with log_open; a failure leaves the handle without a file.
  explicit DaemonLog(std::string log_path);
  bool is_open() const { return fd.valid(); }
};

// Opens for appending, creating it with mode 600, close-on-exec. -1 on failure.
int log_open(const std::string& path);

// "vornd.log" -> "vornd.log.1" (the extension "log" becomes "log.1").
std::string log_rotated_path(const std::string& path);

// "2024-02-29T23:59:59Z" for whole seconds since the epoch (negative: the epoch).
std::string log_timestamp(int64_t unix_secs);

// Appends "{stamp} {text}\n", rotating first when the file has reached 1 MiB.
// `text` is written as given: callers escape what came from outside
// (escape_control_chars) so that it cannot forge lines.
void log_write_line(DaemonLog& log, std::string_view text, const Clock& clock = system_clock());

}  // namespace vorn::daemon
