// Version texts: parsing, ordering, and the probe that asks a changed
// executable for its version without trusting it to finish.
#include "vorn/daemon/sys/version.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "vorn/base/clock.hpp"
#include "vorn/base/ascii.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/base/utf8.hpp"

// The process environment, handed unchanged to the probed child.
extern char** environ;

namespace vorn::daemon {

namespace {

// Accepts an optional leading '+' and then decimal digits only. Empty text, a bare '+', any other
// character or a value above 2^64-1 gives nullopt.
std::optional<uint64_t> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks before multiplying: n*10+d fits only if n is at most (max-d)/10 in integer division.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

// The release is everything before the first '-', split on '.', and each part must be a number.
// The text after the '-' is the suffix. Example: "1.20.3-rc1" gives {1,20,3} and "rc1", while
// "1..2" and "" fail on an empty part.
std::optional<ParsedVersion> version_parse(std::string_view text) {
  ParsedVersion out;
  auto dash = text.find('-');
  std::string_view release = text.substr(0, dash);
  // A trailing '-' still sets a suffix, an empty one.
  if (dash != std::string_view::npos) out.suffix = std::string(text.substr(dash + 1));
  for (;;) {
    auto dot = release.find('.');
    auto n = parse_number(release.substr(0, dot));
    if (!n) return std::nullopt;
    out.release.push_back(*n);
    if (dot == std::string_view::npos) break;
    release.remove_prefix(dot + 1);
  }
  // White space anywhere makes the text invalid, the suffix included.
  for (char c : text)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return std::nullopt;
  return out;
}

// Missing release parts count as 0, so "1.2" equals "1.2.0". A version without a suffix is greater
// than the same release with one. Two suffixes compare as bytes, so "rc10" is less than "rc2".
// Unparsable text gives NotComparable.
VersionOrder version_compare(std::string_view a, std::string_view b) {
  auto pa = version_parse(a);
  auto pb = version_parse(b);
  if (!pa || !pb) return VersionOrder::NotComparable;
  size_t n = std::max(pa->release.size(), pb->release.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < pa->release.size() ? pa->release[i] : 0;
    uint64_t y = i < pb->release.size() ? pb->release[i] : 0;
    if (x != y) return x < y ? VersionOrder::Less : VersionOrder::Greater;
  }
  if (!pa->suffix && !pb->suffix) return VersionOrder::Equal;
  if (!pa->suffix) return VersionOrder::Greater;
  if (!pb->suffix) return VersionOrder::Less;
  int c = pa->suffix->compare(*pb->suffix);
  return c < 0 ? VersionOrder::Less : c > 0 ? VersionOrder::Greater : VersionOrder::Equal;
}

// Records device, inode, size and modification time. stat follows links, so these describe the
// target.
std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Runs path with argument "version", with stdin and stderr on /dev/null and stdout on a pipe. The
// wait is bounded by a 3 s limit with 10 ms steps. Only a zero exit whose output is valid UTF-8
// and, once trimmed, parses as a version gives a result.
std::optional<std::string> probe_binary_version(const std::string& path) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd rd(fds[0]), wr(fds[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the child's stdout, while both pipe ends stay O_CLOEXEC, so the
  // child keeps no extra copy.
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "vornd";
  char arg1[] = "version";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end is closed, even when the spawn failed, so end of file can arrive once
  // the child's copy is gone.
  wr.reset();
  if (rc != 0) return std::nullopt;

  // Read while waiting, so a chatty child cannot block on a full pipe.
  fcntl(rd.get(), F_SETFL, O_NONBLOCK);
  std::string out;
  auto drain = [&] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(rd.get(), buf, sizeof buf);
      // Once out holds 64 KiB or more, later reads are discarded but still taken from the pipe.
      if (n > 0 && out.size() < 65536)
        out.append(buf, static_cast<size_t>(n));
      else if (n < 0 && errno == EINTR)
        continue;
      // Returns true at end of file, and false when the pipe is empty or the read fails.
      if (n <= 0) return n == 0;
    }
  };
  int status = 0;
  bool wait_failed = false;
  const bool ended = system_clock().retry_until(std::chrono::seconds(3), std::chrono::milliseconds(10), [&] {
    drain();
    pid_t w = waitpid(pid, &status, WNOHANG);
    // An EINTR from waitpid counts as not yet finished; any other error ends the wait and fails
    // the probe.
    wait_failed = w < 0 && errno != EINTR;
    return w == pid || wait_failed;
  });
  if (wait_failed) return std::nullopt;
  if (!ended) {
    // A child still running at the limit is killed and reaped, so no zombie remains.
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // The child is gone; what it left in the pipe is all there is, unless a
  // grandchild holds the write end: then stop at what has arrived.
  drain();
  if (!utf8_is_valid(out)) return std::nullopt;
  std::string_view t = out;
  t = ascii_trim(t);
  // Only the trimmed text is validated and returned, so surrounding whitespace never reaches the
  // caller.
  if (!version_parse(t)) return std::nullopt;
  return std::string(t);
}

}  // namespace vorn::daemon
