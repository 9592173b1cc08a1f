// The texts and wire codes of SessionError.
#include "vorn/yonder/session/error.hpp"

#include <cstdio>

#include "vorn/base/format.hpp"

namespace vorn::yonder {
namespace {

// Indexed by the numeric value of SessionErrorCode, so each text must sit at its enumerator's
// position. Adding a code means inserting its text at the matching place.
constexpr std::string_view kCodes[kSessionErrorCount] = {
    "short_frame",
    "bad_version",
    "unknown_kind",
    "control_not_for_session",
    "unexpected_plaintext",
    "unexpected_sealed",
    "decrypt",
    "replayed_frame",
    "counter_exhausted",
    "empty_message",
    "unknown_message_type",
    "short_byte_message",
    "frame_too_large",
    "bad_json",
    "unexpected_message",
    "not_established",
    "closed",
    "pane_not_attached",
    "wrong_role",
    "upload_too_large",
    "backpressure",
    "bad_signature",
    "bad_length",
    "bad_base64",
    "bad_identity_blob",
    "bad_proto_version",
    "bad_pair_payload",
    "sizing_not_shared",
    "open_panes_unsupported",
    "peek_unsupported",
    "reopen_panes_unsupported",
    "host_call_unsupported",
    "tunnels_unsupported",
    "tunnel_not_open",
    "no_pin_configured",
    "entropy",
};
// Ties the array length to the enum by requiring Entropy to be the last value. It does not catch
// two texts in the wrong order.
static_assert(static_cast<std::size_t>(SessionErrorCode::Entropy) + 1 == kSessionErrorCount);

// Pairs a code with its human-readable text.
SessionError make(SessionErrorCode code, std::string text) { return SessionError{code, std::move(text)}; }

// Two lowercase hex digits plus the terminating NUL fit in buf[3]. Example: 0x0a gives "0a".
std::string hex_byte(std::uint8_t b) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", b);
  return buf;
}

}  // namespace

// The wire code for an error is a plain lookup by enumerator value into kCodes.
std::string_view session_error_code_text(SessionErrorCode code) { return kCodes[static_cast<std::size_t>(code)]; }

// Whole megabytes print without a fraction, and anything else prints with one decimal. Example:
// 2097152 gives "2 MB", and 1572864 gives "1.5 MB".
std::string format_megabytes(std::uint64_t bytes) {
  constexpr std::uint64_t mb = 1048576;
  if (bytes % mb == 0) return format("{} MB", bytes / mb);
  char buf[48];
  // Values below one megabyte still use this branch: 1 byte prints as "0.0 MB".
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / static_cast<double>(mb));
  return buf;
}

using C = SessionErrorCode;

SessionError SessionError::short_frame(std::size_t length) {
  // Reports the actual length received, so a 3-byte frame reads "(3 bytes)".
  return make(C::ShortFrame, format("frame is shorter than the 6-byte header ({} bytes)", length));
}
SessionError SessionError::bad_version(std::uint8_t byte) {
  return make(C::BadVersion, "unsupported frame version 0x" + hex_byte(byte));
}
SessionError SessionError::unknown_kind(std::uint8_t byte) {
  return make(C::UnknownKind, "unknown frame kind 0x" + hex_byte(byte));
}
SessionError SessionError::control_not_for_session() {
  return make(C::ControlNotForSession, "CONTROL frames belong to the transport layer, not the session");
}
SessionError SessionError::unexpected_plaintext() {
  return make(C::UnexpectedPlaintext, "plaintext-marked payload after the handshake completed");
}
SessionError SessionError::unexpected_sealed() {
  return make(C::UnexpectedSealed, "sealed payload before the handshake completed");
}
SessionError SessionError::decrypt() {
  return make(C::Decrypt, "AEAD open failed (bad key, tampered ciphertext, or tampered header)");
}
SessionError SessionError::replayed_frame(std::uint64_t counter) {
  // The counter in the text is the receive counter the frame opened under, which the session had
  // already used.
  return make(C::ReplayedFrame, format("replayed frame (opens under receive counter {}, already consumed)", counter));
}
SessionError SessionError::counter_exhausted() { return make(C::CounterExhausted, "direction counter exhausted"); }
SessionError SessionError::empty_message() { return make(C::EmptyMessage, "empty sealed message"); }
SessionError SessionError::unknown_message_type(std::uint8_t type) {
  return make(C::UnknownMessageType, "unknown inner message type 0x" + hex_byte(type));
}
SessionError SessionError::short_byte_message() {
  return make(C::ShortByteMessage, "byte message shorter than its 4-byte pane index");
}
SessionError SessionError::frame_too_large(std::uint64_t size) {
  // Carries the plain frame's size, not the configured limit.
  return make(C::FrameTooLarge, format("plain frame of {} bytes is over the limit", size));
}
SessionError SessionError::bad_json(std::string_view type_name, std::string_view parser_text) {
  return make(C::BadJson, format("malformed {} body: {}", type_name, parser_text));
}
SessionError SessionError::unexpected_message(std::uint8_t type, std::string_view state) {
  return make(C::UnexpectedMessage, format("message type 0x{} is not allowed in state {}", hex_byte(type), state));
}
SessionError SessionError::not_established() { return make(C::NotEstablished, "session is not established yet"); }
SessionError SessionError::closed() { return make(C::Closed, "session is closed"); }
SessionError SessionError::pane_not_attached(std::string_view pane_id) {
  return make(C::PaneNotAttached, format("pane {} is not attached", pane_id));
}
SessionError SessionError::wrong_role(std::string_view own_role) {
  return make(C::WrongRole, format("operation is not available to a {} session", own_role));
}
// Both sizes go through format_megabytes, so a 3 MB file against a 2 MB limit reads "the file is 3
// MB, more than the 2 MB one transfer may carry".
SessionError SessionError::upload_too_large(std::uint64_t size, std::uint64_t limit) {
  return make(C::UploadTooLarge, format("the file is {}, more than the {} one transfer may carry",
                                        format_megabytes(size), format_megabytes(limit)));
}
SessionError SessionError::backpressure(std::string_view pane_id, std::uint64_t unacked) {
  return make(C::Backpressure, format("pane {} has {} unacknowledged bytes in flight", pane_id, unacked));
}
SessionError SessionError::bad_signature() { return make(C::BadSignature, "signature verification failed"); }
SessionError SessionError::bad_length(std::string_view field, std::size_t want, std::size_t got) {
  // Used for fixed-size fields: field names the field, want is the required size and got is what
  // arrived.
  return make(C::BadLength, format("{} must be {} bytes, got {}", field, want, got));
}
SessionError SessionError::bad_base64(std::string_view field) {
  return make(C::BadBase64, format("{} is not valid base64url", field));
}
SessionError SessionError::bad_identity_blob() {
  return make(C::BadIdentityBlob, "identity blob is not a Vorn Yonder key blob");
}
SessionError SessionError::bad_proto_version(std::uint64_t peer, std::uint64_t own) {
  // Puts the peer's protocol version first and this build's second, in that order.
  return make(C::BadProtoVersion, format("peer speaks protocol {}, this build speaks {}", peer, own));
}
SessionError SessionError::bad_pair_payload(std::string_view what) {
  return make(C::BadPairPayload, format("pair payload: {}", what));
}
SessionError SessionError::sizing_not_shared() {
  return make(C::SizingNotShared, "the host does not share sizing with this session");
}
SessionError SessionError::open_panes_unsupported() {
  return make(C::OpenPanesUnsupported, "the host does not open panes for other devices");
}
SessionError SessionError::peek_unsupported() {
  return make(C::PeekUnsupported, "the host does not show previews of its panes");
}
SessionError SessionError::reopen_panes_unsupported() {
  return make(C::ReopenPanesUnsupported, "the host does not reopen panes it has closed");
}
SessionError SessionError::host_call_unsupported(std::string_view method) {
  return make(C::HostCallUnsupported, format("the host does not answer {} calls", method));
}
SessionError SessionError::tunnels_unsupported() {
  return make(C::TunnelsUnsupported, "the host does not open tunnels");
}
SessionError SessionError::tunnel_not_open(std::uint32_t tunnel_id) {
  return make(C::TunnelNotOpen, format("tunnel {} is not open", tunnel_id));
}
SessionError SessionError::no_pin_configured() {
  return make(C::NoPinConfigured, "host requires a PIN but none is configured");
}
SessionError SessionError::entropy(std::size_t bytes) {
  // Takes the byte count asked of the random source; the notification sealer passes 12 for a
  // nonce.
  return make(C::Entropy, format("could not read {} random bytes from the OS", bytes));
}

// Converts a plain-frame decoding error into the matching SessionError, keeping its type code,
// tag, parser text or length.
SessionError SessionError::from_plain(const session_proto::PlainFrameError& e) {
  using K = session_proto::PlainFrameError::Kind;
  switch (e.kind) {
    case K::EmptyMessage: return empty_message();
    case K::UnknownMessageType: return unknown_message_type(e.type_code);
    case K::ShortByteMessage: return short_byte_message();
    case K::BadJson: return bad_json(e.tag, e.source.text());
    case K::FrameTooLarge: return frame_too_large(e.length);
  }
  // Reached only if kind holds a value outside the listed enumerators; it falls back to
  // empty_message.
  return empty_message();
}

}  // namespace vorn::yonder
