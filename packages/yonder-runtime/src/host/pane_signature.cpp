// The pane-list signature: the fields of each pane in a fixed order.
#include "vorn/yonder_runtime/host/pane_signature.hpp"

#include <string_view>

#include "vorn/base/json.hpp"
#include "vorn/proto/readers.hpp"

namespace vorn::yonder_runtime {

namespace {

constexpr char kUnit = '\x1f';
constexpr char kRecord = '\x1e';

std::string_view agent_state_name(proto::AgentState s) {
  switch (s) {
    case proto::AgentState::Idle: return "Idle";
    case proto::AgentState::Processing: return "Processing";
    case proto::AgentState::AwaitingInput: return "AwaitingInput";
    case proto::AgentState::Completed: return "Completed";
  }
  return "";
}

void append_pane(std::string& out, const proto::PaneInfo& p) {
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
    proto::write_pane_sidebar(w, *p.sidebar);
    field(json);
  } else {
    field("null");
  }
  field(std::to_string(p.cols));
  field(std::to_string(p.rows));
  field(p.shareable ? "1" : "0");
  field(p.agent ? p.agent->name + "/" + std::string(agent_state_name(p.agent->state)) : std::string());
  field(p.unread.value_or(""));
  std::string activity;
  if (p.activity) {
    JsonWriter w(activity);
    proto::write_pane_activity(w, *p.activity);
  }
  field(activity, true);
}

}  // namespace

std::string pane_list_signature(const std::vector<proto::PaneInfo>& panes) {
  std::string out;
  for (std::size_t i = 0; i < panes.size(); ++i) {
    if (i) out += kRecord;
    append_pane(out, panes[i]);
  }
  return out;
}

}  // namespace vorn::yonder_runtime
