// The audit log writer: stamps, appends and rotates vornd.log. All writes come
// from the poll-loop thread, so there is no lock.
#include "vorn/daemon/sys/audit_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vorn::daemon {

DaemonLog::DaemonLog(std::string log_path) : path(std::move(log_path)), fd(log_open(path)) {}

int log_open(const std::string& path) {
  // A link at the path is refused, not appended through.
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::string log_rotated_path(const std::string& path) {
  auto slash = path.find_last_of('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  auto dot = path.find_last_of('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string::npos || dot <= name_start) return path + ".log.1";
  return path.substr(0, dot) + ".log.1";
}

std::string log_timestamp(int64_t unix_secs) {
  if (unix_secs < 0) unix_secs = 0;
  int64_t days = unix_secs / 86400;
  int64_t rem = unix_secs % 86400;
  // Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's algorithm).
  int64_t z = days + 719468;
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem % 3600 / 60), static_cast<long long>(rem % 60));
  return buf;
}

namespace {

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void log_write_line(DaemonLog& log, std::string_view text, const Clock& clock) {
  std::string line = log_timestamp(static_cast<int64_t>(unix_secs(clock.wall())));
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  if (!log.fd) return;
  struct stat st;
  if (fstat(log.fd.get(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= log_rotate_bytes) {
    (void)rename(log.path.c_str(), log_rotated_path(log.path).c_str());
    log.fd.reset(log_open(log.path));
    if (!log.fd) return;
  }
  write_all(log.fd.get(), line);
}

}  // namespace vorn::daemon
