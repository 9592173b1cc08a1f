// One reading of the host for `vornd serve`: name, uptime, load, CPU use,
// memory, the file system of a directory and network totals, all from /proc,
// statvfs, realpath and gethostname. The /proc root, the clock and the sleep
// are injectable so readings can be taken from fixture files without waiting.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorn/base/clock.hpp"
#include "vorn/base/json.hpp"
#include "vorn/daemon/sys/rpc_error.hpp"

namespace vorn::daemon {

struct CpuSample {
  uint64_t total = 0;  // jiffies, first eight counters of the "cpu " line
  uint64_t idle = 0;   // idle + iowait
  MonotonicTime taken{};
};

// The caller's previous sample; stats.get and the tick worker keep one each.
using CpuBaseline = std::optional<CpuSample>;

struct DiskStats {
  std::string mount;
  uint64_t total = 0;
  uint64_t used = 0;
};

struct HostStats {
  DiskStats disk;
  std::string hostname;
  uint64_t uptime_s = 0;
  std::array<double, 3> load{};
  double cpu_pct = 0;
  uint64_t mem_total = 0;
  uint64_t mem_used = 0;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
};

// Where a reading comes from. The defaults read the live system.
struct StatsEnv {
  std::string proc_root = "/proc";
  const Clock* clock = &system_clock();
  // Waits between two CPU samples; the default really sleeps (resuming after
  // signals), tests advance a ManualClock and swap fixture files instead.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The pause taken when no usable baseline exists, and how long one stays usable.
inline constexpr std::chrono::milliseconds cpu_sample_gap{120};
inline constexpr std::chrono::seconds cpu_baseline_max_age{30};

RpcResult<HostStats> collect_host_stats(const std::optional<std::string>& path, CpuBaseline& baseline,
                                        const StatsEnv& env = StatsEnv{});

// {"cpu_pct", "disk": {"mount", "total", "used"}, "hostname", "load": [3],
// "mem": {"total", "used"}, "net": {"rx_bytes", "tx_bytes"}, "uptime_s"}.
JsonValue host_stats_json(const HostStats& stats);

// The whole file, or the rpc_io_error "read" of `path`.
RpcResult<std::string> read_proc_text(const std::string& path);
RpcResult<CpuSample> read_cpu_sample(const StatsEnv& env = StatsEnv{});
RpcResult<std::pair<uint64_t, uint64_t>> net_totals(const StatsEnv& env = StatsEnv{});

// The host's name, "unknown" when gethostname fails or gives an empty or
// non-UTF-8 name. Any thread may call it.
std::string host_name();
// The rule behind host_name, on the bytes of a 256-byte buffer.
std::string host_name_from_buffer(std::string_view buffer);

// The parsers behind the readings; `path` names the file in their errors.
RpcResult<uint64_t> parse_uptime(std::string_view text, std::string_view path);
RpcResult<std::array<double, 3>> parse_loadavg(std::string_view text, std::string_view path);
RpcResult<CpuSample> parse_cpu_sample(std::string_view text, std::string_view path);
// (total, used) in bytes.
RpcResult<std::pair<uint64_t, uint64_t>> parse_meminfo(std::string_view text, std::string_view path);
std::pair<uint64_t, uint64_t> parse_net_dev(std::string_view text);
// The longest mount point of a mounts table that holds `canonical_path`.
std::string mount_point_for(std::string_view canonical_path, std::string_view mounts_text);
// Busy share between two samples in percent, one decimal.
double cpu_percent(const CpuSample& earlier, const CpuSample& later);

}  // namespace vorn::daemon
