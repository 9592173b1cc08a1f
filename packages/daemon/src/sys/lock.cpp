// vornd.lock: the lock record's JSON form, the daemon's rewrite of it, and
// the front-ends' test of whether a daemon holds the lock.
#include "vorn/daemon/sys/lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "vorn/base/format.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/daemon/sys/paths.hpp"
#include "vorn/daemon/sys/print.hpp"

namespace vorn::daemon {

std::string lock_file_path(const std::string& data_dir) { return path_join(data_dir, "vornd.lock"); }

// "pending" is always present, as null when unset, while "reexec_failed" appears only when it has
// a value.
std::string lock_info_to_json(const LockInfo& info) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("pid").i64(info.pid);
  w.key("socket").string(info.socket);
  w.key("version").string(info.version);
  w.key("started").u64(info.started);
  w.key("pending");
  if (info.pending)
    w.string(*info.pending);
  else
    w.null();
  if (info.reexec_failed) w.key("reexec_failed").string(*info.reexec_failed);
  w.end_object();
  return out;
}

Result<LockInfo> lock_info_parse(std::string_view text) {
  // pid, socket and version are required, and the rest are optional. The callback's index i
  // follows this array's order, so the switch cases must stay aligned with it.
  static constexpr JsonMember members[] = {
      {"pid", true},      {"socket", true},   {"version", true},
      {"started", false}, {"pending", false}, {"reexec_failed", false},
  };
  LockInfo info;
  JsonReader r(text);
  auto read_text = [&](std::string& s) { return r.read_string(s); };
  bool ok = r.read_struct("struct LockInfo", members, [&](size_t i) {
    switch (i) {
      case 0: return r.read_i32(info.pid);
      case 1: return r.read_string(info.socket);
      case 2: return r.read_string(info.version);
      case 3: return r.read_u64(info.started);
      case 4: return r.read_optional(info.pending, read_text);
      default: return r.read_optional(info.reexec_failed, read_text);
    }
  });
  if (!ok || !r.finish()) return make_error(r.error_text());
  return info;
}

// Truncates first, then writes from offset 0 with pwrite, retrying on EINTR. On any other error or
// a zero-byte write it returns silently. lock_read_info's retries cover a record it catches empty
// or partly written.
void lock_write_info(int lock_fd, const LockInfo& info) {
  std::string text = lock_info_to_json(info);
  while (ftruncate(lock_fd, 0) != 0 && errno == EINTR) {
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = pwrite(lock_fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

namespace {

// Reads to end of file, retrying on EINTR. Returns false if the open or any read fails.
bool read_whole_file(const std::string& path, std::string& out) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// Returns a record only when another process holds the lock, its record parses, and its pid is
// positive and still exists.
std::optional<LockInfo> lock_read_info(const std::string& data_dir) {
  std::string path = lock_file_path(data_dir);
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // Taking the lock ourselves proves nobody holds it; closing releases it.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::nullopt;
  std::optional<LockInfo> info;
  // The daemon truncates and rewrites the record; a reader may catch it between.
  for (int attempt = 0; attempt < 5 && !info; ++attempt) {
    std::string text;
    if (read_whole_file(path, text)) {
      if (auto parsed = lock_info_parse(text)) info = std::move(parsed).value();
    }
    if (!info) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!info || info->pid <= 0) return std::nullopt;
  // EPERM still means the process exists, though it belongs to another user, so it counts as
  // alive.
  if (kill(info->pid, 0) != 0 && errno != EPERM) return std::nullopt;
  return info;
}

std::string pending_update_notice(std::string_view pending) {
  return vorn::format("\nupdate to {} installed; it applies when the last session ends, or run 'vornd restart'\n",
                      pending);
}

// Prints nothing unless the data directory is known, a live daemon holds the lock, and its record
// has a pending version.
void print_pending_update_notice() {
  auto dir = daemon_data_dir();
  if (!dir) return;
  auto info = lock_read_info(*dir);
  if (!info || !info->pending) return;
  std::string text = pending_update_notice(*info->pending);
  print_text(text);
}

}  // namespace vorn::daemon
