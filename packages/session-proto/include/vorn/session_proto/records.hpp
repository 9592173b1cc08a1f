// The records of the session protocol: every JSON body and its sub-records,
// defined once for the decoder and the encoder. Members stand in their
// declared order, which is also the order of the array form and of writing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/session_proto/words.hpp"

namespace vorn::session_proto {

// ---- sub-records ----

struct SidebarMarker {
  // kind is free text here, not an enum, so any string is carried through unchanged.
  std::string id;
  std::string kind;
  std::string title;
  bool operator==(const SidebarMarker&) const = default;
};

// markers and trailing are separate lists of the same record. An empty list and an absent sidebar
// in PaneInfo are distinct values under ==.
struct PaneSidebar {
  std::string section_id;
  std::vector<SidebarMarker> markers;
  std::vector<SidebarMarker> trailing;
  bool operator==(const PaneSidebar&) const = default;
};

// A session_id that is absent is not equal to one holding an empty string.
struct AgentInfo {
  std::string name;
  AgentState state = AgentState::Idle;
  std::optional<std::string> session_id;
  bool operator==(const AgentInfo&) const = default;
};

// Nothing here ties done to total; for example, {3, 7} is simply two counts.
struct TaskCount {
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  bool operator==(const TaskCount&) const = default;
};

struct PaneProgress {
  std::string state;
  // percent is a u8, so the type alone bounds it to 0–255.
  std::optional<std::uint8_t> percent;
  bool operator==(const PaneProgress&) const = default;
};

struct PaneProgramStatus {
  std::string state;
  std::optional<std::string> kind;
  std::optional<std::uint8_t> progress;
  std::optional<std::string> app;
  std::optional<std::string> title;
  std::optional<std::string> msg;
  bool operator==(const PaneProgramStatus&) const = default;
};

struct PaneActivity {
  std::optional<std::string> text;
  std::optional<std::string> prompt;
  std::optional<TaskCount> tasks;
  std::optional<PaneProgress> progress;
  std::optional<PaneProgramStatus> program_status;
  bool operator==(const PaneActivity&) const = default;
};

// Sent in PANE_LIST and JOIN_OK. Only pane_id, tab_index, tab_title, title, cols, rows and
// shareable are always present; every other member may be absent.
struct PaneInfo {
  std::string pane_id;
  std::uint32_t tab_index = 0;
  std::string tab_title;
  std::string title;
  std::optional<std::string> cwd;
  std::optional<std::string> group;
  std::optional<PaneSidebar> sidebar;
  // cols and rows are 16-bit, so a size above 65535 cannot be represented.
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<AgentInfo> agent;
  std::optional<std::string> unread;
  std::optional<PaneActivity> activity;
  std::optional<std::string> icon;
  std::optional<std::string> host_icon;
  bool shareable = false;
  bool operator==(const PaneInfo&) const = default;
};

// A default Candidate is a host TCP candidate with an empty address and no priority.
struct Candidate {
  CandidateKind kind = CandidateKind::Host;
  CandidateProto proto = CandidateProto::Tcp;
  std::string addr;
  std::optional<std::uint32_t> priority;
  bool operator==(const Candidate&) const = default;
};

// Sent as JOIN_OK's optional direct member. The port fits 16 bits, alongside the list of addresses
// and the typed candidates.
struct DirectInfo {
  std::uint16_t port = 0;
  std::vector<std::string> addrs;
  std::vector<Candidate> candidates;
  bool operator==(const DirectInfo&) const = default;
};

// A code-point range of SESSION_NEW's `widen_ambiguous`: first, last.
using CodePointRange = std::array<std::uint32_t, 2>;

// ---- joining a host (remote sessions) ----

struct Hello {
  std::string eph_pk;
  std::string nonce;
  std::string sig;
  std::uint32_t proto = 0;
  bool operator==(const Hello&) const = default;
};

struct Join {
  std::optional<std::string> pin_proof;
  std::vector<Candidate> candidates;
  bool operator==(const Join&) const = default;
};

// A default-constructed JoinOk grants View permission with Always approval and host sizing, with
// every capability flag false and no host calls.
struct JoinOk {
  Permission permission = Permission::View;
  std::string host_name;
  std::vector<PaneInfo> panes;
  std::optional<DirectInfo> direct;
  Approval approval = Approval::Always;
  Sizing sizing = Sizing::Host;
  bool open_panes = false;
  bool peek = false;
  bool reopen_panes = false;
  std::vector<std::string> host_calls;
  bool tunnels = false;
  bool resume = false;
  bool operator==(const JoinOk&) const = default;
};

struct JoinFail {
  // tries_left is optional, so "no count given" is a different value from zero tries.
  JoinFailReason reason = JoinFailReason::Pin;
  std::optional<std::uint32_t> tries_left;
  bool operator==(const JoinFail&) const = default;
};

// ---- panes ----

struct PaneList {
  std::vector<PaneInfo> panes;
  bool operator==(const PaneList&) const = default;
};

struct Attach {
  std::string pane_id;
  // from and input_seq are optional 64-bit values, where absent is distinct from 0.
  std::optional<std::uint64_t> from;
  std::optional<std::uint64_t> input_seq;
  bool operator==(const Attach&) const = default;
};

struct AttachOk {
  std::string pane_id;
  std::optional<Permission> permission;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  // proto_frame_around_snapshot can write this text between a head and a tail without reading this
  // member. That works only because base64 needs no JSON escaping.
  std::string snapshot;  // standard base64 of the escape-sequence stream
  std::uint32_t epoch = 0;
  SizeMode size_mode = SizeMode::Host;
  std::optional<std::string> size_by;
  // offset and input_seq are optional, while reset defaults to false.
  std::optional<std::uint64_t> offset;
  bool reset = false;
  std::optional<std::uint64_t> input_seq;
  bool operator==(const AttachOk&) const = default;
};

struct Detach {
  std::string pane_id;
  std::optional<std::string> reason;
  bool operator==(const Detach&) const = default;
};

struct PaneOpen {
  std::uint32_t request_id = 0;
  bool operator==(const PaneOpen&) const = default;
};

struct PaneOpened {
  std::uint32_t request_id = 0;
  // pane_id and error are both optional. Nothing in this type makes exactly one of them present.
  std::optional<std::string> pane_id;
  std::optional<std::string> error;
  bool operator==(const PaneOpened&) const = default;
};

// Declaration order is the wire order, so swapping rows and cols here would change the array form.
struct PanePeek {
  std::uint32_t request_id = 0;
  std::string pane_id;
  std::uint16_t rows = 0;  // rows before cols, unlike the other records
  std::uint16_t cols = 0;
  bool operator==(const PanePeek&) const = default;
};

struct PanePeeked {
  std::uint32_t request_id = 0;
  std::string pane_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  // snapshot is a plain string here, and unlike AttachOk's it is not passed to
  // proto_frame_around_snapshot.
  std::string snapshot;
  std::optional<std::string> error;
  bool operator==(const PanePeeked&) const = default;
};

struct PaneReopen {
  std::uint32_t request_id = 0;
  std::string pane_id;
  bool operator==(const PaneReopen&) const = default;
};

// ---- the pane stream ----

struct Resize {
  std::string pane_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  SizeMode size_mode = SizeMode::Host;
  std::optional<std::string> size_by;
  bool operator==(const Resize&) const = default;
};

// Carries the same sizing and snapshot members as AttachOk, but without permission, reset or
// input_seq. It has its own proto_frame_around_snapshot overload.
struct Resync {
  std::string pane_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string snapshot;
  std::uint32_t epoch = 0;
  SizeMode size_mode = SizeMode::Host;
  std::optional<std::string> size_by;
  std::optional<std::uint64_t> offset;
  bool operator==(const Resync&) const = default;
};

struct ResyncRequest {
  std::string pane_id;
  bool operator==(const ResyncRequest&) const = default;
};

struct Ack {
  std::string pane_id;
  // received is 64-bit and epoch is 32-bit, matching the types of AttachOk's offset and epoch.
  std::uint64_t received = 0;
  std::uint32_t epoch = 0;
  bool operator==(const Ack&) const = default;
};

struct Viewport {
  std::string pane_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool visible = false;
  bool operator==(const Viewport&) const = default;
};

struct SizeClaim {
  std::string pane_id;
  bool extend = false;
  bool operator==(const SizeClaim&) const = default;
};

struct InputAck {
  std::string pane_id;
  std::uint64_t seq = 0;
  bool operator==(const InputAck&) const = default;
};

// ---- pane state and the connection ----

struct PaneState {
  std::string pane_id;
  std::optional<AgentInfo> agent;
  std::string title;
  std::optional<std::string> cwd;
  std::optional<PaneActivity> activity;
  bool operator==(const PaneState&) const = default;
};

struct Bye {
  std::string reason;
  bool operator==(const Bye&) const = default;
};

struct Punch {
  std::vector<Candidate> candidates;
  std::uint32_t window_ms = 0;
  std::string token;
  bool operator==(const Punch&) const = default;
};

// ---- uploads, host calls, tunnels ----

struct UploadBegin {
  std::uint32_t transfer_id = 0;
  std::string file_name;
  std::uint64_t size = 0;
  bool operator==(const UploadBegin&) const = default;
};

struct UploadDone {
  std::uint32_t transfer_id = 0;
  std::optional<std::string> path;
  std::optional<std::string> error;
  bool operator==(const UploadDone&) const = default;
};

struct HostCall {
  std::uint32_t request_id = 0;
  std::optional<std::string> pane_id;
  std::string method;
  // Compared through JsonValue's own ==, so two calls are equal only if their params are equal
  // values.
  JsonValue params;  // null when the call has none
  bool operator==(const HostCall&) const = default;
};

struct HostReply {
  std::uint32_t request_id = 0;
  bool ok = false;
  std::optional<JsonValue> result;  // a null read back is none
  std::optional<std::string> error;
  bool operator==(const HostReply&) const = default;
};

struct TunnelOpen {
  std::uint32_t tunnel_id = 0;
  std::uint16_t port = 0;
  bool operator==(const TunnelOpen&) const = default;
};

struct TunnelOpened {
  std::uint32_t tunnel_id = 0;
  bool ok = false;
  std::optional<std::string> error;
  bool operator==(const TunnelOpened&) const = default;
};

struct TunnelClose {
  std::uint32_t tunnel_id = 0;
  bool operator==(const TunnelClose&) const = default;
};

// ---- the local daemon ----

struct DHello {
  std::uint32_t proto = 0;
  std::string client;
  // ClientPlatform is built from text through ClientPlatform::from_text, as read_client_platform
  // shows.
  ClientPlatform platform;
  std::string client_id;
  bool operator==(const DHello&) const = default;
};

struct DWelcome {
  std::uint32_t proto = 0;
  std::string version;
  std::string hostname;
  std::string os;
  std::string arch;
  std::string user;
  std::vector<std::string> caps;
  bool operator==(const DWelcome&) const = default;
};

struct DError {
  std::string code;
  std::string message;
  bool operator==(const DError&) const = default;
};

struct SessionNew {
  std::uint32_t request_id = 0;
  std::optional<std::string> name;
  IfExists if_exists = IfExists::Error;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> term;
  std::optional<std::string> cwd;
  std::optional<std::string> command;
  // A std::map keeps keys unique and sorted, so iterating over env always yields key order,
  // whatever order the variables were inserted in.
  std::map<std::string, std::string> env;
  // Each range holds the first and last code point, both inclusive, and the list keeps its order.
  std::vector<CodePointRange> widen_ambiguous;
  // optional<bool> has three states: absent, true and false.
  std::optional<bool> repaint_dedup;
  bool operator==(const SessionNew&) const = default;
};

struct SessionKill {
  std::string pane_id;
  bool operator==(const SessionKill&) const = default;
};

struct SessionExit {
  std::string pane_id;
  // code is a signed 32-bit value and is optional, so a missing exit code differs from 0.
  std::optional<std::int32_t> code;
  bool operator==(const SessionExit&) const = default;
};

struct AgentHint {
  std::string pane_id;
  // Uses AgentHintState, a separate type from the AgentState in AgentInfo, with its own reader,
  // read_agent_hint_state.
  AgentHintState state = AgentHintState::Idle;
  std::optional<std::string> kind;
  bool operator==(const AgentHint&) const = default;
};

}  // namespace vorn::session_proto
