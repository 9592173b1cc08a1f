// The host's table of device connections: one HostConnection per relay
// stream or direct socket, keyed by ConnId, with the sockets still waiting for
// their first frame and the budget their signature trials draw on.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorn/base/clock.hpp"
#include "vorn/yonder/session/session.hpp"
#include "vorn/yonder_runtime/host_state/pane_stream.hpp"
#include "vorn/yonder_runtime/messages/conn_id.hpp"
#include "vorn/yonder_runtime/state/pairs.hpp"
#include "vorn/yonder_transport/direct/admission.hpp"
#include "vorn/yonder_transport/direct/listener.hpp"
#include "vorn/yonder_transport/port_mapping/worker.hpp"
#include "vorn/yonder_transport/relay/socket.hpp"

namespace vorn::yonder_runtime {

enum class ConnTransport : std::uint8_t { Relay, Direct };

struct HostConnection {
  yonder::E2eSession session;
  // Direct: the connection's own writer. Relay: a clone of the inbox socket,
  // sharing its in-flight counter with every other stream.
  yonder_transport::RelaySocket writer;
  std::string pair_id;
  std::string peer_device_id;
  std::string peer_name;
  std::string peer_platform;
  std::string peer_address;  // direct only
  std::optional<ShareAccess> share;  // a share guest's admission
  PairKind pair_kind = PairKind::Pair;
  ConnTransport transport = ConnTransport::Relay;

  // In attach order, no duplicates.
  std::vector<std::string> attached;
  std::map<std::string, PaneStream, std::less<>> streams;
  MonotonicTime last_activity{};
  bool joined = false;
  std::uint64_t joined_stamp = 0;  // the table's join counter at JOIN
  std::uint64_t joined_unix = 0;   // Unix seconds of the accepted JOIN
  bool pin_missing = false;
  // Direct: lifts the listener's pre-authentication limits, once a sealed
  // frame of the peer opened.
  std::function<void()> admit;
  // When and in which order the connection was made: the handshake deadline
  // and the per-device cap of relay streams go by them.
  MonotonicTime opened_at{};
  std::uint64_t opened_seq = 0;
  // Set once when the close starts; a closing record sends nothing more.
  bool closing = false;

  bool is_direct() const { return transport == ConnTransport::Direct; }
  bool has_attached(std::string_view pane_id) const;
};

// A direct socket between its WebSocket handshake and its first frame.
struct PendingDirect {
  yonder_transport::RelaySocket writer;
  std::string peer;
  std::function<void()> admit;
};

// The first frame of a pending direct socket, waiting for the trial budget.
struct FirstFrame {
  std::uint64_t number = 0;
  PendingDirect waiting;
  std::string frame;
};

// Signature trials of strangers' first frames per second: a token bucket on
// the runtime's clock, so a flood costs a bounded share of yonder-core.
struct TrialBudget {
  double tokens = 0;
  std::optional<MonotonicTime> last;
  bool can_take(std::size_t n, MonotonicTime now);
  bool take(std::size_t n, MonotonicTime now);
};
inline constexpr std::size_t kTrialsPerSecond = 1000;
// First frames waiting for the budget; beyond this the oldest is refused.
inline constexpr std::size_t kFirstFramesQueued = 64;
// Relay streams one device may hold; a new one closes its oldest.
inline constexpr std::size_t kRelayStreamsPerDevice = 4;
// A connection whose peer has not opened a sealed frame by then is closed.
inline constexpr std::chrono::seconds kHandshakeDeadline{10};

enum class AccountLostMark : std::uint8_t { NotReported, Reported, ReportedWithWipe };

// RuntimeState::host.
struct HostTable {
  std::unordered_map<ConnId, HostConnection, ConnIdHash> connections;
  std::unordered_map<std::uint64_t, PendingDirect> pending_direct;
  std::set<std::string> connected_devices;
  std::optional<MonotonicTime> last_frame;
  std::uint64_t join_counter = 0;
  // The listener and the DirectInfo offered in JOIN_OK while it runs.
  yonder_transport::DirectHosting direct;
  // The port-mapping worker while one runs, and the token its reports carry.
  std::shared_ptr<yonder_transport::PortMapShared> portmap;
  std::uint64_t portmap_token = 0;
  AccountLostMark account_lost = AccountLostMark::NotReported;
  bool wipe_ack_in_flight = false;
  // Whether devices may open new sessions.
  bool allow_open_panes = false;
  std::deque<FirstFrame> first_frames;
  TrialBudget trials;
  std::size_t trial_pairs = 1;  // the pair list's length when last read
  // Refusals a stranger can cause: one line a window, the rest counted.
  yonder_transport::RepeatLimiter refusals;
  // When each pair's last-seen time was last saved.
  std::unordered_map<std::string, MonotonicTime> touched;
  std::uint64_t open_counter = 0;
};

}  // namespace vorn::yonder_runtime
