// E2eEvent: what an end-to-end session hands its owner, one variant per kind,
// queued in arrival order. Snapshots arrive decoded; events that carry just
// their message are that message's record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn/session_proto/message.hpp"

namespace vorn::yonder {
namespace ev {

struct HandshakeDone {
  bool operator==(const HandshakeDone&) const = default;
};
// Host: a JOIN was accepted and JOIN_OK sent.
struct Joined {
  std::vector<session_proto::Candidate> candidates;
  bool operator==(const Joined&) const = default;
};
using JoinOk = session_proto::JoinOk;
using JoinFailed = session_proto::JoinFail;
struct PinLocked {
  bool operator==(const PinLocked&) const = default;
};
using Punch = session_proto::Punch;
using PaneList = session_proto::PaneList;
// `from` and `input_seq` only when the resume capability is on.
using Attach = session_proto::Attach;
struct AttachOk {
  std::string pane_id;
  std::uint32_t pane = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string snapshot;
  std::uint32_t epoch = 0;
  std::optional<std::string> size_by;
  session_proto::SizeMode size_mode = session_proto::SizeMode::Host;
  std::optional<std::uint64_t> offset;
  bool reset = false;
  std::optional<std::uint64_t> input_seq;
  session_proto::Permission permission = session_proto::Permission::View;
  bool operator==(const AttachOk&) const = default;
};
using Detach = session_proto::Detach;
struct Output {
  std::uint32_t pane = 0;
  std::optional<std::string> pane_id;
  std::string data;
  bool operator==(const Output&) const = default;
};
// `seq` only for INPUT_SEQ under resume.
struct Input {
  std::string pane_id;
  std::string data;
  std::optional<std::uint64_t> seq;
  bool operator==(const Input&) const = default;
};
struct InputRefused {
  std::uint32_t pane = 0;
  std::string reason;  // "view" or "not-attached"
  bool operator==(const InputRefused&) const = default;
};
using InputAck = session_proto::InputAck;
using Resize = session_proto::Resize;
struct Resync {
  std::string pane_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string snapshot;
  std::uint32_t epoch = 0;
  std::optional<std::string> size_by;
  session_proto::SizeMode size_mode = session_proto::SizeMode::Host;
  std::optional<std::uint64_t> offset;
  bool operator==(const Resync&) const = default;
};
using ResyncRequest = session_proto::ResyncRequest;
using Ack = session_proto::Ack;
using Viewport = session_proto::Viewport;
using SizeClaim = session_proto::SizeClaim;
using PaneState = session_proto::PaneState;
using PaneOpen = session_proto::PaneOpen;
using PaneReopen = session_proto::PaneReopen;
using PaneOpened = session_proto::PaneOpened;
// Columns at most 120, rows at most 300.
using PanePeek = session_proto::PanePeek;
// No snapshot and the error "bad_snapshot" when the snapshot did not decode.
struct PanePeeked {
  std::uint32_t request_id = 0;
  std::string pane_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> snapshot;
  std::optional<std::string> error;
  bool operator==(const PanePeeked&) const = default;
};
struct UploadComplete {
  std::uint32_t transfer_id = 0;
  std::string file_name;
  std::string data;
  bool operator==(const UploadComplete&) const = default;
};
using UploadDone = session_proto::UploadDone;
using HostCall = session_proto::HostCall;
using HostReply = session_proto::HostReply;
using TunnelOpen = session_proto::TunnelOpen;
using TunnelOpened = session_proto::TunnelOpened;
using TunnelData = session_proto::TunnelData;
using TunnelClosed = session_proto::TunnelClose;
using Bye = session_proto::Bye;

}  // namespace ev

using E2eEvent =
    std::variant<ev::HandshakeDone, ev::Joined, ev::JoinOk, ev::JoinFailed, ev::PinLocked, ev::Punch, ev::PaneList,
                 ev::Attach, ev::AttachOk, ev::Detach, ev::Output, ev::Input, ev::InputRefused, ev::InputAck,
                 ev::Resize, ev::Resync, ev::ResyncRequest, ev::Ack, ev::Viewport, ev::SizeClaim, ev::PaneState,
                 ev::PaneOpen, ev::PaneReopen, ev::PaneOpened, ev::PanePeek, ev::PanePeeked, ev::UploadComplete,
                 ev::UploadDone, ev::HostCall, ev::HostReply, ev::TunnelOpen, ev::TunnelOpened, ev::TunnelData,
                 ev::TunnelClosed, ev::Bye>;

}  // namespace vorn::yonder
