// The per-user lock file vornd.lock: the daemon holds an exclusive advisory
// lock on it for its whole life and keeps a LockInfo record in it, which the
// front-ends read to learn whether (and where) a daemon runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/base/result.hpp"

namespace vorn::daemon {

struct LockInfo {
  int32_t pid = 0;
  std::string socket;
  std::string version;
  uint64_t started = 0;  // ms since the epoch
  std::optional<std::string> pending;        // a newer installed version waiting for the last session
  std::optional<std::string> reexec_failed;  // why the last re-execution failed

  bool operator==(const LockInfo&) const = default;
};

// {data_dir}/vornd.lock
std::string lock_file_path(const std::string& data_dir);

// One compact object: pid, socket, version, started, pending (string or null),
// then reexec_failed only when present.
std::string lock_info_to_json(const LockInfo& info);

// Reads a record in the object form (pid, socket, version required; unknown
// keys skipped; a repeated key is an error) or the array form of the six
// values. The error says what was wrong.
Result<LockInfo> lock_info_parse(std::string_view text);

// Replaces the file's content with the record through the lock descriptor;
// failures are ignored.
void lock_write_info(int lock_fd, const LockInfo& info);

// The record of the daemon that holds the lock in `data_dir`, or none when no
// daemon runs (no file, lock free, no readable record after 5 tries, a pid
// that is not positive or not alive). Never fails.
std::optional<LockInfo> lock_read_info(const std::string& data_dir);

// After a table of `ls` or `who`: "\nupdate to {} installed; ..." when the
// running daemon has a pending update; otherwise nothing.
void print_pending_update_notice();
// The notice's text for a pending version.
std::string pending_update_notice(std::string_view pending);

}  // namespace vorn::daemon
