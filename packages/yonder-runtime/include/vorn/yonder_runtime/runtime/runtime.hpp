// The remote-access runtime as the daemon sees it: its settings, the messages
// it takes, the events it hands back, and starting and stopping it. One thread
// (yonder-core) owns all its state; everything else only sends messages.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "vorn/base/channel.hpp"
#include "vorn/base/clock.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/result.hpp"
#include "vorn/proto/records.hpp"
#include "vorn/yonder/crypto.hpp"
#include "vorn/yonder_runtime/runtime/api_reply.hpp"
#include "vorn/yonder_runtime/relay/client.hpp"
#include "vorn/yonder_runtime/state/account.hpp"
#include "vorn/yonder_runtime/state/secrets.hpp"

namespace vorn::yonder_runtime {

enum class Takeover { Off, Ask, Always };
std::string_view takeover_word(Takeover t);
// Exactly "off" and "always"; anything else asks.
Takeover takeover_from_setting(std::string_view text);

struct RuntimeOptions {
  std::string relay_url;
  std::string device_name;
  std::string app_version = "0.6.0";
  std::string state_path;
  std::string inbox_path;
  std::vector<std::string> host_calls;
  std::string platform = "linux";
  std::uint32_t session_timeout_minutes = 0;
  std::uint16_t direct_port = 0;
  bool enabled = false;
  bool keep_relay = true;
  bool state_json = true;
  bool include_loopback = false;
  bool hosting_flag = true;
  bool relay_approvals = true;
  bool managed = true;
  Takeover takeover = Takeover::Ask;
};

// The level byte of a runtime log line.
enum class LogLevel : std::uint8_t { Error = 0, Warning = 1, Info = 2, Debug = 3 };

// Events for the daemon. The daemon acts on the kinds below and drops the rest.
namespace ev {
struct DaemonHostCall {
  std::string method;
  std::optional<std::string> pane_id;
  JsonValue params;
  std::uint64_t call_id = 0;
};
struct Reply {
  JsonValue value;
  std::uint64_t reply_id = 0;
};
struct StatusUpdated {};
struct PaneViewers {
  std::string pane_id;
  std::vector<std::string> names;
  std::uint64_t count = 0;
};
struct Log {
  std::string text;
  LogLevel level = LogLevel::Info;
};
struct AccountChanged {};
struct ShareRevoked {
  std::string code;
  std::string pane_id;
  std::string reason;
};
}  // namespace ev
using RuntimeEvent = std::variant<ev::DaemonHostCall, ev::Reply, ev::StatusUpdated, ev::PaneViewers, ev::Log,
                                  ev::AccountChanged, ev::ShareRevoked>;

// Called only from yonder-core; the daemon's sink queues the event and wakes
// its poll loop.
using RuntimeEventSink = std::function<void(RuntimeEvent)>;

// Messages for the runtime.
namespace msg {
struct Configure {
  RuntimeOptions options;
};
struct DaemonPaneList {
  std::vector<proto::PaneInfo> panes;
};
struct PaneOutput {
  std::string pane_id;
  std::string bytes;
};
struct RemoteRequest {
  std::string method;
  JsonValue params;
  std::uint64_t reply_id = 0;
};
struct Stop {
  Sender<std::monostate> ack;
};
struct Tick {
  std::uint64_t unix_secs = 0;
  MonotonicTime monotonic;
};
struct WorkerLog {
  std::string text;
  LogLevel level = LogLevel::Info;
};
struct HostCallReply {
  Result<JsonValue> result;
  std::uint64_t call_id = 0;
};
// A yonder-api worker's one outcome.
struct ApiReply {
  yonder_runtime::ApiReply reply;
};
}  // namespace msg
using RuntimeMessage = std::variant<msg::Configure, msg::DaemonPaneList, msg::PaneOutput, msg::RemoteRequest,
                                    msg::Stop, msg::Tick, msg::WorkerLog, msg::HostCallReply, msg::ApiReply>;

// The relay client as the runtime core uses it; the real client and test
// doubles implement it.
class RelayPort {
 public:
  virtual ~RelayPort() = default;
  virtual void set_device_name(std::string_view name) = 0;
  virtual void set_host_kind(std::string_view kind) = 0;
  // The inbox WebSocket is up.
  virtual bool connected() const = 0;
};

struct RelaySetup {
  std::string base_url;
  const yonder::DeviceIdentity* identity = nullptr;
  std::string device_name;
  std::string platform;
  std::string app_version;
};

using RelayFactory = std::function<std::shared_ptr<RelayPort>(const RelaySetup&)>;
using ThreadStarter = std::function<Result<std::thread>(std::string name, std::function<void()> body)>;
using Sleeper = std::function<void(std::chrono::nanoseconds)>;

// What the runtime takes from its surroundings; every member has a default.
struct RuntimeDeps {
  const Clock* clock = &system_clock();
  RelayFactory relay;            // none: a relay that never connects
  ThreadStarter start_thread;    // none: named std::threads
  yonder::RandomSource random;   // none: the OS source
  Sleeper sleep;                 // the ticker's; none: real sleeping
};

struct RuntimeError {
  enum class Kind { State, Identity, SecretStore, Qr, Stopped } kind = Kind::Stopped;
  std::string text;
};
std::string runtime_error_display(const RuntimeError& e);

class RuntimeHandle {
 public:
  Sender<RuntimeMessage> sender;
  std::string device_id;
  std::shared_ptr<SharedAccount> account;
  std::mutex join_mu;
  std::thread core;
  std::atomic<bool> stopped{false};

  ~RuntimeHandle();
};

// Opens the state, loads or creates the identity and starts yonder-core and
// yonder-tick.
std::variant<std::unique_ptr<RuntimeHandle>, RuntimeError> runtime_open(RuntimeOptions options,
                                                                         std::shared_ptr<SecretStore> secrets,
                                                                         RuntimeEventSink sink, RuntimeDeps deps = {});

// False when the runtime's channel is closed: then nothing will answer.
bool runtime_send_request(RuntimeHandle& handle, std::uint64_t reply_id, std::string method, JsonValue params);

// Stops the runtime once: Stop, at most 5 seconds for the acknowledgement,
// then the thread is joined.
void runtime_handle_shutdown(RuntimeHandle& handle);

// The answer to a request the runtime could not take.
JsonValue stopped_reply();

// The ticker's body: one Tick a second until the send fails.
void runtime_ticker(Sender<RuntimeMessage> sender, const Clock& clock, const Sleeper& sleep);

}  // namespace vorn::yonder_runtime
