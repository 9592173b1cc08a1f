// Host statistics from Linux: /proc files, statvfs, realpath, gethostname.
// Parsing is kept apart from reading so fixture texts can drive it.
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <vector>

#include "vorn/base/ascii.hpp"
#include "vorn/base/format.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/daemon/serve/host_stats.hpp"
#include "vorn/daemon/sys/paths.hpp"
#include "vorn/daemon/sys/user_path.hpp"

namespace vorn::daemon {

namespace {

constexpr uint64_t u64_max = std::numeric_limits<uint64_t>::max();

// Both helpers clamp to u64_max instead of wrapping, so a huge counter or a block count times
// block size can't come out small.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? u64_max : r;
}

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? u64_max : r;
}

// Runs of ASCII whitespace count as one separator; leading or trailing space never yields an empty
// token.
std::vector<std::string_view> split_ws(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && ascii_is_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !ascii_is_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::optional<uint64_t> parse_u64(std::string_view tok, bool allow_plus = false) {
  if (allow_plus && !tok.empty() && tok.front() == '+') tok.remove_prefix(1);
  if (tok.empty()) return std::nullopt;
  uint64_t v = 0;
  // The whole token must be consumed, so "12kB" fails. A '-' is rejected by unsigned from_chars,
  // and an unexpected '+' is rejected unless allow_plus strips it.
  auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (ec != std::errc() || end != tok.data() + tok.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_f64(std::string_view tok) {
  // from_chars takes no leading '+'; the kernel never writes one, but be lenient.
  if (!tok.empty() && tok.front() == '+') tok.remove_prefix(1);
  if (tok.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (ec != std::errc() || end != tok.data() + tok.size()) return std::nullopt;
  return v;
}

// A final newline adds no empty line: "a\nb\n" gives "a","b". Blank lines in the middle are kept
// as empty views.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

RpcError unrecognized(std::string_view path) {
  return rpc_error(rpc_host_error, vorn::format("{}: unrecognized format", path));
}

// \ooo escapes of /proc/self/mounts back to bytes (\040 is a space).
std::string unescape_mount(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      // A first digit of 0-3 keeps the value within one byte (at most \377 = 255). Any other
      // backslash sequence is copied unchanged.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// "/home" holds "/home" and "/home/ann" but not "/homestead".
bool mount_holds(std::string_view mount, std::string_view path) {
  if (mount.empty()) return false;
  // The root mount holds any absolute path. Other mounts lose trailing slashes, so "/home/"
  // matches like "/home".
  if (mount == "/") return !path.empty() && path.front() == '/';
  while (mount.size() > 1 && mount.back() == '/') mount.remove_suffix(1);
  if (path.substr(0, mount.size()) != mount) return false;
  return path.size() == mount.size() || path[mount.size()] == '/';
}

void real_sleep(std::chrono::milliseconds d) {
  // Splits the milliseconds into a timespec, e.g. 1500 becomes {1, 500000000}. nanosleep writes
  // the remaining time back into left, so an EINTR resumes with only what is left.
  struct timespec left {
    static_cast<time_t>(d.count() / 1000), static_cast<long>((d.count() % 1000) * 1000000)
  };
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

RpcResult<DiskStats> disk_stats(const std::string& path, const StatsEnv& env) {
  if (path.find('\0') != std::string::npos) return rpc_error(rpc_invalid_params, "path contains an interior NUL byte");
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return rpc_io_error("statvfs", path, errno);
  // f_frsize is the unit for f_blocks; f_bsize is used only when the fragment size is reported as
  // 0.
  uint64_t block = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  uint64_t blocks = vfs.f_blocks;
  uint64_t free_blocks = vfs.f_bfree;
  DiskStats disk;
  disk.total = sat_mul(blocks, block);
  // used is total blocks minus free blocks, clamped to 0 if free somehow exceeds total.
  disk.used = sat_mul(free_blocks > blocks ? 0 : blocks - free_blocks, block);

  std::string canonical = path;
  // The canonical path lets a path through a symlink match the mount it really lives on. If
  // realpath fails, the path is used as given.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    canonical = real;
    std::free(real);
  }
  auto mounts = read_proc_text(env.proc_root + "/self/mounts");
  // If the mounts file can't be read, disk stats still succeed, with "/" as the mount.
  disk.mount = mounts ? mount_point_for(canonical, *mounts) : "/";
  return disk;
}

}  // namespace

// Reads in 8 KiB chunks until read returns 0 rather than trusting a file size, retrying on EINTR.
RpcResult<std::string> read_proc_text(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return rpc_io_error("read", path, errno);
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return rpc_io_error("read", path, errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

RpcResult<uint64_t> parse_uptime(std::string_view text, std::string_view path) {
  auto toks = split_ws(text);
  std::optional<double> v = toks.empty() ? std::nullopt : parse_f64(toks[0]);
  if (!v) return unrecognized(path);
  double d = *v;
  // NaN or a non-positive value gives 0, and a value at or above 2^64 saturates, since casting
  // such a double to uint64_t is undefined. "12345.67" becomes 12345 by truncation.
  if (std::isnan(d) || d <= 0) return uint64_t{0};
  if (d >= 18446744073709551616.0) return u64_max;
  return static_cast<uint64_t>(d);
}

RpcResult<std::array<double, 3>> parse_loadavg(std::string_view text, std::string_view path) {
  auto toks = split_ws(text);
  std::array<double, 3> load{};
  // All three of the first three tokens must parse; any shortfall fails the whole file.
  for (size_t i = 0; i < 3; ++i) {
    std::optional<double> v = i < toks.size() ? parse_f64(toks[i]) : std::nullopt;
    if (!v) return unrecognized(path);
    load[i] = *v;
  }
  return load;
}

RpcResult<CpuSample> parse_cpu_sample(std::string_view text, std::string_view path) {
  for (std::string_view line : split_lines(text)) {
    // Only the aggregate line starting "cpu " is used; "cpu0" and the like are skipped by the
    // space.
    if (line.substr(0, 4) != "cpu ") continue;
    auto toks = split_ws(line);
    std::vector<uint64_t> nums;
    // Tokens that don't parse are dropped, not counted as zero, so later numbers shift left.
    for (size_t i = 1; i < toks.size(); ++i)
      if (auto v = parse_u64(toks[i])) nums.push_back(*v);
    if (nums.size() < 4) return unrecognized(path);
    CpuSample s;
    // total sums at most the first eight numbers, and idle is numbers 3 plus 4. For "cpu 10 0 5 80
    // 5 0 0 0 2 0", total is 100 and idle is 85.
    for (size_t i = 0; i < nums.size() && i < 8; ++i) s.total = sat_add(s.total, nums[i]);
    s.idle = nums[3];
    if (nums.size() > 4) s.idle = sat_add(s.idle, nums[4]);
    return s;
  }
  return unrecognized(path);
}

RpcResult<std::pair<uint64_t, uint64_t>> parse_meminfo(std::string_view text, std::string_view path) {
  std::optional<uint64_t> total, free_mem, buffers, cached, available;
  for (std::string_view line : split_lines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::optional<uint64_t>* slot = key == "MemTotal"       ? &total
                                    : key == "MemFree"      ? &free_mem
                                    : key == "Buffers"      ? &buffers
                                    : key == "Cached"       ? &cached
                                    : key == "MemAvailable" ? &available
                                                            : nullptr;
    if (!slot) continue;
    auto toks = split_ws(line.substr(colon + 1));
    if (toks.empty()) continue;
    auto v = parse_u64(toks[0], true);
    if (!v) continue;
    *slot = sat_mul(*v, 1024);
  }
  if (!total || *total == 0) return unrecognized(path);
  uint64_t in_use_base;
  // MemAvailable is preferred; without it, free plus buffers plus cached stands in. MemTotal
  // 8000000 with MemAvailable 6000000 gives total 8192000000 and used 2048000000.
  if (available) {
    in_use_base = *available;
  } else {
    in_use_base = sat_add(sat_add(free_mem.value_or(0), buffers.value_or(0)), cached.value_or(0));
  }
  uint64_t used = in_use_base > *total ? 0 : *total - in_use_base;
  return std::pair<uint64_t, uint64_t>{*total, used};
}

std::pair<uint64_t, uint64_t> parse_net_dev(std::string_view text) {
  uint64_t rx = 0, tx = 0;
  for (std::string_view line : split_lines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = ascii_trim(line.substr(0, colon));
    if (name.empty()) continue;
    // Skips "lo" and "lo" followed only by digits, such as "lo0". Names like "lowpan0" still
    // count.
    if (name.substr(0, 2) == "lo") {
      std::string_view rest = name.substr(2);
      bool digits = true;
      for (char c : rest) digits = digits && c >= '0' && c <= '9';
      if (digits) continue;
    }
    auto fields = split_ws(line.substr(colon + 1));
    // After the colon, field 0 is taken as receive bytes and field 8 as transmit bytes. Lines with
    // fewer than nine fields or with unparsable values are ignored.
    if (fields.size() < 9) continue;
    auto r = parse_u64(fields[0]);
    auto t = parse_u64(fields[8]);
    if (!r || !t) continue;
    rx = sat_add(rx, *r);
    tx = sat_add(tx, *t);
  }
  return {rx, tx};
}

std::string mount_point_for(std::string_view canonical_path, std::string_view mounts_text) {
  std::string best;
  bool found = false;
  for (std::string_view line : split_lines(mounts_text)) {
    auto fields = split_ws(line);
    if (fields.size() < 2) continue;
    std::string mount = unescape_mount(fields[1]);
    if (!mount_holds(mount, canonical_path)) continue;
    // The longest containing mount point wins. With "/" and "/home", "/home/ann/x" maps to
    // "/home". On a tie the first line is kept, and "/" is the answer if none matches.
    if (!found || mount.size() > best.size()) {
      best = std::move(mount);
      found = true;
    }
  }
  return found ? best : "/";
}

double cpu_percent(const CpuSample& earlier, const CpuSample& later) {
  // A total that didn't advance, or went back, gives 0 rather than dividing by zero.
  if (later.total <= earlier.total) return 0;
  uint64_t dt = later.total - earlier.total;
  uint64_t di = later.idle > earlier.idle ? later.idle - earlier.idle : 0;
  uint64_t busy = dt > di ? dt - di : 0;
  double pct = static_cast<double>(busy) / static_cast<double>(dt) * 100.0;
  if (pct < 0) pct = 0;
  if (pct > 100) pct = 100;
  // Rounds to one decimal place. Deltas of total 200 and idle 150 give busy 50 and 25.0; 33.333
  // becomes 33.3.
  return std::round(pct * 10) / 10;
}

RpcResult<CpuSample> read_cpu_sample(const StatsEnv& env) {
  std::string path = env.proc_root + "/stat";
  auto text = read_proc_text(path);
  if (!text) return std::move(text).error();
  auto sample = parse_cpu_sample(*text, path);
  // Stamped only on success. collect_host_stats restamps the later sample before keeping it as the
  // baseline.
  if (sample) sample->taken = env.clock->monotonic();
  return sample;
}

RpcResult<std::pair<uint64_t, uint64_t>> net_totals(const StatsEnv& env) {
  auto text = read_proc_text(env.proc_root + "/net/dev");
  if (!text) return std::move(text).error();
  return parse_net_dev(*text);
}

std::string host_name_from_buffer(std::string_view buffer) {
  size_t nul = buffer.find('\0');
  std::string_view name = buffer.substr(0, nul);
  // An empty or invalid UTF-8 name is replaced by "unknown".
  if (name.empty() || !utf8_is_valid(name)) return "unknown";
  return std::string(name);
}

std::string host_name() {
  // Zero-filled and passed at full size, so a name truncated without a NUL still ends at the
  // buffer edge when searched.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf) != 0) return "unknown";
  return host_name_from_buffer(std::string_view(buf, sizeof buf));
}

JsonValue host_stats_json(const HostStats& stats) {
  JsonValue disk = JsonValue::object();
  disk["mount"] = JsonValue(stats.disk.mount);
  disk["total"] = JsonValue(stats.disk.total);
  disk["used"] = JsonValue(stats.disk.used);
  JsonValue load = JsonValue::array();
  for (double v : stats.load) load.push_back(JsonValue(v));  // non-finite ones are written as null
  JsonValue mem = JsonValue::object();
  mem["total"] = JsonValue(stats.mem_total);
  mem["used"] = JsonValue(stats.mem_used);
  JsonValue net = JsonValue::object();
  net["rx_bytes"] = JsonValue(stats.rx_bytes);
  net["tx_bytes"] = JsonValue(stats.tx_bytes);
  JsonValue out = JsonValue::object();
  out["cpu_pct"] = JsonValue(stats.cpu_pct);
  out["disk"] = std::move(disk);
  out["hostname"] = JsonValue(stats.hostname);
  out["load"] = std::move(load);
  out["mem"] = std::move(mem);
  out["net"] = std::move(net);
  out["uptime_s"] = JsonValue(stats.uptime_s);
  return out;
}

RpcResult<HostStats> collect_host_stats(const std::optional<std::string>& path, CpuBaseline& baseline,
                                        const StatsEnv& env) {
  // With no path, the disk stats describe the filesystem holding the home directory.
  std::string dir;
  if (path) {
    auto resolved = resolve_user_path(*path);
    if (!resolved) return std::move(resolved).error();
    dir = std::move(*resolved);
  } else {
    auto home = home_dir();
    if (!home) return rpc_error_from(home.error());
    dir = std::move(*home);
  }

  // Steps run in a fixed order, and the first failure returns with nothing partial. The CPU step
  // may sleep, so earlier reads may be a sample gap older than later ones.
  HostStats stats;
  auto disk = disk_stats(dir, env);
  if (!disk) return std::move(disk).error();
  stats.disk = std::move(*disk);
  stats.hostname = host_name();

  std::string uptime_path = env.proc_root + "/uptime";
  auto uptime_text = read_proc_text(uptime_path);
  if (!uptime_text) return std::move(uptime_text).error();
  auto uptime = parse_uptime(*uptime_text, uptime_path);
  if (!uptime) return std::move(uptime).error();
  stats.uptime_s = *uptime;

  std::string load_path = env.proc_root + "/loadavg";
  auto load_text = read_proc_text(load_path);
  if (!load_text) return std::move(load_text).error();
  auto load = parse_loadavg(*load_text, load_path);
  if (!load) return std::move(load).error();
  stats.load = *load;

  auto a = read_cpu_sample(env);
  if (!a) return std::move(a).error();
  CpuSample earlier, later;
  MonotonicTime now = env.clock->monotonic();
  // A stored baseline is reused when it is younger than cpu_baseline_max_age and either the
  // counters have advanced or a full sample gap has passed. Otherwise two samples are taken
  // cpu_sample_gap apart.
  if (baseline && now - baseline->taken < cpu_baseline_max_age &&
      (a->total > baseline->total || now - baseline->taken >= cpu_sample_gap)) {
    earlier = *baseline;
    later = *a;
  } else {
    // env.sleep lets tests replace the real wait.
    if (env.sleep) {
      env.sleep(cpu_sample_gap);
    } else {
      real_sleep(cpu_sample_gap);
    }
    auto c = read_cpu_sample(env);
    if (!c) return std::move(c).error();
    earlier = *a;
    later = *c;
  }
  // Restamping with the current time makes the next call measure the baseline's age from here,
  // after any sleep.
  later.taken = env.clock->monotonic();
  baseline = later;
  stats.cpu_pct = cpu_percent(earlier, later);

  std::string mem_path = env.proc_root + "/meminfo";
  auto mem_text = read_proc_text(mem_path);
  if (!mem_text) return std::move(mem_text).error();
  auto mem = parse_meminfo(*mem_text, mem_path);
  if (!mem) return std::move(mem).error();
  stats.mem_total = mem->first;
  stats.mem_used = mem->second;

  auto net = net_totals(env);
  if (!net) return std::move(net).error();
  stats.rx_bytes = net->first;
  stats.tx_bytes = net->second;
  return stats;
}

}  // namespace vorn::daemon
