// What the daemon tells the runtime about its panes, and its answers: the
// pane list (published and fanned out), pane output (into the pane logs and
// the attached connections' streams), snapshots (completing attaches,
// resyncs and peeks) and host-call results (back to the calling device).
#pragma once

#include "vorn/yonder_runtime/messages/messages.hpp"

namespace vorn::yonder_runtime {

struct RuntimeState;

void handle_daemon_pane_list(RuntimeState& state, msg::DaemonPaneList& m);
void handle_pane_output(RuntimeState& state, msg::PaneOutput& m);
void handle_snapshot_reply(RuntimeState& state, msg::SnapshotReply& m);
void handle_host_call_reply(RuntimeState& state, msg::HostCallReply& m);

}  // namespace vorn::yonder_runtime
