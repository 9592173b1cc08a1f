// The codec of the session protocol: frames (a 4-byte big-endian length, then
// the payload), the payload encoder and decoder, the incremental frame reader
// and the one error type of both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vorn/base/json.hpp"
#include "vorn/base/result.hpp"
#include "vorn/session_proto/message.hpp"

namespace vorn::session_proto {

// The largest payload a frame may carry; the length prefix is not counted.
inline constexpr std::uint64_t PLAIN_FRAME_LIMIT = 16777216;

struct PlainFrameError {
  enum class Kind : std::uint8_t { EmptyMessage, UnknownMessageType, ShortByteMessage, BadJson, FrameTooLarge };

  Kind kind = Kind::EmptyMessage;
  std::uint8_t type_code = 0;  // UnknownMessageType
  std::string_view tag;        // BadJson: the kind being read or written, e.g. "JOIN_FAIL"
  JsonError source;            // BadJson: the JSON error
  std::uint64_t length = 0;    // FrameTooLarge: the announced or built payload length

  static PlainFrameError empty_message() { return {}; }
  static PlainFrameError unknown_message_type(std::uint8_t code);
  static PlainFrameError short_byte_message();
  static PlainFrameError bad_json(std::string_view tag, JsonError source);
  static PlainFrameError frame_too_large(std::uint64_t length);

  // "empty message", "unknown inner message type 0x0e", "malformed JOIN_FAIL
  // body: EOF while parsing a value at line 1 column 0", ...
  std::string text() const;
  // The structural form, e.g. "UnknownMessageType(14)".
  std::string debug_text() const;
};

// The error as the local clients report codec failures on their I/O path.
Error plain_frame_error_into_io(const PlainFrameError& e);

template <class T>
using ProtoResult = Result<T, PlainFrameError>;

// One payload (type byte and body) into a Message. Keeps no state.
ProtoResult<Message> proto_decode_message(std::string_view payload);

// The payload of a message: type byte, then the body. Never framed here.
ProtoResult<std::string> proto_encode_message(const Message& msg);
// Length prefix and payload; FrameTooLarge for a payload over the limit.
ProtoResult<std::string> proto_encode_frame(const Message& msg);
// The same frame appended to `out`, its size on success; `out` is left as it
// was on an error.
ProtoResult<std::size_t> proto_append_frame(std::string& out, const Message& msg);

// A frame that carries a snapshot, in the two parts around the snapshot's
// text: the caller writes a text of `snapshot_size` bytes between them,
// which must need no JSON escape (base64 needs none). The message's own
// snapshot is not looked at. FrameTooLarge as for proto_encode_frame.
struct FrameAround {
  std::string head;  // length prefix, type byte and the body up to the text
  std::string tail;  // the rest of the body after it
};
ProtoResult<FrameAround> proto_frame_around_snapshot(const AttachOk& msg, std::size_t snapshot_size);
ProtoResult<FrameAround> proto_frame_around_snapshot(const Resync& msg, std::size_t snapshot_size);

// The incremental frame reader of one byte stream. Push every chunk received,
// then call next() until it gives no message. A frame announcing more than
// PLAIN_FRAME_LIMIT bytes poisons the decoder for good.
class FrameDecoder {
 public:
  void push(std::string_view bytes);
  // A message; none when no whole frame is buffered; or an error for one
  // frame (already consumed, reading may go on) or FrameTooLarge (poisoned).
  ProtoResult<std::optional<Message>> next();

  bool poisoned() const { return poisoned_.has_value(); }
  std::size_t buffered() const { return buf_.size() - pos_; }
  // For tests of the buffer policy.
  std::size_t buffer_size() const { return buf_.size(); }
  std::size_t read_pos() const { return pos_; }

 private:
  std::optional<std::uint64_t> poisoned_;
  std::string buf_;
  std::size_t pos_ = 0;
};

inline void proto_decoder_push(FrameDecoder& d, std::string_view bytes) { d.push(bytes); }
inline ProtoResult<std::optional<Message>> proto_decode_frame(FrameDecoder& d) { return d.next(); }

// The body decoders of the JSON kinds, each taking the bytes after the type
// byte; a failure is BadJson with the kind's tag.
// clang-format off
#define VORN_PROTO_JSON_KINDS(X)                                                                  \
  X(Hello, decode_hello) X(Join, decode_join) X(JoinOk, decode_join_ok) X(JoinFail, decode_join_fail) \
  X(PaneList, decode_pane_list) X(Attach, decode_attach) X(AttachOk, decode_attach_ok)            \
  X(Detach, decode_detach) X(PaneOpen, decode_pane_open) X(PaneOpened, decode_pane_opened)        \
  X(PanePeek, decode_pane_peek) X(PanePeeked, decode_pane_peeked) X(PaneReopen, decode_pane_reopen) \
  X(Resize, decode_resize) X(Resync, decode_resync) X(ResyncRequest, decode_resync_request)       \
  X(Ack, decode_ack) X(Viewport, decode_viewport) X(SizeClaim, decode_size_claim)                 \
  X(InputAck, decode_input_ack) X(PaneState, decode_pane_state) X(Bye, decode_bye)                \
  X(Punch, decode_punch) X(UploadBegin, decode_upload_begin) X(UploadDone, decode_upload_done)    \
  X(HostCall, decode_host_call) X(HostReply, decode_host_reply) X(TunnelOpen, decode_tunnel_open) \
  X(TunnelOpened, decode_tunnel_opened) X(TunnelClose, decode_tunnel_close)                       \
  X(DHello, decode_d_hello) X(DWelcome, decode_d_welcome) X(DError, decode_d_error)               \
  X(SessionNew, decode_session_new) X(SessionKill, decode_session_kill)                           \
  X(SessionExit, decode_session_exit) X(AgentHint, decode_agent_hint)
// clang-format on

#define VORN_PROTO_DECLARE_DECODER(T, fn) ProtoResult<T> fn(std::string_view body);
VORN_PROTO_JSON_KINDS(VORN_PROTO_DECLARE_DECODER)
#undef VORN_PROTO_DECLARE_DECODER

}  // namespace vorn::session_proto
