// PeerDriver: this device's side of one joined session with a paired host.
// A state machine on yonder-core: it is fed the messages of its relay leg and
// direct probes, the requester's commands and the tick, and queues actions
// for the runtime (events for the requester, legs and probes to start, an
// address to remember, its own end). It never starts a thread or touches a
// socket beyond queuing items on the leg it holds.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn/base/channel.hpp"
#include "vorn/session_proto/records.hpp"
#include "vorn/yonder/session/session.hpp"
#include "vorn/yonder/crypto/identity.hpp"
#include "vorn/yonder_runtime/relay/inbox.hpp"
#include "vorn/yonder_runtime/state/pairs.hpp"

namespace vorn::yonder_runtime {

struct PeerJoinOptions {
  std::string pair_id;
  std::optional<std::string> pin;
  bool prefer_direct = false;
};

enum class PeerPhase : std::uint8_t { TryingCached = 0, Relay = 1, Racing = 2, Joined = 3, Ended = 4 };

// What the requester sees, in order.
namespace peer_ev {
struct Joined {
  std::vector<session_proto::PaneInfo> panes;
  std::string host_name;
  std::string transport;  // "relay" or "direct"
  std::string approval;   // "always" or "ask"
  std::string sizing;     // "host" or "shared"
  session_proto::Permission permission = session_proto::Permission::View;
  bool open_panes = false;
};
struct Failed {
  std::string reason;
  std::optional<std::uint32_t> tries_left;
};
struct AwaitingApproval {
  std::string pane_id;
};
using Attached = yonder::ev::AttachOk;
struct Output {
  std::string pane_id;
  std::string bytes;
};
using Resync = yonder::ev::Resync;
using Resize = session_proto::Resize;
using PaneState = session_proto::PaneState;
struct PaneList {
  std::vector<session_proto::PaneInfo> panes;
};
struct Detached {
  std::string pane_id;
  std::optional<std::string> reason;
};
struct Ended {
  std::string reason;
};
using PaneOpened = session_proto::PaneOpened;
using UploadDone = session_proto::UploadDone;
// 1 trouble and fallbacks, 2 progress, 3 relay traffic passed through.
struct Log {
  std::string text;
  std::uint8_t level = 2;
};
}  // namespace peer_ev
using PeerEvent =
    std::variant<peer_ev::Joined, peer_ev::Failed, peer_ev::AwaitingApproval, peer_ev::Attached, peer_ev::Output,
                 peer_ev::Resync, peer_ev::Resize, peer_ev::PaneState, peer_ev::PaneList, peer_ev::Detached,
                 peer_ev::Ended, peer_ev::PaneOpened, peer_ev::UploadDone, peer_ev::Log>;

// What the runtime carries out for a driver, in queue order.
namespace peer_action {
struct ToWorker {
  PeerEvent event;  // for the requester's event channel
};
struct OpenRelayLeg {
  std::uint64_t attempt = 0;
};
struct ProbeDirect {
  std::vector<std::string> addrs;
  std::uint64_t attempt = 0;
  std::uint32_t limit_secs = 0;  // 2 for cached addresses, 3 for JOIN_OK's
};
struct RememberDirectAddr {
  std::string addr;
};
struct Finished {};
}  // namespace peer_action
using PeerDriverAction = std::variant<peer_action::ToWorker, peer_action::OpenRelayLeg, peer_action::ProbeDirect,
                                      peer_action::RememberDirectAddr, peer_action::Finished>;

// What the requester asks of a running driver.
namespace peer_cmd {
struct Attach {
  std::string pane_id;
};
struct Detach {
  std::string pane_id;
};
struct Input {
  std::string pane_id;
  std::string bytes;
};
struct OutputConsumed {
  std::string pane_id;
  std::uint64_t bytes = 0;
};
struct ResyncRequest {
  std::string pane_id;
};
struct Viewport {
  std::string pane_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool visible = false;
};
struct SizeClaim {
  std::string pane_id;
  bool extend = false;
};
struct PaneOpen {
  std::uint32_t request_id = 0;
};
struct Upload {
  std::uint32_t transfer_id = 0;
  std::string file_name;
  std::string data;
};
struct Leave {};
}  // namespace peer_cmd
using PeerCommand =
    std::variant<peer_cmd::Attach, peer_cmd::Detach, peer_cmd::Input, peer_cmd::OutputConsumed, peer_cmd::ResyncRequest,
                 peer_cmd::Viewport, peer_cmd::SizeClaim, peer_cmd::PaneOpen, peer_cmd::Upload, peer_cmd::Leave>;

// The requester asks to join the host of a pair row; its events come back
// on `events`. A key already in use replaces that driver.
struct PeerConnect {
  std::uint64_t key = 0;
  PeerJoinOptions options;
  Sender<PeerEvent> events;
};
struct PeerCommandMessage {
  std::uint64_t key = 0;
  PeerCommand command;
};

// A probe that joined: its session holds the host's JOIN_OK, its connection
// runs on the probe's thread behind `socket`.
struct DirectProbeConnected {
  yonder::E2eSession session;
  RelaySocket socket;
  std::string addr;
};
struct DirectProbeResult {
  std::variant<DirectProbeConnected, std::string> outcome;  // connected, or the failure's text
};

// The one connection a driver holds. Probes of one batch share the attempt
// number and are told apart by `probe`, so the close of a losing probe's
// connection is never taken for the held leg's.
struct ConnLeg {
  yonder::E2eSession session;
  RelaySocket socket;
  std::string transport;  // "relay" or "direct"
  std::uint64_t attempt = 0;
  std::uint64_t probe = 0;  // 0 on a relay leg
  std::map<std::string, std::uint64_t, std::less<>> last_ack_ms;  // per pane; absent = never
};

struct PeerViewport {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool visible = false;
};

struct PeerDriver {
  PairKeys keys;
  yonder::DeviceIdentity identity;
  std::optional<std::string> pin;
  bool prefer_direct = false;
  yonder::RandomSource random;  // for the sessions the driver builds

  PeerPhase phase = PeerPhase::Relay;
  std::optional<ConnLeg> leg;
  std::uint64_t attempt = 0;
  std::optional<std::uint64_t> attempt_in_flight;  // the running probe batch
  std::uint64_t outstanding_probes = 0;
  std::optional<session_proto::JoinOk> pending_join_ok;  // the relay's, while racing
  bool approval_asked = false;
  std::set<std::string, std::less<>> approved_panes;
  std::set<std::string, std::less<>> awaiting_approval;
  std::map<std::string, PeerViewport, std::less<>> wanted_viewports;
  std::vector<std::string> queued_attaches;
  std::deque<PeerDriverAction> actions;

  std::vector<PeerDriverAction> take_actions();
};

inline constexpr std::uint32_t kCachedProbeSecs = 2;
inline constexpr std::uint32_t kRaceProbeSecs = 3;
inline constexpr std::uint64_t kAckBytesDue = 65535;  // more than this unacknowledged: ACK now
inline constexpr std::uint64_t kAckMsDue = 499;       // more than this since the last ACK: ACK now
inline constexpr std::size_t kUploadPiece = 32768;

PeerDriver peer_driver_new(const yonder::DeviceIdentity& identity, const PairKeys& keys, const PeerJoinOptions& options,
                           yonder::RandomSource random = yonder::random_bytes);

// The options of every client session a driver runs, on the relay leg or a probe.
yonder::E2eOptions peer_session_options(const std::optional<std::string>& pin, bool relay_connection);
// A fresh client session toward the driver's host.
yonder::SessionResult<yonder::E2eSession> peer_session_new(const PeerDriver& d, bool relay_connection);

// The first step after creation, with the pair row's cached direct addresses.
void peer_try_cached_direct(PeerDriver& d, const std::vector<std::string>& cached);

// The relay leg of attempt `key` opened or was refused.
void peer_on_relay_connected(PeerDriver& d, const LegKey& key, RelaySocket socket);
void peer_on_relay_refused(PeerDriver& d, const LegKey& key, std::string_view code, std::string_view message);
// An event of a leg's connection; only the held leg's count.
void peer_handle_relay_message(PeerDriver& d, const LegKey& key, RelayEvent event);
// A probe's outcome. A connected leg the driver does not take is handed back
// for the runtime to close.
std::optional<DirectProbeConnected> peer_handle_direct_result(PeerDriver& d, const LegKey& key,
                                                              DirectProbeResult result);

void peer_handle_command(PeerDriver& d, PeerCommand command, std::uint64_t now_ms);
void peer_attach_pane(PeerDriver& d, const std::string& pane_id);
// Adds consumed bytes and sends ACK when more than 65535 bytes or more than
// 499 ms are unacknowledged.
void peer_ack_output(PeerDriver& d, std::string_view pane_id, std::uint64_t bytes, std::uint64_t now_ms);

void peer_settle(PeerDriver& d);
void peer_finish_join(PeerDriver& d, const session_proto::JoinOk& join_ok, std::string_view transport);
void peer_end(PeerDriver& d, std::string reason, std::optional<std::uint32_t> tries_left = std::nullopt);
void peer_flush(PeerDriver& d);
void peer_log(PeerDriver& d, std::uint8_t level, std::string text);

// The TCP addresses a JOIN_OK's `direct` offers, in the order to try them.
std::vector<std::string> direct_candidate_list(const std::optional<session_proto::DirectInfo>& direct);

// "Some(2)" or "None", as the failure texts print tries left.
std::string tries_left_text(std::optional<std::uint32_t> tries_left);

}  // namespace vorn::yonder_runtime
