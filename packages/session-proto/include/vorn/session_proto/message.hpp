// `Message`: one kind per type code of the session protocol, as a variant of
// the records (`std::get_if<Attach>(&msg)`, `std::visit`). A decoded message
// owns all its data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vorn/session_proto/records.hpp"

namespace vorn::session_proto {

// The wire codes. Every other byte value is unassigned.
enum class MessageType : std::uint8_t {
  // The codes come in ranges: 1–13 for joining and panes, 16–25 for the pane stream, 32 for pane
  // state, 48–49 for the connection, 64–66 for uploads, 80–81 for host calls, 96–99 for tunnels
  // and 112–120 for the local daemon. Each enumerator must carry exactly the name of its record
  // struct, because VORN_PROTO_KIND spells MessageType::T from the struct name.
  Hello = 1,
  Join = 2,
  JoinOk = 3,
  JoinFail = 4,
  PaneList = 5,
  Attach = 6,
  AttachOk = 7,
  Detach = 8,
  PaneOpen = 9,
  PaneOpened = 10,
  PanePeek = 11,
  PanePeeked = 12,
  PaneReopen = 13,
  // The byte kinds start here: Output, Input, InputSeq, UploadData and TunnelData. They skip JSON,
  // which keeps the hot output path free of parsing.
  Output = 16,
  Input = 17,
  Resize = 18,
  Resync = 19,
  ResyncRequest = 20,
  Ack = 21,
  Viewport = 22,
  SizeClaim = 23,
  InputSeq = 24,
  InputAck = 25,
  PaneState = 32,
  Bye = 48,
  Punch = 49,
  UploadBegin = 64,
  UploadData = 65,
  UploadDone = 66,
  HostCall = 80,
  HostReply = 81,
  TunnelOpen = 96,
  TunnelOpened = 97,
  TunnelData = 98,
  TunnelClose = 99,
  DHello = 112,
  DWelcome = 113,
  DError = 114,
  SessionNew = 115,
  SessionKill = 116,
  SessionExit = 117,
  DPing = 118,
  DPong = 119,
  AgentHint = 120,
};

// Byte messages: a big-endian header, then raw bytes (held in a std::string).
struct Output {
  // The data is held raw in a std::string, so it may contain any byte value, NUL included.
  std::uint32_t pane = 0;
  std::string data;
  bool operator==(const Output&) const = default;
};
struct Input {
  std::uint32_t pane = 0;
  std::string data;
  bool operator==(const Input&) const = default;
};
struct InputSeq {
  std::uint32_t pane = 0;
  // Unlike the other byte kinds, InputSeq carries a 64-bit sequence number in addition to its
  // 32-bit id.
  std::uint64_t seq = 0;
  std::string data;
  bool operator==(const InputSeq&) const = default;
};
struct UploadData {
  std::uint32_t transfer_id = 0;
  std::string data;
  bool operator==(const UploadData&) const = default;
};
struct TunnelData {
  std::uint32_t tunnel_id = 0;
  std::string data;
  bool operator==(const TunnelData&) const = default;
};

// Unit messages: the liveness probe of the daemon socket and its answer.
struct DPing {
  // Having no members, any two DPing values compare equal, and likewise any two DPong values.
  bool operator==(const DPing&) const = default;
};
struct DPong {
  bool operator==(const DPong&) const = default;
};

using Message = std::variant<Hello, Join, JoinOk, JoinFail, PaneList, Attach, AttachOk, Detach, PaneOpen, PaneOpened,
                             PanePeek, PanePeeked, PaneReopen, Output, Input, Resize, Resync, ResyncRequest, Ack,
                             Viewport, SizeClaim, InputSeq, InputAck, PaneState, Bye, Punch, UploadBegin, UploadData,
                             UploadDone, HostCall, HostReply, TunnelOpen, TunnelOpened, TunnelData, TunnelClose, DHello,
                             DWelcome, DError, SessionNew, SessionKill, SessionExit, DPing, DPong, AgentHint>;

// Decides what follows the type byte in a payload: a JSON object (exactly the kinds listed in
// VORN_PROTO_JSON_KINDS), a header followed by raw bytes, or nothing at all.
enum class BodyKind : std::uint8_t { Json, Bytes, Unit };

// The type code, tag and body kind of each kind.
template <class T>
struct MessageInfo;

// Defines one MessageInfo specialization per record. Because message_type and message_tag visit
// every alternative, a type added to Message without a matching VORN_PROTO_KIND line fails to
// compile.
#define VORN_PROTO_KIND(T, TAG, BODY)                   \
  template <>                                           \
  struct MessageInfo<T> {                               \
    static constexpr MessageType type = MessageType::T; \
    static constexpr std::string_view tag = TAG;        \
    static constexpr BodyKind body = BodyKind::BODY;    \
  };
// The tags are the upper-case names that appear in error texts, as in "malformed JOIN_FAIL body".
VORN_PROTO_KIND(Hello, "HELLO", Json)
VORN_PROTO_KIND(Join, "JOIN", Json)
VORN_PROTO_KIND(JoinOk, "JOIN_OK", Json)
VORN_PROTO_KIND(JoinFail, "JOIN_FAIL", Json)
VORN_PROTO_KIND(PaneList, "PANE_LIST", Json)
VORN_PROTO_KIND(Attach, "ATTACH", Json)
VORN_PROTO_KIND(AttachOk, "ATTACH_OK", Json)
VORN_PROTO_KIND(Detach, "DETACH", Json)
VORN_PROTO_KIND(PaneOpen, "PANE_OPEN", Json)
VORN_PROTO_KIND(PaneOpened, "PANE_OPENED", Json)
VORN_PROTO_KIND(PanePeek, "PANE_PEEK", Json)
VORN_PROTO_KIND(PanePeeked, "PANE_PEEKED", Json)
VORN_PROTO_KIND(PaneReopen, "PANE_REOPEN", Json)
VORN_PROTO_KIND(Output, "OUTPUT", Bytes)
VORN_PROTO_KIND(Input, "INPUT", Bytes)
VORN_PROTO_KIND(Resize, "RESIZE", Json)
VORN_PROTO_KIND(Resync, "RESYNC", Json)
VORN_PROTO_KIND(ResyncRequest, "RESYNC_REQUEST", Json)
VORN_PROTO_KIND(Ack, "ACK", Json)
VORN_PROTO_KIND(Viewport, "VIEWPORT", Json)
VORN_PROTO_KIND(SizeClaim, "SIZE_CLAIM", Json)
VORN_PROTO_KIND(InputSeq, "INPUT_SEQ", Bytes)
VORN_PROTO_KIND(InputAck, "INPUT_ACK", Json)
VORN_PROTO_KIND(PaneState, "PANE_STATE", Json)
VORN_PROTO_KIND(Bye, "BYE", Json)
VORN_PROTO_KIND(Punch, "PUNCH", Json)
VORN_PROTO_KIND(UploadBegin, "UPLOAD_BEGIN", Json)
VORN_PROTO_KIND(UploadData, "UPLOAD_DATA", Bytes)
VORN_PROTO_KIND(UploadDone, "UPLOAD_DONE", Json)
VORN_PROTO_KIND(HostCall, "HOST_CALL", Json)
VORN_PROTO_KIND(HostReply, "HOST_REPLY", Json)
VORN_PROTO_KIND(TunnelOpen, "TUNNEL_OPEN", Json)
VORN_PROTO_KIND(TunnelOpened, "TUNNEL_OPENED", Json)
VORN_PROTO_KIND(TunnelData, "TUNNEL_DATA", Bytes)
VORN_PROTO_KIND(TunnelClose, "TUNNEL_CLOSE", Json)
VORN_PROTO_KIND(DHello, "D_HELLO", Json)
VORN_PROTO_KIND(DWelcome, "D_WELCOME", Json)
VORN_PROTO_KIND(DError, "D_ERROR", Json)
VORN_PROTO_KIND(SessionNew, "SESSION_NEW", Json)
VORN_PROTO_KIND(SessionKill, "SESSION_KILL", Json)
VORN_PROTO_KIND(SessionExit, "SESSION_EXIT", Json)
VORN_PROTO_KIND(DPing, "D_PING", Unit)
VORN_PROTO_KIND(DPong, "D_PONG", Unit)
VORN_PROTO_KIND(AgentHint, "AGENT_HINT", Json)
#undef VORN_PROTO_KIND

inline MessageType message_type(const Message& m) {
  // Resolved per alternative at compile time, so no lookup table is involved. decay_t strips the
  // const reference so that the specialization matches.
  return std::visit([](const auto& k) { return MessageInfo<std::decay_t<decltype(k)>>::type; }, m);
}

// The view points at a string literal, so it remains valid for the whole run of the program.
inline std::string_view message_tag(const Message& m) {
  return std::visit([](const auto& k) { return MessageInfo<std::decay_t<decltype(k)>>::tag; }, m);
}

// The tag of an assigned type code, or an empty view for an unassigned one.
std::string_view message_tag_of(std::uint8_t code);

}  // namespace vorn::session_proto
