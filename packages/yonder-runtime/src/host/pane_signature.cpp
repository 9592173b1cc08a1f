// The pane-list signature: the fields of each pane in a fixed order.
#include "vorn/yonder_runtime/host/pane_signature.hpp"

#include <string_view>

#include "vorn/base/json.hpp"
#include "vorn/session_proto/readers.hpp"

namespace vorn::yonder_runtime {

namespace {

// Placed between the fields of one pane; fields are appended as they are, with no quoting.
constexpr char kUnit = '\x1f';
// Placed only between panes, never after the last one.
constexpr char kRecord = '\x1e';

std::string_view agent_state_name(session_proto::AgentState s) {
  switch (s) {
    case session_proto::AgentState::Idle: return "Idle";
    case session_proto::AgentState::Processing: return "Processing";
    case session_proto::AgentState::AwaitingInput: return "AwaitingInput";
    case session_proto::AgentState::Completed: return "Completed";
  }
  // An enumerator without a case above gives an empty state name.
  return "";
}

// Each field is followed by kUnit except the last. Absent optional text becomes an empty field and
// an absent sidebar becomes the text null. A change in any field, or in their order, therefore
// changes the signature.
void append_pane(std::string& out, const session_proto::PaneInfo& p) {
  auto field = [&](std::string_view text, bool last = false) {
    out += text;
    if (!last) out += kUnit;
  };
  field(p.pane_id);
  field(std::to_string(p.tab_index));
  field(p.title);
  field(p.cwd.value_or(""));
  field(p.group.value_or(""));
  if (p.sidebar) {
    std::string json;
    JsonWriter w(json);
    session_proto::write_pane_sidebar(w, *p.sidebar);
    field(json);
  } else {
    field("null");
  }
  field(std::to_string(p.cols));
  field(std::to_string(p.rows));
  field(p.shareable ? "1" : "0");
  // Written as name/state, e.g. an agent "build" in Processing gives "build/Processing"; no agent
  // gives an empty field.
  field(p.agent ? p.agent->name + "/" + std::string(agent_state_name(p.agent->state)) : std::string());
  field(p.unread.value_or(""));
  std::string activity;
  if (p.activity) {
    JsonWriter w(activity);
    session_proto::write_pane_activity(w, *p.activity);
  }
  field(activity, true);
}

}  // namespace

// An empty list gives an empty string. Three panes give three records joined by two kRecord bytes.
std::string pane_list_signature(const std::vector<session_proto::PaneInfo>& panes) {
  std::string out;
  for (std::size_t i = 0; i < panes.size(); ++i) {
    if (i) out += kRecord;
    append_pane(out, panes[i]);
  }
  return out;
}

}  // namespace vorn::yonder_runtime
