// The named readers and writers of the sub-records, for callers outside the
// message codec (the pane description, the remote-access runtime).
#include "fields.hpp"
#include "vorn/session_proto/readers.hpp"

namespace vorn::session_proto {

using plain::read_json;

// Each read_* wrapper forwards to the plain read_json overload picked by the type of its out
// parameter. Outside callers therefore read a sub-record by the same field rules as the message
// codec, and the returned flag is read_json's own, unchanged.
bool read_pane_list(JsonReader& r, std::vector<PaneInfo>& out) { return read_json(r, out); }
// Where out is a std::optional, the plain overload for that optional decides what counts as an
// empty record; the wrapper adds no rule of its own.
bool read_direct_info(JsonReader& r, std::optional<DirectInfo>& out) { return read_json(r, out); }
bool read_candidate_list(JsonReader& r, std::vector<Candidate>& out) { return read_json(r, out); }
bool read_agent_info(JsonReader& r, std::optional<AgentInfo>& out) { return read_json(r, out); }
bool read_pane_activity(JsonReader& r, std::optional<PaneActivity>& out) { return read_json(r, out); }
bool read_task_count(JsonReader& r, std::optional<TaskCount>& out) { return read_json(r, out); }
bool read_pane_progress(JsonReader& r, std::optional<PaneProgress>& out) { return read_json(r, out); }
bool read_program_status(JsonReader& r, std::optional<PaneProgramStatus>& out) { return read_json(r, out); }
bool read_pane_sidebar(JsonReader& r, std::optional<PaneSidebar>& out) { return read_json(r, out); }
// The word-valued kinds (agent state, hint state, permission, sizing and the like) are read into a
// plain value, not an optional, so the caller's variable is the one that gets filled.
bool read_agent_state(JsonReader& r, AgentState& out) { return read_json(r, out); }
bool read_agent_hint_state(JsonReader& r, AgentHintState& out) { return read_json(r, out); }
bool read_if_exists(JsonReader& r, IfExists& out) { return read_json(r, out); }
bool read_candidate_kind(JsonReader& r, CandidateKind& out) { return read_json(r, out); }
bool read_candidate_proto(JsonReader& r, CandidateProto& out) { return read_json(r, out); }
bool read_join_fail_reason(JsonReader& r, JoinFailReason& out) { return read_json(r, out); }
bool read_sizing(JsonReader& r, Sizing& out) { return read_json(r, out); }
bool read_approval(JsonReader& r, Approval& out) { return read_json(r, out); }
bool read_size_mode(JsonReader& r, SizeMode& out) { return read_json(r, out); }
bool read_permission(JsonReader& r, Permission& out) { return read_json(r, out); }

// Only these four records have named writers. Each calls the qualified plain::write_json for its
// type, so the output matches what the codec writes for the same record.
void write_pane_info(JsonWriter& w, const PaneInfo& v) { plain::write_json(w, v); }
void write_agent_info(JsonWriter& w, const AgentInfo& v) { plain::write_json(w, v); }
void write_pane_activity(JsonWriter& w, const PaneActivity& v) { plain::write_json(w, v); }
void write_pane_sidebar(JsonWriter& w, const PaneSidebar& v) { plain::write_json(w, v); }

namespace {

// Converts an already parsed JsonValue tree instead of a text stream. Each call uses its own fresh
// ValueReader, so no error left over from one conversion can show up in the next.
template <class T>
Result<T> from_value(const JsonValue& v) {
  plain::ValueReader r;
  T out{};
  // On failure, the reader's error text becomes the Result's error and the partly filled out is
  // dropped. On success, the filled value is returned.
  if (!plain::from_value(r, v, out)) return make_error(r.error);
  return out;
}

}  // namespace

Result<std::optional<PaneSidebar>> value_to_pane_sidebar(JsonValue v) {
  return from_value<std::optional<PaneSidebar>>(v);
}
Result<std::vector<SidebarMarker>> value_to_marker_list(JsonValue v) {
  return from_value<std::vector<SidebarMarker>>(v);
}
Result<std::optional<AgentInfo>> value_to_agent_info(JsonValue v) { return from_value<std::optional<AgentInfo>>(v); }
Result<AgentState> value_to_agent_state(JsonValue v) { return from_value<AgentState>(v); }
Result<std::optional<PaneActivity>> value_to_pane_activity(JsonValue v) {
  return from_value<std::optional<PaneActivity>>(v);
}
Result<std::optional<TaskCount>> value_to_task_count(JsonValue v) { return from_value<std::optional<TaskCount>>(v); }
Result<std::optional<PaneProgress>> value_to_pane_progress(JsonValue v) {
  return from_value<std::optional<PaneProgress>>(v);
}
Result<std::optional<PaneProgramStatus>> value_to_program_status(JsonValue v) {
  return from_value<std::optional<PaneProgramStatus>>(v);
}
// The width check for u16, u32 and u8 belongs to the plain from_value overload for the target
// type; these helpers only pick that type.
Result<std::uint16_t> value_to_u16(const JsonValue& v) { return from_value<std::uint16_t>(v); }
Result<std::uint32_t> value_to_u32(const JsonValue& v) { return from_value<std::uint32_t>(v); }
Result<std::optional<std::uint8_t>> value_to_optional_u8(const JsonValue& v) {
  return from_value<std::optional<std::uint8_t>>(v);
}

}  // namespace vorn::session_proto
