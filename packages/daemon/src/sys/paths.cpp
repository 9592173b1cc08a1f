// Home directory, data directory, private directories and the small shared
// operations of the daemon and its front-ends.
#include "vorn/daemon/sys/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/daemon/sys/text.hpp"

namespace vorn::daemon {

namespace {

// The only error home_dir_from returns, reached when $HOME is null or does not start with '/' and
// the passwd lookup finds no entry or an empty home field.
constexpr const char* home_dir_error_text =
    "cannot determine the home directory: $HOME is unset and this uid has no passwd entry";

// Splits one passwd line into its seven colon-separated fields.
bool split_passwd_line(std::string_view line, std::string_view (&fields)[7]) {
  // Six colons are consumed for fields 0 to 5, and the remainder becomes field 6 with any colons
  // it holds. A line with fewer than six colons is rejected. Example:
  // "root:x:0:0:root:/root:/bin/sh" gives fields[2] "0" and fields[5] "/root".
  for (int i = 0; i < 6; ++i) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    fields[i] = line.substr(0, colon);
    line.remove_prefix(colon + 1);
  }
  fields[6] = line;
  return true;
}

}  // namespace

// Scans the file line by line and returns the first entry whose third field parses as a decimal
// equal to uid. An unreadable file, malformed lines or no match all give nullopt. Only the name
// (field 0) and home (field 5) are kept.
std::optional<PasswdEntry> passwd_lookup(uid_t uid, const std::string& passwd_file) {
  std::ifstream in(passwd_file);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view fields[7];
    if (!split_passwd_line(line, fields)) continue;
    std::string_view uid_text = fields[2];
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), value);
    // Rejects partial numbers such as "12x" as well as empty fields, so a line with such a uid is
    // skipped rather than matched.
    if (ec != std::errc() || end != uid_text.data() + uid_text.size() || uid_text.empty()) continue;
    // The comparison is made as unsigned long long, so a uid field too large for uid_t never
    // matches through truncation.
    if (value != uid) continue;
    return PasswdEntry{std::string(fields[0]), std::string(fields[5])};
  }
  return std::nullopt;
}

// A $HOME that is null, empty or relative falls through to the passwd entry for uid. An entry with
// an empty home counts as no entry.
Result<std::string> home_dir_from(const char* home_env, const std::string& passwd_file, uid_t uid) {
  if (home_env && home_env[0] == '/') return std::string(home_env);
  if (auto entry = passwd_lookup(uid, passwd_file); entry && !entry->home.empty()) return entry->home;
  return make_error(home_dir_error_text, home_dir_error_code);
}

Result<std::string> home_dir() { return home_dir_from(std::getenv("HOME"), "/etc/passwd", getuid()); }

// Adds one '/' only when dir lacks a trailing slash, and an empty dir yields "/name". Example:
// ("/home/a", "x") and ("/home/a/", "x") both give "/home/a/x". name is appended as is, so a
// leading '/' in it doubles the slash.
std::string path_join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Resolves to $HOME/.local/share/vorn and passes a home_dir error through unchanged.
Result<std::string> install_root() {
  auto home = home_dir();
  if (!home) return std::move(home).error();
  return path_join(*home, ".local/share/vorn");
}

Result<std::string> daemon_data_dir() {
  auto root = install_root();
  if (!root) return std::move(root).error();
  return path_join(*root, "daemon");
}

// Returns 0 or an errno value. It recurses on the parent first, so ancestors are made top-down,
// each with mode less the umask. Example: "/a/b" recurses to "/a", where the slash at index 0
// stops the recursion. An existing directory at any level ends the recursion early.
int create_dir_all(const std::string& path, mode_t mode) {
  struct stat st;
  // stat follows links, so a symlink to a directory counts as already present.
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (int err = create_dir_all(path.substr(0, slash), mode)) return err;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // EEXIST is accepted only when a directory now stands at the path, which covers one created
    // between the stat and the mkdir. A file at the path still returns EEXIST.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return err;
  }
  return 0;
}

// lstat reports a symlink as itself instead of following it. The directory must also belong to the
// effective uid.
Status check_own_dir(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return os_error(vorn::format("stat {}", path), errno);
  if (S_ISLNK(st.st_mode)) return make_error(symlink_refused_text(path));
  if (!S_ISDIR(st.st_mode)) return make_error(vorn::format("{} is not a directory", path));
  if (st.st_uid != geteuid())
    return make_error(vorn::format("{} belongs to uid {}, not to uid {}", path, st.st_uid, geteuid()));
  return {};
}

// Parents are created with shared_dir_mode and left as they are; only the last component is made
// and forced to 0700. Trailing slashes are trimmed first, so "/x/y/" targets "/x/y", while "/"
// keeps its one character.
Status ensure_private_dir(const std::string& path) {
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = dir.substr(0, slash);
    if (int err = create_dir_all(parent, shared_dir_mode)) return os_error(vorn::format("create {}", parent), err);
  }
  // EEXIST is tolerated here; whatever stands at the path is examined through the open below.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error(vorn::format("create {}", dir), errno);
  // The mode is set through a descriptor that cannot have followed a link,
  // after the owner check, so a planted link never has its target tightened.
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // When the open fails and the path is a symlink, check_own_dir reports the refused link;
  // otherwise the open's own errno is reported.
  if (!fd) {
    int err = errno;
    struct stat st {};
    if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return check_own_dir(dir);
    // Something other than a directory stands at the path: as mkdir says.
    if (err == ENOTDIR) err = EEXIST;
    return os_error(vorn::format(err == EEXIST ? "create {}" : "open {}", dir), err);
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return os_error(vorn::format("stat {}", dir), errno);
  // Ownership is read from the opened descriptor, so it describes the same object that fchmod then
  // changes.
  if (st.st_uid != geteuid())
    return make_error(vorn::format("{} belongs to uid {}, not to uid {}", dir, st.st_uid, geteuid()));
  if (fchmod(fd.get(), 0700) != 0) return os_error(vorn::format("chmod {}", dir), errno);
  return {};
}

// Tests only that root/bin/vorn exists. stat follows links, so a dangling link counts as absent.
bool shim_installed(const std::string& root) {
  struct stat st;
  return stat(path_join(root, "bin/vorn").c_str(), &st) == 0;
}

// The clock in nanoseconds, forced odd so the state is never zero, is stepped eight times by
// shift-xor rounds. Each round emits the top byte of the state times the constant. A negative secs
// seeds 1. The result is always 16 lowercase hex digits.
std::string random_hex_id_from_clock(int64_t secs, int64_t nanos) {
  uint64_t x = secs < 0 ? 1 : ((static_cast<uint64_t>(secs) * 1000000000ull + static_cast<uint64_t>(nanos)) | 1);
  unsigned char bytes[8];
  for (auto& b : bytes) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    b = static_cast<unsigned char>((x * 0x2545F4914F6CDD1Dull) >> 56);
  }
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), 8));
}

namespace {

// Loops until 8 bytes are in and retries on EINTR. A failed open, a read error or end of file
// returns false.
bool read_urandom(unsigned char (&out)[8]) {
  UniqueFd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  size_t got = 0;
  while (got < sizeof out) {
    ssize_t n = read(fd.get(), out + got, sizeof out - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// The result is always 16 hex characters; the clock is used only when /dev/urandom cannot supply 8
// bytes.
std::string random_hex_id() {
  unsigned char bytes[8];
  if (read_urandom(bytes)) return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), 8));
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return random_hex_id_from_clock(ts.tv_sec, ts.tv_nsec);
}

// A non-empty $USER wins over the passwd name, both pass through utf8_lossy, and no entry gives an
// empty string.
std::string user_name() {
  const char* user = std::getenv("USER");
  if (user && *user) return utf8_lossy(user);
  if (auto entry = passwd_lookup(getuid())) return utf8_lossy(entry->name);
  return "";
}

// If reading the flags fails, nothing is changed and no error is reported.
void set_cloexec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return;
  (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The whole list is rejected on the first pair whose low exceeds high or whose high lies beyond
// U+10FFFF. Equal bounds make a one-code-point range, and an empty list passes.
Result<std::vector<CodePointRange>> validate_widen_ranges(const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
  for (const auto& [low, high] : pairs) {
    if (low > high || high >= 0x110000)
      return make_error(vorn::format("widen_ambiguous: [{}, {}] is not a code point range", low, high));
  }
  return pairs;
}

}  // namespace vorn::daemon
