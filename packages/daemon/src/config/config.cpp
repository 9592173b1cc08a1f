// vornd.toml: one `key = value` per line, '#' comments outside double quotes.
// Bad lines add an error text and change nothing; parsing goes on.
#include "vorn/daemon/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>

#include "vorn/base/ascii.hpp"
#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/daemon/sys/paths.hpp"

namespace vorn::daemon {

// Saturates: any secs at or above max/1e9 gives the largest nanosecond count. Below that, secs 2
// with nanos 500 gives 2000000500.
std::chrono::nanoseconds ConfigDuration::as_nanos() const {
  constexpr auto max = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  constexpr uint64_t max_secs = static_cast<uint64_t>(max) / 1000000000ull;
  if (secs >= max_secs) return std::chrono::nanoseconds(max);
  return std::chrono::nanoseconds(static_cast<int64_t>(secs * 1000000000ull + nanos));
}

// XDG_CONFIG_HOME is used only when it is absolute. home_dir is required even when XDG_CONFIG_HOME
// is set, so a missing home fails either way.
Result<std::string> config_path() {
  auto home = home_dir();
  if (!home) return std::move(home).error();
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return path_join(path_join(xdg, "vorn"), "vornd.toml");
  return path_join(*home, ".config/vorn/vornd.toml");
}

namespace {

// Cuts at the first '#' outside double quotes.
std::string_view strip_comment(std::string_view line) {
  // Each double quote toggles the quoted state, with no escape handling. For example, `a = "x#y" #
  // note` is cut to `a = "x#y" `.
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"')
      quoted = !quoted;
    else if (line[i] == '#' && !quoted)
      return line.substr(0, i);
  }
  return line;
}

// Optional '+', then digits; '_' anywhere is ignored. None when out of range.
std::optional<uint64_t> parse_whole(std::string_view value) {
  // Underscores are removed before anything else, so "1_000" gives 1000, while "_" and "+" alone
  // give none, and so does "-5".
  std::string digits;
  for (char c : value)
    if (c != '_') digits.push_back(c);
  std::string_view d = digits;
  if (!d.empty() && d.front() == '+') d.remove_prefix(1);
  if (d.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Keeps n*10+digit within the maximum by testing n against (max-digit)/10; with integer
    // division this test is exact.
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Large backlog sizes cap at the uint64 maximum instead of wrapping.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
  return out;
}

// The unit only selects a lower bound: MiB needs at least 1 and KiB at least 64, while the other
// units accept 0.
enum class Unit { Secs, Millis, Count, MiB, KiB };

// Applies one key and value. An unknown key or a bad value adds an error and leaves cfg unchanged.
// A later line overwrites an earlier one, and that includes paired keys: spill-after and
// spill-after-ms both set spill_after.
void apply_line(DaemonConfig& cfg, std::vector<std::string>& errors, size_t lineno, std::string_view key,
                std::string_view value) {
  auto whole_error = [&] {
    errors.push_back(vorn::format("line {}: {}: expected a whole number, got {}", lineno, key, value));
  };
  auto number = [&](Unit unit, auto&& store) {
    auto n = parse_whole(value);
    // Values below a unit's bound get the whole-number error too. For example, vt-backlog-kib = 32
    // is rejected that way.
    if (!n || (unit == Unit::MiB && *n < 1) || (unit == Unit::KiB && *n < 64)) return whole_error();
    store(*n);
  };
  if (key == "yonder") {
    // Only the exact lowercase words are accepted.
    if (value == "true" || value == "false")
      cfg.yonder = value == "true";
    else
      errors.push_back(vorn::format("line {}: yonder: expected true or false", lineno));
  } else if (key == "shell-integration") {
    if (value == "true" || value == "false")
      cfg.shell_integration = value == "true";
    else
      errors.push_back(vorn::format("line {}: {}: expected true or false, got {}", lineno, key, value));
  } else if (key == "yonder-takeover") {
    if (value == "off" || value == "ask" || value == "always")
      cfg.yonder_takeover = std::string(value);
    else
      errors.push_back(vorn::format("line {}: yonder-takeover: expected off, ask or always", lineno));
  } else if (key == "yonder-relay") {
    // Any text is taken, including an empty value.
    cfg.yonder_relay = std::string(value);
  } else if (key == "spill-after") {
    number(Unit::Secs, [&](uint64_t n) { cfg.spill_after = ConfigDuration::from_secs(n); });
  } else if (key == "spill-after-ms") {
    number(Unit::Millis, [&](uint64_t n) { cfg.spill_after = ConfigDuration::from_millis(n); });
  } else if (key == "exit-after") {
    number(Unit::Secs, [&](uint64_t n) { cfg.exit_after = ConfigDuration::from_secs(n); });
  } else if (key == "exit-after-ms") {
    number(Unit::Millis, [&](uint64_t n) { cfg.exit_after = ConfigDuration::from_millis(n); });
  } else if (key == "scrollback-lines") {
    number(Unit::Count, [&](uint64_t n) { cfg.scrollback_lines = n; });
  } else if (key == "spill-keep-lines") {
    number(Unit::Count, [&](uint64_t n) { cfg.spill_keep_lines = n; });
  } else if (key == "spill-max-lines") {
    number(Unit::Count, [&](uint64_t n) { cfg.spill_max_lines = n; });
  } else if (key == "vt-backlog-mib") {
    number(Unit::MiB, [&](uint64_t n) { cfg.vt_backlog_bytes = saturating_mul(n, 1048576); });
  } else if (key == "vt-backlog-kib") {
    number(Unit::KiB, [&](uint64_t n) { cfg.vt_backlog_bytes = saturating_mul(n, 1024); });
  } else {
    errors.push_back(vorn::format("line {}: unknown key {}", lineno, key));
  }
}

}  // namespace

// Lines count from 1. The lineno == 0 test lets empty text pass through once. A trailing newline
// adds no extra line.
ConfigLoad config_parse(std::string_view text) {
  ConfigLoad out;
  size_t lineno = 0;
  while (!text.empty() || lineno == 0) {
    ++lineno;
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Drops the carriage return of CRLF endings.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = ascii_trim(strip_comment(line));
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      out.errors.push_back(vorn::format("line {}: expected `key = value`", lineno));
      continue;
    }
    std::string_view key = ascii_trim(line.substr(0, eq));
    // After trimming, every leading and every trailing double quote is removed, not just one pair.
    // So `"abc"` and `""abc` both give abc, and quotes inside the value stay.
    std::string_view value = ascii_trim(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    apply_line(out.config, out.errors, lineno, key, value);
  }
  // Clamped after all lines, whatever their order. keep is lowered to scrollback, then max is
  // raised to keep. For example, scrollback 1000, keep 5000 and max 500 give keep 1000 and max
  // 1000.
  auto& c = out.config;
  c.spill_keep_lines = std::min(c.spill_keep_lines, c.scrollback_lines);
  c.spill_max_lines = std::max(c.spill_max_lines, c.spill_keep_lines);
  return out;
}

namespace {

struct ConfigRead {
  std::string text;
  std::string error;  // after "{path}: "; empty when read or missing
};

// Only a regular file is read, and without blocking: a FIFO or a device at
// the path must neither hang start-up or a reload nor fill the memory.
ConfigRead read_config_file(const std::string& path) {
  ConfigRead out;
  // O_NONBLOCK lets the open return at once for a FIFO without a writer. O_NOCTTY stops a terminal
  // at the path from becoming the controlling terminal.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    // A missing file is no error: empty text and no error make config_parse return defaults.
    if (errno != ENOENT) out.error = os_error_text(errno);
    return out;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    out.error = os_error_text(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : "not a regular file";
    return out;
  }
  const std::string too_large = vorn::format("larger than {} bytes", config_max_bytes);
  if (static_cast<uint64_t>(st.st_size) > config_max_bytes) {
    out.error = too_large;
    return out;
  }
  // One byte more than allowed tells a file that grew since fstat.
  std::string buf(config_max_bytes + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = os_error_text(errno);
      return out;
    }
    // End of file; anything read past config_max_bytes is judged below.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > config_max_bytes) {
    out.error = too_large;
    return out;
  }
  buf.resize(got);
  out.text = std::move(buf);
  return out;
}

}  // namespace

// A read error or invalid UTF-8 gives the default config with that single error, and no line is
// parsed.
ConfigLoad config_load(const std::string& path) {
  ConfigRead read = read_config_file(path);
  if (!read.error.empty()) {
    ConfigLoad out;
    out.errors.push_back(vorn::format("{}: {}", path, read.error));
    return out;
  }
  if (!utf8_is_valid(read.text)) {
    ConfigLoad out;
    out.errors.push_back(vorn::format("{}: stream did not contain valid UTF-8", path));
    return out;
  }
  return config_parse(read.text);
}

}  // namespace vorn::daemon
