// E2eEvent: what an end-to-end session hands its owner, one variant per kind,
// queued in arrival order. Snapshots arrive decoded; events that carry just
// their message are that message's record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn/proto/message.hpp"

namespace vorn::yonder {
namespace ev {

// Has no fields, so any two compare equal. Its place in the variant is the whole signal.
struct HandshakeDone { bool operator==(const HandshakeDone&) const = default; };
// Host: a JOIN was accepted and JOIN_OK sent.
struct Joined {
  // The defaulted == compares candidates element by element in order, so the same candidates in
  // another order compare unequal.
  std::vector<proto::Candidate> candidates;
  bool operator==(const Joined&) const = default;
};
struct JoinOk {
  proto::JoinOk record;
  bool operator==(const JoinOk&) const = default;
};
struct JoinFailed {
  // A default-constructed value reads as a PIN failure with no count of tries left.
  proto::JoinFailReason reason = proto::JoinFailReason::Pin;
  std::optional<std::uint32_t> tries_left;
  bool operator==(const JoinFailed&) const = default;
};
// Carries nothing beyond its kind.
struct PinLocked { bool operator==(const PinLocked&) const = default; };
struct Punch {
  proto::Punch record;
  bool operator==(const Punch&) const = default;
};
struct PaneList {
  // Kept in the order received; equality depends on that order.
  std::vector<proto::PaneInfo> panes;
  bool operator==(const PaneList&) const = default;
};
// `from` and `input_seq` only when the resume capability is on.
struct Attach {
  std::string pane_id;
  std::optional<std::uint64_t> from;
  std::optional<std::uint64_t> input_seq;
  bool operator==(const Attach&) const = default;
};
// The defaults are the most restrictive attach: View permission, Host size mode, no offset, no
// resume sequence and no reset.
struct AttachOk {
  std::string pane_id;
  std::uint32_t pane = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  // Already decoded when queued, per the event rules above.
  std::string snapshot;
  std::uint32_t epoch = 0;
  std::optional<std::string> size_by;
  proto::SizeMode size_mode = proto::SizeMode::Host;
  // Set together with reset under resume; absent offset means no position was given.
  std::optional<std::uint64_t> offset;
  bool reset = false;
  std::optional<std::uint64_t> input_seq;
  proto::Permission permission = proto::Permission::View;
  bool operator==(const AttachOk&) const = default;
};
using Detach = proto::Detach;
struct Output {
  std::uint32_t pane = 0;
  // The numeric pane is always present and the text id is optional, so a consumer keyed on pane_id
  // must handle its absence.
  std::optional<std::string> pane_id;
  std::string data;
  bool operator==(const Output&) const = default;
};
// `seq` only for INPUT_SEQ under resume.
struct Input {
  std::string pane_id;
  std::string data;
  // Absent for plain INPUT, so seq cannot be used to tell resumed input apart unless it is
  // present.
  std::optional<std::uint64_t> seq;
  bool operator==(const Input&) const = default;
};
struct InputRefused {
  std::uint32_t pane = 0;
  std::string reason;  // "view" or "not-attached"
  bool operator==(const InputRefused&) const = default;
};
using InputAck = proto::InputAck;
struct Resize {
  proto::Resize record;
  bool operator==(const Resize&) const = default;
};
// Carries the same size and snapshot fields as AttachOk, but no numeric pane, reset, input_seq or
// permission.
struct Resync {
  std::string pane_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string snapshot;
  std::uint32_t epoch = 0;
  std::optional<std::string> size_by;
  proto::SizeMode size_mode = proto::SizeMode::Host;
  std::optional<std::uint64_t> offset;
  bool operator==(const Resync&) const = default;
};
using ResyncRequest = proto::ResyncRequest;
using Ack = proto::Ack;
struct Viewport {
  proto::Viewport record;
  bool operator==(const Viewport&) const = default;
};
struct SizeClaim {
  proto::SizeClaim record;
  bool operator==(const SizeClaim&) const = default;
};
struct PaneState {
  proto::PaneState record;
  bool operator==(const PaneState&) const = default;
};
struct PaneOpen {
  // The request id is the only way to match the later PaneOpened to this request.
  std::uint32_t request_id = 0;
  bool operator==(const PaneOpen&) const = default;
};
struct PaneReopen {
  // Names both the pane to reopen and a request id to match its reply.
  std::string pane_id;
  std::uint32_t request_id = 0;
  bool operator==(const PaneReopen&) const = default;
};
struct PaneOpened {
  proto::PaneOpened record;
  bool operator==(const PaneOpened&) const = default;
};
// Columns at most 120, rows at most 300.
struct PanePeek {
  std::uint32_t request_id = 0;
  std::string pane_id;
  std::uint16_t cols = 0;
  // The 120 and 300 bounds are the documented limits for these fields; the uint16 fields
  // themselves allow up to 65535.
  std::uint16_t rows = 0;
  bool operator==(const PanePeek&) const = default;
};
// No snapshot and the error "bad_snapshot" when the snapshot did not decode.
struct PanePeeked {
  std::uint32_t request_id = 0;
  std::string pane_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  // The two optionals are independent, so a consumer checks both rather than inferring one from
  // the other.
  std::optional<std::string> snapshot;
  std::optional<std::string> error;
  bool operator==(const PanePeeked&) const = default;
};
struct UploadComplete {
  std::uint32_t transfer_id = 0;
  std::string file_name;
  // std::string holds the file bytes as-is, including zero bytes.
  std::string data;
  bool operator==(const UploadComplete&) const = default;
};
struct UploadDone {
  proto::UploadDone record;
  bool operator==(const UploadDone&) const = default;
};
struct HostCall {
  proto::HostCall record;
  bool operator==(const HostCall&) const = default;
};
struct HostReply {
  proto::HostReply record;
  bool operator==(const HostReply&) const = default;
};
struct TunnelOpen {
  std::uint32_t tunnel_id = 0;
  // A 16-bit port, from 0 to 65535.
  std::uint16_t port = 0;
  bool operator==(const TunnelOpen&) const = default;
};
struct TunnelOpened {
  std::uint32_t tunnel_id = 0;
  // ok defaults to false, so an unset reply reads as a failed open. error is optional even then.
  bool ok = false;
  std::optional<std::string> error;
  bool operator==(const TunnelOpened&) const = default;
};
struct TunnelData {
  std::uint32_t tunnel_id = 0;
  // The data is raw bytes in a std::string, so it may include zero bytes.
  std::string data;
  bool operator==(const TunnelData&) const = default;
};
struct TunnelClosed {
  std::uint32_t tunnel_id = 0;
  bool operator==(const TunnelClosed&) const = default;
};
struct Bye {
  // Free text from the peer's BYE.
  std::string reason;
  bool operator==(const Bye&) const = default;
};

}  // namespace ev

using E2eEvent =
    std::variant<ev::HandshakeDone, ev::Joined, ev::JoinOk, ev::JoinFailed, ev::PinLocked, ev::Punch,
                 ev::PaneList, ev::Attach, ev::AttachOk, ev::Detach, ev::Output, ev::Input,
                 ev::InputRefused, ev::InputAck, ev::Resize, ev::Resync, ev::ResyncRequest, ev::Ack,
                 ev::Viewport, ev::SizeClaim, ev::PaneState, ev::PaneOpen, ev::PaneReopen,
                 ev::PaneOpened, ev::PanePeek, ev::PanePeeked, ev::UploadComplete, ev::UploadDone,
                 ev::HostCall, ev::HostReply, ev::TunnelOpen, ev::TunnelOpened, ev::TunnelData,
                 ev::TunnelClosed, ev::Bye>;

}  // namespace vorn::yonder
