// What the remote-access runtime and the daemon say to each other: its
// settings, the messages it takes, the events it hands back, and what it
// takes from its surroundings. runtime/runtime.hpp starts and stops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "vorn/base/channel.hpp"
#include "vorn/base/clock.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/result.hpp"
#include "vorn/session_proto/records.hpp"
#include "vorn/yonder/crypto/crypto.hpp"
#include "vorn/yonder_runtime/relay/client.hpp"
#include "vorn/yonder_runtime/relay/inbox.hpp"
#include "vorn/yonder_runtime/peer/probe.hpp"
#include "vorn/yonder_runtime/messages/api_reply.hpp"
#include "vorn/yonder_runtime/messages/conn_id.hpp"
#include "vorn/yonder_transport/direct/listener.hpp"
#include "vorn/yonder_transport/port_mapping/worker.hpp"
#include "vorn/yonder_runtime/state/account.hpp"
#include "vorn/yonder_runtime/state/secrets.hpp"

namespace vorn::yonder {
struct E2eSession;
}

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
  // Off in every test: no PCP, NAT-PMP or SSDP leaves the machine.
  bool port_mapping = true;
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
// The daemon renders the pane and answers with SnapshotReply.
struct SnapshotRequest {
  std::string pane_id;
  std::uint64_t request_id = 0;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  bool attach = false;
};
struct WriteInput {
  std::string pane_id;
  std::string bytes;
};
struct ResizePane {
  std::string pane_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
// The daemon opens a session and reports back with remote.pane.opened.
struct OpenPane {
  std::uint64_t request_id = 0;
};
// The kinds below report state changes to a host that displays them; the
// daemon drops them.
struct PaneWatch {
  std::string pane_id;
  bool on = false;
};
// How much of a pane's output (counted from the first PaneOutput) has left
// the runtime's queues: the daemon sends no more than a window past it.
struct PaneOutputTaken {
  std::string pane_id;
  std::uint64_t taken = 0;
};
struct ApprovalNeeded {
  std::uint64_t approval_id = 0;
  std::string device_id;
  std::string device_name;
  std::string platform;
  std::string pair_id;
  std::string pane_id;
  std::string pane_title;
  std::uint64_t timeout_secs = 60;
};
struct ApprovalResolved {
  std::string outcome;
  std::uint64_t approval_id = 0;
};
struct RequestResolved {
  std::string host_device_id;
  std::string token;
  std::uint64_t request_id = 0;
  std::string outcome;
};
struct AccountChanged {};
struct AccountLost {
  std::string reason;
  bool wipe = false;
};
struct ShareRevoked {
  std::string code;
  std::string pane_id;
  std::string reason;
};
// Inbox notices, as the relay sent them.
struct PairClaimed {
  JsonValue value;
};
struct AccountRoster {
  JsonValue value;
};
struct RemoteApproval {
  JsonValue value;
};
struct TrustRequest {
  JsonValue value;
};
struct SealedRequest {
  JsonValue value;
};
struct SealedRequestResolved {
  JsonValue value;
};
struct RosterChanged {
  JsonValue value;
};
// The step the user must take, such as "signIn".
struct ShowIntro {
  std::string step;
};
struct AccountTrust {
  bool signed_in = false;
  bool trusted_device = false;
};
// A paired device's sealed notification, opened.
struct Notification {
  std::string title;
  std::string body;
  std::string kind;
  std::string pane_id;
  std::string host_name;
  std::string from_device_id;
};
}  // namespace ev
using RuntimeEvent =
    std::variant<ev::DaemonHostCall, ev::Reply, ev::StatusUpdated, ev::PaneViewers, ev::Log, ev::SnapshotRequest,
                 ev::WriteInput, ev::ResizePane, ev::OpenPane, ev::PaneWatch, ev::ApprovalNeeded, ev::ApprovalResolved,
                 ev::RequestResolved, ev::AccountChanged, ev::AccountLost, ev::ShareRevoked, ev::PairClaimed,
                 ev::AccountRoster, ev::RemoteApproval, ev::TrustRequest, ev::SealedRequest, ev::SealedRequestResolved,
                 ev::RosterChanged, ev::ShowIntro, ev::AccountTrust, ev::Notification, ev::PaneOutputTaken>;

// Called only from yonder-core; the daemon's sink queues the event and wakes
// its poll loop.
using RuntimeEventSink = std::function<void(RuntimeEvent)>;

// Messages for the runtime.
namespace msg {
struct Configure {
  RuntimeOptions options;
};
struct DaemonPaneList {
  std::vector<session_proto::PaneInfo> panes;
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
struct SnapshotReply {
  std::string snapshot;
  std::uint64_t request_id = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
// The relay inbox thread's reports, stamped with its generation.
using RelayConnected = yonder_runtime::RelayConnected;
using RelayInbox = yonder_runtime::RelayInbox;
using RelayEnded = yonder_runtime::RelayEnded;
struct PortMapResult {
  std::optional<session_proto::Candidate> candidate;
  std::uint64_t token = 0;
};
using DirectOpened = yonder_transport::DirectOpened;
using DirectEvent = yonder_transport::DirectEvent;
struct ApiReply {
  yonder_runtime::ApiReply reply;
};
// A peer driver's relay leg, keyed by driver id and leg generation.
using PeerLegEvent = yonder_runtime::PeerLegEvent;
using PeerLegOpened = yonder_runtime::PeerLegOpened;
using PeerLegFailed = yonder_runtime::PeerLegFailed;
// A direct probe's outcome, keyed by driver, attempt and probe.
using DirectAttemptResult = yonder_runtime::DirectAttemptResult;
// A socket writer's queue drained.
struct OutputDrained {};
struct ExecFinished {
  ConnId conn;
  Result<JsonValue> result;
  std::uint32_t request_id = 0;
};
struct TunnelOpenResult {
  std::optional<std::string> error;
  ConnId conn;
  std::uint32_t tunnel = 0;
};
struct TunnelBytes {
  std::string bytes;
  ConnId conn;
  std::uint32_t tunnel = 0;
};
struct TunnelEnded {
  ConnId conn;
  std::uint32_t tunnel = 0;
};
// A local requester joins a paired host as this device, and drives it.
using PeerConnect = yonder_runtime::PeerConnect;
using PeerCommandMessage = yonder_runtime::PeerCommandMessage;
}  // namespace msg
using RuntimeMessage =
    std::variant<msg::Configure, msg::DaemonPaneList, msg::PaneOutput, msg::RemoteRequest, msg::Stop, msg::Tick,
                 msg::WorkerLog, msg::HostCallReply, msg::SnapshotReply, msg::RelayConnected, msg::RelayInbox,
                 msg::RelayEnded, msg::PortMapResult, msg::DirectOpened, msg::DirectEvent, msg::ApiReply,
                 msg::PeerLegEvent, msg::PeerLegOpened, msg::PeerLegFailed, msg::DirectAttemptResult,
                 msg::OutputDrained, msg::ExecFinished, msg::TunnelOpenResult, msg::TunnelBytes, msg::TunnelEnded,
                 msg::PeerConnect, msg::PeerCommandMessage>;

struct RelaySetup {
  std::string base_url;
  const yonder::DeviceIdentity* identity = nullptr;
  std::string device_name;
  std::string platform;
  std::string app_version;
  // The client's own log lines, from any thread: they reach yonder-core as WorkerLog.
  std::function<void(std::uint8_t level, std::string text)> log;
};
// The setup of the runtime's relay client from its options.
RelaySetup relay_setup(const RuntimeOptions& options, const yonder::DeviceIdentity& identity,
                       const Sender<RuntimeMessage>& sender);

// Builds the runtime's relay client; tests give one that never reaches a network.
using RelayFactory = std::function<std::shared_ptr<RelayClient>(const RelaySetup&)>;
using ThreadStarter = std::function<Result<std::thread>(std::string name, std::function<void()> body)>;
using Sleeper = std::function<void(std::chrono::nanoseconds)>;

// What the runtime takes from its surroundings; every member has a default.
struct RuntimeDeps {
  const Clock* clock = &system_clock();
  RelayFactory relay;            // none: the HTTPS relay client
  ThreadStarter start_thread;    // none: named std::threads, for every thread the runtime starts
  yonder::RandomSource random;   // none: the OS source
  Sleeper sleep;                 // the ticker's; none: real sleeping
  RelayConnectEnv relay_connect;  // the inbox thread's timers and trust store
  // The port-mapping worker's lifetime, discovery time, gateway, timers and
  // network; start_port_mapping fills in the port, shared state and callback.
  yonder_transport::PortMapConfig portmap;
};

struct RuntimeError {
  enum class Kind { State, Identity, SecretStore, Qr, Stopped } kind = Kind::Stopped;
  std::string text;
};
std::string runtime_error_display(const RuntimeError& e);

}  // namespace vorn::yonder_runtime
