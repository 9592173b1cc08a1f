// The daemon's side of the remote-access runtime: its settings built from
// vornd.toml, starting it, forwarding local clients' remote.* calls, and
// acting on the events it hands back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "vorn/base/result.hpp"
#include "vorn/daemon/config/config.hpp"
#include "vorn/daemon/daemon/remote_ports.hpp"
#include "vorn/yonder_runtime/runtime/runtime.hpp"

namespace vorn::daemon {

// Reply ids the daemon makes for its own requests have the top bit set;
// clients' forwarded calls count up from 1 below it, so the two never meet.
inline constexpr std::uint64_t daemon_reply_id_base = std::uint64_t{1} << 63;

// A pane's output goes to the runtime at most this far ahead of what it
// reports taken: below its backlog limit, so that a device that keeps up is
// never resynchronised for output that came faster than it could be sent.
inline constexpr std::uint64_t remote_output_window = 262144;
// With this much not yet sent, the session's terminal is left unread (its
// ring holds four times as much) for as long as the runtime takes output;
// one that took nothing for the stall time is sent the rest at once and
// drops what its devices cannot take, as it would without the window.
inline constexpr std::uint64_t remote_output_hold = 1048576;
inline constexpr std::chrono::milliseconds remote_output_stall{250};

// The host calls a paired device may make of this daemon.
inline constexpr std::string_view runtime_host_calls[] = {
    "daemon.sessions", "daemon.who", "queue.get",   "queue.add",    "queue.update",
    "queue.remove",    "queue.move", "queue.pause", "queue.resume", "queue.send_now"};

yonder_runtime::RuntimeOptions runtime_options_from_config(const DaemonConfig& config, const std::string& data_dir,
                                                           const std::string& host_name);

// A bridge around a started runtime and the receiving end of its events.
std::unique_ptr<RuntimeBridge> runtime_bridge_new(std::unique_ptr<yonder_runtime::RuntimeHandle> handle,
                                                  Receiver<yonder_runtime::RuntimeEvent> events, std::string host_name);

// The real starter. `deps` lets tests inject the runtime's surroundings.
Result<std::unique_ptr<RuntimeBridge>> start_runtime(const DaemonConfig& config, const std::string& data_dir,
                                                     SharedWake wake, yonder_runtime::RuntimeDeps deps = {});

}  // namespace vorn::daemon
