// E2eSession: one end-to-end session between this device and a paired peer,
// in either role, as a pure state machine. Frames go in through
// e2e_receive_frame; sealed frames to send pile up in `outbound` and events
// for the owner in `events`, both drained by the owner after every call. No
// network, no clock, no lock: one caller at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/session_proto/message.hpp"
#include "vorn/yonder/crypto/crypto.hpp"
#include "vorn/yonder/session/error.hpp"
#include "vorn/yonder/session/event.hpp"
#include "vorn/yonder/session/frame.hpp"
#include "vorn/yonder/crypto/identity.hpp"

namespace vorn::yonder {

enum class E2eRole : std::uint8_t { Client, Host };
std::string_view role_name(E2eRole role);  // "client" or "host"

enum class E2eSessionState : std::uint8_t { Handshake, Established, Joined, Closed };
std::string_view state_name(E2eSessionState state);

// Why the host last refused a JOIN; the owner takes it after every frame.
enum class JoinRefusal : std::uint8_t { None, Pin, PinRetired, Disabled };

inline constexpr std::uint64_t kHostUnackedLimit = 524288;
inline constexpr std::uint64_t kRelayUploadLimit = 10485760;
inline constexpr std::uint64_t kDirectUploadLimit = 33554432;

// Given once at creation; the owner may change the host-side offer (panes,
// permission, approval, sizing, capabilities, accepting joins) before the
// JOIN it applies to arrives, e.g. on the handshake-done event.
struct E2eOptions {
  E2eRole role = E2eRole::Client;
  std::string host_name;
  std::vector<session_proto::PaneInfo> panes;
  std::vector<std::string> host_calls;       // the only HOST_CALL methods allowed
  std::vector<session_proto::Candidate> candidates;  // client: sent in JOIN
  std::optional<std::string> pin;            // host: what a JOIN must prove
  std::optional<session_proto::DirectInfo> direct;
  std::optional<std::string> join_pin;       // client: proven in the automatic JOIN
  std::uint64_t unacked_limit = 0;           // per pane, 0 = none
  std::uint32_t frame_id = 0;
  std::uint32_t pin_tries = 3;
  std::uint32_t proto_version = kSessionProtoVersion;
  session_proto::Permission permission = session_proto::Permission::View;
  bool pin_required = false;
  session_proto::Approval approval = session_proto::Approval::Always;
  session_proto::Sizing sizing = session_proto::Sizing::Host;
  bool open_panes = false;
  bool peek = false;
  bool reopen_panes = false;
  bool tunnels = false;
  bool resume = false;
  bool auto_join = false;
  bool relay_connection = false;  // selects the smaller upload limit
  bool accepting_joins = true;
};

// Per attached pane: stream offsets counted by the output sender and the
// epoch that ties acknowledgements to one stream.
struct PaneFlow {
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  std::uint32_t epoch = 0;
};

struct PaneSizing {
  session_proto::SizeMode mode = session_proto::SizeMode::Host;
  std::optional<std::string> size_by;
};

struct UploadProgress {
  std::string file_name;  // sanitised
  std::uint64_t size = 0;
  std::string data;
};

struct ViewportWish {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool visible = false;
  bool operator==(const ViewportWish&) const = default;
};

// The engine's secrets; only the engine reads them.
struct E2eSecrets {
  DeviceIdentity identity;
  Key32 pair_key{};
  Key32 eph_secret{};
  std::optional<KeyBlock> key_block;
};

struct E2eSession {
  E2eOptions options;
  E2eSessionState state = E2eSessionState::Handshake;
  SealKeys send;
  SealKeys recv;
  E2eSecrets secrets;
  Key32 peer_sign_pk{};
  Key32 peer_kx_pk{};  // kept for the owner
  Key32 eph_pk{};
  Key32 hello_nonce{};
  std::optional<Key32> peer_eph_pk;
  bool hello_accepted = false;
  // Set once a sealed frame of the peer opened under the session keys: only
  // then does the peer hold the pair key and the keys of this handshake (a
  // replayed HELLO verifies, but proves nothing).
  bool peer_authenticated = false;

  std::deque<Bytes> outbound;
  std::deque<E2eEvent> events;

  // The pane number is the position in `attached`; the list only grows.
  std::vector<std::string> attached;
  std::vector<PaneFlow> flows;  // parallel to `attached`
  std::set<std::uint32_t> detached;
  std::map<std::string, PaneSizing, std::less<>> sizing;
  std::map<std::uint32_t, UploadProgress> uploads;
  std::set<std::uint32_t> tunnels;

  // Host.
  std::uint32_t wrong_pins = 0;
  bool pin_locked = false;
  JoinRefusal last_refusal = JoinRefusal::None;

  // Client.
  std::optional<session_proto::JoinOk> join_ok;  // what the host offered
  std::map<std::string, ViewportWish, std::less<>> wanted_viewport;
  std::map<std::string, ViewportWish, std::less<>> sent_viewport;
  std::map<std::string, std::uint64_t, std::less<>> last_input_seq;

  E2eRole role() const { return options.role; }
  bool joined() const { return state == E2eSessionState::Joined; }
  std::optional<std::uint32_t> pane_number(std::string_view pane_id) const;
  // In the list and not detached.
  bool pane_attached(std::uint32_t pane) const;
  bool pane_attached(std::string_view pane_id) const;
  const PaneFlow* flow(std::string_view pane_id) const;
  // sent − acknowledged, 0 when acknowledged is ahead or the pane is unknown.
  std::uint64_t unacked_bytes(std::string_view pane_id) const;
  // Whether OUTPUT may go out for the pane: its unacknowledged bytes do not
  // exceed the limit (0 = no limit).
  bool output_window_open(std::string_view pane_id) const;
  // Host: wrong PINs left before the PIN locks on this session.
  std::uint32_t pin_tries_left() const;
  JoinRefusal take_join_refusal();
  std::vector<Bytes> take_outbound();
  std::vector<E2eEvent> take_events();
};

// Draws the ephemeral secret and the HELLO nonce (32 bytes each); a client
// queues its HELLO before returning. Fails only with `entropy`.
SessionResult<E2eSession> e2e_session_new(const E2eOptions& options, const DeviceIdentity& identity,
                                          const Key32& peer_sign_pk, const Key32& peer_kx_pk, const Key32& pair_key,
                                          const RandomSource& random = random_bytes);

// Seals one inner message and queues its frame.
SessionStatus e2e_send_message(E2eSession& s, const session_proto::Message& msg);

// One complete frame as the transport delivered it. Success means it was
// accepted; its effects are in the state, `outbound` and `events`.
SessionStatus e2e_receive_frame(E2eSession& s, ByteView frame);

// The handler of an inbound HELLO: verifies it, installs the keys and, on
// the host, queues the answering HELLO.
SessionStatus handle_hello(E2eSession& s, const session_proto::Hello& hello);

// A first frame's HELLO, decoded once so that it can be checked against the
// keys of many pairs before a session is built for the one that signed it.
struct HelloClaim {
  Key32 eph_pk{};
  Key32 nonce{};
  Signature sig{};
};
// The checks e2e_receive_frame makes on a HELLO before its signature: header,
// plaintext marker, the message, the protocol version and the field sizes.
SessionResult<HelloClaim> read_hello_claim(ByteView frame);
bool hello_signed_by(const HelloClaim& claim, const Key32& sign_pk);

}  // namespace vorn::yonder
