// Readers and writers of the sub-records for callers that handle JSON
// themselves: at a JsonReader's position (the same rules and error texts as
// the message bodies), and out of an already parsed JsonValue (errors without
// a position).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/base/result.hpp"
#include "vorn/session_proto/records.hpp"

namespace vorn::session_proto {

// At the reader's position; false with the error left in the reader.
bool read_pane_list(JsonReader& r, std::vector<PaneInfo>& out);
bool read_direct_info(JsonReader& r, std::optional<DirectInfo>& out);
bool read_candidate_list(JsonReader& r, std::vector<Candidate>& out);
bool read_agent_info(JsonReader& r, std::optional<AgentInfo>& out);
bool read_pane_activity(JsonReader& r, std::optional<PaneActivity>& out);
bool read_task_count(JsonReader& r, std::optional<TaskCount>& out);
bool read_pane_progress(JsonReader& r, std::optional<PaneProgress>& out);
bool read_program_status(JsonReader& r, std::optional<PaneProgramStatus>& out);
bool read_pane_sidebar(JsonReader& r, std::optional<PaneSidebar>& out);
bool read_agent_state(JsonReader& r, AgentState& out);
bool read_agent_hint_state(JsonReader& r, AgentHintState& out);
bool read_if_exists(JsonReader& r, IfExists& out);
bool read_candidate_kind(JsonReader& r, CandidateKind& out);
bool read_candidate_proto(JsonReader& r, CandidateProto& out);
bool read_join_fail_reason(JsonReader& r, JoinFailReason& out);
bool read_sizing(JsonReader& r, Sizing& out);
bool read_approval(JsonReader& r, Approval& out);
bool read_size_mode(JsonReader& r, SizeMode& out);
bool read_permission(JsonReader& r, Permission& out);
inline ClientPlatform read_client_platform(std::string text) { return ClientPlatform::from_text(std::move(text)); }

// The JSON objects as the encoder writes them inside the messages.
void write_pane_info(JsonWriter& w, const PaneInfo& v);
void write_agent_info(JsonWriter& w, const AgentInfo& v);
void write_pane_activity(JsonWriter& w, const PaneActivity& v);
void write_pane_sidebar(JsonWriter& w, const PaneSidebar& v);

// Out of a parsed value, which is consumed. Null gives none for the optional
// records; the error texts are those of the text readers without a position.
Result<std::optional<PaneSidebar>> value_to_pane_sidebar(JsonValue v);
Result<std::vector<SidebarMarker>> value_to_marker_list(JsonValue v);
Result<std::optional<AgentInfo>> value_to_agent_info(JsonValue v);
Result<AgentState> value_to_agent_state(JsonValue v);
Result<std::optional<PaneActivity>> value_to_pane_activity(JsonValue v);
Result<std::optional<TaskCount>> value_to_task_count(JsonValue v);
Result<std::optional<PaneProgress>> value_to_pane_progress(JsonValue v);
Result<std::optional<PaneProgramStatus>> value_to_program_status(JsonValue v);
Result<std::uint16_t> value_to_u16(const JsonValue& v);
Result<std::uint32_t> value_to_u32(const JsonValue& v);
Result<std::optional<std::uint8_t>> value_to_optional_u8(const JsonValue& v);

}  // namespace vorn::session_proto
