// Session and client rows for the host calls and the ls and who front-ends.
#include "vorn/daemon/daemon/session_rows.hpp"

#include "vorn/daemon/daemon/pane_info.hpp"
#include "vorn/daemon/daemon/sessions.hpp"

namespace vorn::daemon {

namespace {}  // namespace

// One JSON object per session; clients counts local attachments plus the runtime's remote viewers,
// command is null while no program other than the shell holds the foreground, and history, spilled
// rows and history spill are relaxed reads of the VT's counters.
JsonValue session_row(const SessionRecord& session, const DaemonState& state) {
  JsonValue row = JsonValue::object();
  if (auto agent = pane_agent_info(session)) {
    JsonValue a = JsonValue::object();
    a["name"] = agent->name;
    a["state"] = std::string(session_proto::to_word(agent->state));
    if (agent->session_id) a["session_id"] = *agent->session_id;
    row["agent"] = std::move(a);
  } else {
    row["agent"] = nullptr;
  }
  row["clients"] = attached_client_count(state, session.id) +
                   (state.runtime ? state.runtime->remote_viewers(session.id) : 0);
  row["cols"] = static_cast<unsigned>(session.cols);
  row["command"] = session.io.foreground_name ? JsonValue(*session.io.foreground_name) : JsonValue(nullptr);
  row["created"] = session.io.created_at;
  row["cwd"] = session.io.pane.cwd;
  VtShared& vt = *session.io.vt;
  row["history"] = static_cast<uint64_t>(vt.history_lines.load(std::memory_order_relaxed));
  row["id"] = session.id;
  row["name"] = session.name;
  // Total bytes the session has ever written into its output ring.
  row["output"] = session.io.ring.total();
  row["pid"] = static_cast<long long>(session.shell_pid);
  row["rows"] = static_cast<unsigned>(session.rows);
  // Bytes still live in the session's spill plus the VT's spilled history.
  row["spill_bytes"] = spill_live_bytes(session.io.spill) + vt.history_spill_bytes.load(std::memory_order_relaxed);
  row["spilled"] = session.io.spilled;
  row["spilled_rows"] = static_cast<uint64_t>(vt.spilled_rows.load(std::memory_order_relaxed));
  row["title"] = session.io.pane.title;
  row["vt_backlog"] = vt_backlog(vt);
  return row;
}

// Clients without a hello report a default-built HelloInfo's fields; only attachments whose
// session still exists are listed, and via is always socket.
JsonValue client_row(const ClientRecord& client, const DaemonState& state) {
  JsonValue row = JsonValue::object();
  const HelloInfo empty;
  const HelloInfo& hello = client.hello ? *client.hello : empty;
  row["client"] = hello.client;
  row["client_id"] = hello.client_id;
  row["platform"] = hello.platform;
  JsonValue sessions = JsonValue::array();
  for (const auto& a : client.attachments) {
    const SessionRecord* s = session_by_id(state, a.session);
    if (!s) continue;
    JsonValue entry = JsonValue::object();
    entry["id"] = s->id;
    entry["name"] = s->name;
    sessions.push_back(std::move(entry));
  }
  row["sessions"] = std::move(sessions);
  row["since"] = client.connected_at_wall;
  row["via"] = "socket";
  return row;
}

// Sessions with an exit status are waiting for finish_ended_sessions and are left out.
JsonValue session_rows(const DaemonState& state) {
  JsonValue rows = JsonValue::array();
  for (const auto& s : state.sessions)
    if (!s.exit_status) rows.push_back(session_row(s, state));
  return rows;
}

// Only clients that have sent a hello are listed.
JsonValue client_rows(const DaemonState& state) {
  JsonValue rows = JsonValue::array();
  for (const auto& c : state.clients)
    if (c.hello) rows.push_back(client_row(c, state));
  return rows;
}

}  // namespace vorn::daemon
