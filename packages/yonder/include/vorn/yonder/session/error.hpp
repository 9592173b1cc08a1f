// SessionError: the one error of the end-to-end session layer. Each variant
// has a fixed snake_case wire code and an English text with its values filled
// in; no text ever carries a key, nonce, PIN or proof.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vorn/base/result.hpp"
#include "vorn/session_proto/codec.hpp"

namespace vorn::yonder {

enum class SessionErrorCode : std::uint8_t {
  ShortFrame,
  BadVersion,
  UnknownKind,
  ControlNotForSession,
  UnexpectedPlaintext,
  UnexpectedSealed,
  Decrypt,
  ReplayedFrame,
  CounterExhausted,
  EmptyMessage,
  UnknownMessageType,
  ShortByteMessage,
  FrameTooLarge,
  BadJson,
  UnexpectedMessage,
  NotEstablished,
  Closed,
  PaneNotAttached,
  WrongRole,
  UploadTooLarge,
  Backpressure,
  BadSignature,
  BadLength,
  BadBase64,
  BadIdentityBlob,
  BadProtoVersion,
  BadPairPayload,
  SizingNotShared,
  OpenPanesUnsupported,
  PeekUnsupported,
  ReopenPanesUnsupported,
  HostCallUnsupported,
  TunnelsUnsupported,
  TunnelNotOpen,
  NoPinConfigured,
  Entropy,
};
inline constexpr std::size_t kSessionErrorCount = 36;

// The wire code of a variant ("short_frame", "replayed_frame", ...).
std::string_view session_error_code_text(SessionErrorCode code);

struct SessionError {
  SessionErrorCode code = SessionErrorCode::Decrypt;
  std::string message;  // the formatted text

  std::string_view code_text() const { return session_error_code_text(code); }
  const std::string& text() const { return message; }

  static SessionError short_frame(std::size_t length);
  static SessionError bad_version(std::uint8_t byte);
  static SessionError unknown_kind(std::uint8_t byte);
  static SessionError control_not_for_session();
  static SessionError unexpected_plaintext();
  static SessionError unexpected_sealed();
  static SessionError decrypt();
  static SessionError replayed_frame(std::uint64_t counter);
  static SessionError counter_exhausted();
  static SessionError empty_message();
  static SessionError unknown_message_type(std::uint8_t type);
  static SessionError short_byte_message();
  static SessionError frame_too_large(std::uint64_t size);
  static SessionError bad_json(std::string_view type_name, std::string_view parser_text);
  static SessionError unexpected_message(std::uint8_t type, std::string_view state);
  static SessionError not_established();
  static SessionError closed();
  static SessionError pane_not_attached(std::string_view pane_id);
  static SessionError wrong_role(std::string_view own_role);
  static SessionError upload_too_large(std::uint64_t size, std::uint64_t limit);
  static SessionError backpressure(std::string_view pane_id, std::uint64_t unacked);
  static SessionError bad_signature();
  static SessionError bad_length(std::string_view field, std::size_t want, std::size_t got);
  static SessionError bad_base64(std::string_view field);
  static SessionError bad_identity_blob();
  static SessionError bad_proto_version(std::uint64_t peer, std::uint64_t own);
  static SessionError bad_pair_payload(std::string_view what);
  static SessionError sizing_not_shared();
  static SessionError open_panes_unsupported();
  static SessionError peek_unsupported();
  static SessionError reopen_panes_unsupported();
  static SessionError host_call_unsupported(std::string_view method);
  static SessionError tunnels_unsupported();
  static SessionError tunnel_not_open(std::uint32_t tunnel_id);
  static SessionError no_pin_configured();
  static SessionError entropy(std::size_t bytes);

  // The payload codec's errors, one variant each.
  static SessionError from_plain(const session_proto::PlainFrameError& e);
};

template <class T>
using SessionResult = Result<T, SessionError>;
using SessionStatus = Result<void, SessionError>;

// A size in units of 1048576 bytes: "10 MB", "32.5 MB", "10.0 MB" (a size
// just above a whole number keeps its decimal, so it never reads as equal).
std::string format_megabytes(std::uint64_t bytes);

}  // namespace vorn::yonder
