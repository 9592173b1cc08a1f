// The serve method table. Parameters are read only from an object; every
// check comes before any effect, so a refused call changes nothing.
#include "vorn/daemon/serve/server.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "vorn/base/format.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/daemon/install/install_paths.hpp"
#include "vorn/daemon/install/uninstall_plan.hpp"
#include "vorn/daemon/serve/fsops.hpp"
#include "vorn/daemon/serve/host_stats.hpp"
#include "vorn/daemon/sys/paths.hpp"
#include "vorn/daemon/sys/version.hpp"

namespace vorn::daemon {

namespace {

// Bounds in milliseconds for a nonzero stats.tick interval: 250 ms up to one hour.
constexpr uint64_t tick_min_ms = 250;
constexpr uint64_t tick_max_ms = 3600000;

// Returns the member only when params is an object and the member is not JSON null, so an explicit
// null reads as absent. Array params always yield nullptr.
const JsonValue* param(const JsonValue& params, std::string_view name) {
  const JsonValue* v = params.is_object() ? params.get(name) : nullptr;
  return v && !v->is_null() ? v : nullptr;
}

// An absent or null path gives an empty optional; a non-string path is refused with
// rpc_invalid_params.
RpcResult<std::optional<std::string>> optional_path_param(const JsonValue& params) {
  const JsonValue* v = param(params, "path");
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return rpc_error(rpc_invalid_params, "path must be a string");
  return std::optional<std::string>(*v->as_string());
}

// caps holds three fixed entries, plus "shim" only when an install root resolves and the shim is
// installed under it.
JsonValue hello_result() {
  JsonValue caps = JsonValue::array();
  caps.push_back("stats");
  caps.push_back("fs");
  caps.push_back("daemon");
  // No home directory only leaves "shim" out.
  if (auto root = install_root(); root && shim_installed(*root)) caps.push_back("shim");
  JsonValue addrs = JsonValue::array();
  for (std::string& a : host_addresses()) addrs.push_back(JsonValue(std::move(a)));
  JsonValue out = JsonValue::object();
  out["addrs"] = std::move(addrs);
  out["arch"] = "x86_64";
  out["caps"] = std::move(caps);
  out["hostname"] = JsonValue(host_name());
  out["os"] = "linux";
  out["version"] = JsonValue(vornd_version);
  return out;
}

// Uses state.cpu_baseline, which is kept apart from the baseline owned by the tick worker.
RpcResult<JsonValue> stats_get(ServeState& state, const JsonValue& params) {
  auto path = optional_path_param(params);
  if (!path) return std::move(path).error();
  auto stats = collect_host_stats(*path, state.cpu_baseline, state.stats_env);
  if (!stats) return std::move(stats).error();
  return host_stats_json(*stats);
}

// Both the interval and the path are validated before either is stored, so a refused call leaves
// the subscription as it was. The interval defaults to 1000 ms when none is given, and 0 pauses
// ticks.
RpcResult<JsonValue> stats_subscribe(ServeState& state, const JsonValue& params) {
  uint64_t interval = 1000;
  if (const JsonValue* v = param(params, "interval_ms")) {
    if (!v->is_number()) return rpc_error(rpc_invalid_params, "interval_ms must be a number");
    auto u = v->as_u64();
    // Requiring both as_u64 and is_u64 rejects values such as -3 or 1.5.
    if (!u || !v->is_u64()) return rpc_error(rpc_invalid_params, "interval_ms must be a non-negative integer");
    interval = clamp_tick_interval(*u);
  }
  auto path = optional_path_param(params);
  if (!path) return std::move(path).error();

  {
    std::lock_guard<std::mutex> lock(state.path_slot->mu);
    state.path_slot->path = std::move(*path);
  }
  state.interval_ms->store(interval);
  // The worker is started at most once, on the first subscription with a nonzero interval while
  // start_worker is set. Later calls only update the shared slots the worker reads.
  if (interval != 0 && !state.worker_started && state.start_worker) {
    // Unnamed and never joined: it lives until the process exits.
    try {
      std::thread(stats_tick_worker, state.interval_ms, state.path_slot, state.output, state.stats_env).detach();
      state.worker_started = true;
    } catch (const std::system_error& e) {
      // Leave the flag down so a later subscription tries again.
      return rpc_error(rpc_host_error, vorn::format("start stats.tick worker: {}", e.what()));
    }
  }
  JsonValue out = JsonValue::object();
  out["interval_ms"] = JsonValue(interval);
  out["ok"] = true;
  return out;
}

}  // namespace

// Example: 100 becomes 250, 5000000 becomes 3600000, and 0 stays 0, meaning paused.
uint64_t clamp_tick_interval(uint64_t interval_ms) {
  if (interval_ms == 0) return 0;
  return std::clamp(interval_ms, tick_min_ms, tick_max_ms);
}

std::string shareable_address_text(const struct sockaddr* addr) {
  if (!addr) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    uint32_t a = ntohl(in->sin_addr.s_addr);
    if (a == 0 || (a >> 24) == 127 || (a >> 28) == 0xE) return {};
    if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return {};
    return text;
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    const uint8_t* b = in6->sin6_addr.s6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return {};
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return {};  // fe80::/10
    if (b[0] == 0xff) return {};                           // ff00::/8
    if (!::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return {};
    return text;
  }
  return {};
}

// Skips loopback interfaces and duplicate address texts, keeping addresses in the order first
// seen. If getifaddrs fails, the list is empty.
std::vector<std::string> host_addresses() {
  std::vector<std::string> out;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (struct ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // ifa_addr can be null here; shareable_address_text turns that into an empty string, which is
    // skipped.
    if (ifa->ifa_flags & IFF_LOOPBACK) continue;
    std::string text = shareable_address_text(ifa->ifa_addr);
    if (text.empty() || std::find(out.begin(), out.end(), text) != out.end()) continue;
    out.push_back(std::move(text));
  }
  ::freeifaddrs(list);
  return out;
}

// Lists the install paths in in_order() order, each lossily converted to UTF-8. Fails when the
// install root cannot be resolved.
RpcResult<JsonValue> rpc_uninstall_plan() {
  auto root = install_root();
  if (!root) return rpc_error_from(root.error());
  JsonValue paths = JsonValue::array();
  for (const std::string& p : install_paths(*root).in_order()) paths.push_back(JsonValue(utf8_lossy(p)));
  JsonValue out = JsonValue::object();
  out["paths"] = std::move(paths);
  return out;
}

// Array params are refused for every method before the name lookup, so each handler sees only an
// object or null. Method names must match exactly.
RpcResult<JsonValue> serve_dispatch(ServeState& state, std::string_view method, const JsonValue& params) {
  if (params.is_array())
    return rpc_error(rpc_invalid_params, "params must be an object; positional params are not supported");
  if (method == "hello") return hello_result();
  if (method == "stats.get") return stats_get(state, params);
  if (method == "stats.subscribe") return stats_subscribe(state, params);
  if (method == "fs.list") return fs_list(params);
  if (method == "fs.stat") return fs_stat(params);
  if (method == "fs.read") return fs_read(params);
  if (method == "uninstall.plan") return rpc_uninstall_plan();
  if (method == "uninstall.apply") return rpc_uninstall_apply();
  return rpc_error(rpc_method_not_found, vorn::format("unknown method: {}", method));
}

}  // namespace vorn::daemon
