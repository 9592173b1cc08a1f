// The frame layer of E2eSession: creation, the signed HELLO exchange and key
// installation, sealing outbound messages and opening inbound frames.
#include "vorn/yonder/session/session.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "vorn/base/base64.hpp"
#include "vorn/session_proto/codec.hpp"
#include "vorn/yonder/session/inbound.hpp"
#include "vorn/yonder/session/outbound.hpp"

namespace vorn::yonder {
namespace {

// Creates an end-to-end session and carries it from the plaintext HELLO exchange to sealed
// traffic. The client queues its HELLO at creation; the host queues its own only after verifying
// the client's in handle_hello, which also checks the signature, derives the key block and
// installs one send and one receive key, each with a counter from 0 that sets the frame nonce.
// e2e_send_message seals each message under the next send counter, and e2e_receive_frame opens
// each frame under the next receive counter before dispatching it, so frames must arrive in the
// order they were sealed. take_outbound and take_events hand over what has been queued.
constexpr std::uint64_t kLastCounter = std::numeric_limits<std::uint64_t>::max();

// Copies the bytes unchanged into a std::string.
std::string text_of(ByteView b) { return std::string(b.begin(), b.end()); }

// The session-protocol codes of the daemon's local clients never travel here.
bool is_local_type(std::uint8_t t) { return t >= 0x70 && t <= 0x78; }

// HELLO is the one frame sent in plaintext: header, the plaintext marker byte, then the encoded
// message, with a signature by the device identity over the ephemeral public key and nonce.
void build_hello(E2eSession& s) {
  auto message = hello_signed_message(s.eph_pk, s.hello_nonce);
  Signature sig = s.secrets.identity.sign(message);
  session_proto::Hello hello{base64url_encode(text_of(s.eph_pk)), base64url_encode(text_of(s.hello_nonce)),
                             base64url_encode(text_of(sig)), s.options.proto_version};
  auto payload = session_proto::proto_encode_message(hello);
  if (!payload.ok()) std::abort();  // a fixed small record always encodes
  Bytes frame;
  // Space for the header, the one marker byte and the payload.
  frame.reserve(kFrameHeaderSize + 1 + payload->size());
  append_frame_header(frame, s.options.frame_id);
  frame.push_back(kPlaintextMarker);
  frame.insert(frame.end(), payload->begin(), payload->end());
  s.outbound.push_back(std::move(frame));
}

template <std::size_t N>
SessionResult<std::array<std::uint8_t, N>> decode_field(const std::string& text, std::string_view field) {
  auto raw = base64url_decode(text);
  if (!raw.ok()) return SessionError::bad_base64(field);
  if (raw->size() != N) return SessionError::bad_length(field, N, raw->size());
  std::array<std::uint8_t, N> out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

SessionResult<session_proto::Message> decode_inner(std::string_view inner) {
  // The first byte is the message type, so local codes are refused before the full decode.
  if (inner.empty()) return SessionError::empty_message();
  auto type = static_cast<std::uint8_t>(inner[0]);
  if (is_local_type(type)) return SessionError::unknown_message_type(type);
  auto msg = session_proto::proto_decode_message(inner);
  if (!msg.ok()) return SessionError::from_plain(msg.error());
  return std::move(msg).value();
}

}  // namespace

// Every role other than Client is named host.
std::string_view role_name(E2eRole role) { return role == E2eRole::Client ? "client" : "host"; }

std::string_view state_name(E2eSessionState state) {
  switch (state) {
    case E2eSessionState::Handshake: return "handshake";
    case E2eSessionState::Established: return "established";
    case E2eSessionState::Joined: return "joined";
    case E2eSessionState::Closed: return "closed";
  }
  // Reached only for a value outside the listed states.
  return "closed";
}

SessionResult<E2eSession> e2e_session_new(const E2eOptions& options, const DeviceIdentity& identity,
                                          const Key32& peer_sign_pk, const Key32& peer_kx_pk, const Key32& pair_key,
                                          const RandomSource& random) {
  E2eSession s;
  s.options = options;
  s.secrets.identity = identity;
  s.secrets.pair_key = pair_key;
  s.peer_sign_pk = peer_sign_pk;
  s.peer_kx_pk = peer_kx_pk;
  // A failure of either random draw, or of the public key computation, is reported as an entropy
  // error.
  if (!random(s.secrets.eph_secret).ok()) return SessionError::entropy(32);
  if (!random(s.hello_nonce).ok()) return SessionError::entropy(32);
  auto pk = x25519_public_key(s.secrets.eph_secret);
  if (!pk.ok()) return SessionError::entropy(32);
  s.eph_pk = *pk;
  // Only the client queues its HELLO here; the host answers from handle_hello.
  if (options.role == E2eRole::Client) build_hello(s);
  return s;
}

SessionStatus handle_hello(E2eSession& s, const session_proto::Hello& hello) {
  // A second HELLO is refused once one has been accepted.
  if (s.hello_accepted) return SessionError::unexpected_message(0x01, state_name(s.state));
  if (hello.proto != kSessionProtoVersion) return SessionError::bad_proto_version(hello.proto, kSessionProtoVersion);
  auto eph = decode_field<32>(hello.eph_pk, "HELLO.eph_pk");
  if (!eph.ok()) return std::move(eph).error();
  auto nonce = decode_field<32>(hello.nonce, "HELLO.nonce");
  if (!nonce.ok()) return std::move(nonce).error();
  auto sig = decode_field<64>(hello.sig, "HELLO.sig");
  if (!sig.ok()) return std::move(sig).error();
  // The signature is checked against the known peer signing key before any key agreement.
  if (!ed25519_verify(s.peer_sign_pk, hello_signed_message(*eph, *nonce), *sig)) return SessionError::bad_signature();

  // A low-order ephemeral key would make the secret predictable; the key
  // block still mixes in the pair key, but such a peer is refused outright.
  auto shared = x25519_shared(s.secrets.eph_secret, *eph);
  // A failed key agreement is reported as bad_signature.
  if (!shared.ok()) return SessionError::bad_signature();
  const bool client = s.role() == E2eRole::Client;
  // Both sides pass the client nonce first and the host nonce second, so both derive the same key
  // block.
  auto block = client ? derive_session_keys(*shared, s.secrets.pair_key, s.hello_nonce, *nonce)
                      : derive_session_keys(*shared, s.secrets.pair_key, *nonce, s.hello_nonce);
  if (!block.ok()) return SessionError::decrypt();
  s.peer_eph_pk = *eph;
  if (!client) build_hello(s);
  // Each side's send key is the peer's receive key, and both counters start at 0.
  s.send = SealKeys{client ? client_to_host_key(*block) : host_to_client_key(*block), 0};
  s.recv = SealKeys{client ? host_to_client_key(*block) : client_to_host_key(*block), 0};
  s.hello_accepted = true;
  s.secrets.key_block = *block;
  s.state = E2eSessionState::Established;
  s.events.push_back(ev::HandshakeDone{});
  // With auto_join the client sends JOIN at once and returns that send's status.
  if (client && s.options.auto_join) return e2e_send_join(s, s.options.join_pin);
  return {};
}

SessionStatus e2e_send_message(E2eSession& s, const session_proto::Message& msg) {
  if (s.state == E2eSessionState::Closed) return SessionError::closed();
  // Without a send key the HELLO exchange has not finished.
  if (!s.send.key) return SessionError::not_established();
  auto payload = session_proto::proto_encode_message(msg);
  if (!payload.ok()) return SessionError::from_plain(payload.error());
  auto sealed = aead_seal(*s.send.key, frame_nonce(s.send.counter), kFrameAad, bytes_of(*payload));
  if (!sealed.ok()) return SessionError::decrypt();
  // The counter is tested after sealing, so at the last counter the sealed frame is dropped and
  // nothing is queued; the counter never wraps.
  if (s.send.counter == kLastCounter) return SessionError::counter_exhausted();
  ++s.send.counter;
  Bytes frame;
  frame.reserve(kFrameHeaderSize + sealed->size());
  append_frame_header(frame, s.options.frame_id);
  frame.insert(frame.end(), sealed->begin(), sealed->end());
  s.outbound.push_back(std::move(frame));
  return {};
}

SessionStatus e2e_receive_frame(E2eSession& s, ByteView frame) {
  auto header = read_frame_header(frame);
  if (!header.ok()) return std::move(header).error();
  if (header->kind == FrameKind::Control) return SessionError::control_not_for_session();
  ByteView payload = frame.subspan(kFrameHeaderSize);

  std::string inner;
  // Once a receive key is installed, every frame must open under the next receive counter.
  if (s.recv.key) {
    auto opened = aead_open(*s.recv.key, frame_nonce(s.recv.counter), kFrameAad, payload);
    if (opened.ok()) {
      if (s.recv.counter == kLastCounter) return SessionError::counter_exhausted();
      ++s.recv.counter;
      // Set by the first frame that opens under the receive key.
      s.peer_authenticated = true;
      inner = text_of(*opened);
    } else {
      SessionError error = SessionError::decrypt();
      // On failure, trying the previous counter labels a repeated frame: with the counter at 5, a
      // frame that opens under 4 reports replayed_frame(4).
      if (s.recv.counter > 0 && aead_open(*s.recv.key, frame_nonce(s.recv.counter - 1), kFrameAad, payload).ok())
        error = SessionError::replayed_frame(s.recv.counter - 1);
      // A plaintext HELLO after keys are installed reports unexpected_plaintext, which takes
      // precedence over the replay label.
      if (!payload.empty() && payload[0] == kPlaintextMarker) {
        auto plain = session_proto::proto_decode_message(text_of(payload.subspan(1)));
        if (plain.ok() && std::holds_alternative<session_proto::Hello>(*plain))
          error = SessionError::unexpected_plaintext();
      }
      return error;
    }
  } else {
    // Before a receive key exists, only plaintext frames are accepted.
    if (payload.empty()) return SessionError::empty_message();
    if (payload[0] != kPlaintextMarker) return SessionError::unexpected_sealed();
    inner = text_of(payload.subspan(1));
  }

  auto msg = decode_inner(inner);
  if (!msg.ok()) return std::move(msg).error();
  // A closed session still opens the frame and advances the receive counter before refusing it.
  if (s.state == E2eSessionState::Closed) return SessionError::closed();
  return e2e_dispatch(s, std::move(msg).value());
}

// Parses a HELLO with no session and checks no signature; hello_signed_by can then test the claim
// against any signing key.
SessionResult<HelloClaim> read_hello_claim(ByteView frame) {
  auto header = read_frame_header(frame);
  if (!header.ok()) return std::move(header).error();
  if (header->kind == FrameKind::Control) return SessionError::control_not_for_session();
  ByteView payload = frame.subspan(kFrameHeaderSize);
  if (payload.empty()) return SessionError::empty_message();
  if (payload[0] != kPlaintextMarker) return SessionError::unexpected_sealed();
  auto msg = decode_inner(text_of(payload.subspan(1)));
  if (!msg.ok()) return std::move(msg).error();
  auto* hello = std::get_if<session_proto::Hello>(&*msg);
  if (!hello)
    return SessionError::unexpected_message(static_cast<std::uint8_t>(session_proto::message_type(*msg)), "handshake");
  if (hello->proto != kSessionProtoVersion) return SessionError::bad_proto_version(hello->proto, kSessionProtoVersion);
  auto eph = decode_field<32>(hello->eph_pk, "HELLO.eph_pk");
  if (!eph.ok()) return std::move(eph).error();
  auto nonce = decode_field<32>(hello->nonce, "HELLO.nonce");
  if (!nonce.ok()) return std::move(nonce).error();
  auto sig = decode_field<64>(hello->sig, "HELLO.sig");
  if (!sig.ok()) return std::move(sig).error();
  return HelloClaim{*eph, *nonce, *sig};
}

bool hello_signed_by(const HelloClaim& claim, const Key32& sign_pk) {
  return ed25519_verify(sign_pk, hello_signed_message(claim.eph_pk, claim.nonce), claim.sig);
}

// ---- bookkeeping ----

std::optional<std::uint32_t> E2eSession::pane_number(std::string_view pane_id) const {
  // A linear scan; a pane's number is its position in attached.
  for (std::size_t i = 0; i < attached.size(); ++i)
    if (attached[i] == pane_id) return static_cast<std::uint32_t>(i);
  return std::nullopt;
}

// True only for a number in range that is not marked detached.
bool E2eSession::pane_attached(std::uint32_t pane) const { return pane < attached.size() && !detached.contains(pane); }

bool E2eSession::pane_attached(std::string_view pane_id) const {
  auto n = pane_number(pane_id);
  return n && pane_attached(*n);
}

const PaneFlow* E2eSession::flow(std::string_view pane_id) const {
  auto n = pane_number(pane_id);
  return n ? &flows[*n] : nullptr;
}

std::uint64_t E2eSession::unacked_bytes(std::string_view pane_id) const {
  const PaneFlow* f = flow(pane_id);
  // Returns 0 for an unknown pane and when acked is not below sent, so the result never wraps.
  return f && f->sent > f->acked ? f->sent - f->acked : 0;
}

bool E2eSession::output_window_open(std::string_view pane_id) const {
  // A limit of 0 disables the window; otherwise it stays open while unacked bytes are at or below
  // the limit.
  return options.unacked_limit == 0 || unacked_bytes(pane_id) <= options.unacked_limit;
}

std::uint32_t E2eSession::pin_tries_left() const {
  if (pin_locked) return 0;
  // With pin_tries 3 and wrong_pins 1 this returns 2; pin_locked forces 0.
  return wrong_pins >= options.pin_tries ? 0 : options.pin_tries - wrong_pins;
}

// Returns the refusal and resets it to None, so each refusal is reported once.
JoinRefusal E2eSession::take_join_refusal() { return std::exchange(last_refusal, JoinRefusal::None); }

std::vector<Bytes> E2eSession::take_outbound() {
  // Moves the queued frames out and empties the queue.
  std::vector<Bytes> out(std::make_move_iterator(outbound.begin()), std::make_move_iterator(outbound.end()));
  outbound.clear();
  return out;
}

std::vector<E2eEvent> E2eSession::take_events() {
  // Moves the queued events out and empties the queue.
  std::vector<E2eEvent> out(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  events.clear();
  return out;
}

}  // namespace vorn::yonder
