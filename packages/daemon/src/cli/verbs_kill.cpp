// `vornd kill <name|id>`: ends one session of a running daemon and waits until
// the daemon confirms it is gone. Never starts a daemon.
#include <algorithm>

#include "vorn/base/format.hpp"
#include "vorn/daemon/cli/front_ends.hpp"
#include "vorn/daemon/client/client.hpp"

namespace vorn::daemon {

namespace {

bool lists_pane(const session_proto::PaneList& list, const std::string& pane_id) {
  return std::any_of(list.panes.begin(), list.panes.end(), [&](const auto& p) { return p.pane_id == pane_id; });
}

}  // namespace

Status cli_kill(const Args& args) {
  if (args.size() != 1) return make_error("usage: vornd kill <name|id>");
  const std::string& target = args[0];
  auto connected = client_connect_running();
  if (!connected) return std::move(connected).error();
  if (!connected->has_value()) return make_error(vorn::format("no session {} (vornd is not running)", target));
  DaemonClient client = std::move(**connected);

  auto pane = std::find_if(client.panes.begin(), client.panes.end(),
                           [&](const auto& p) { return p.pane_id == target || p.tab_title == target; });
  if (pane == client.panes.end()) return make_error(vorn::format("no session {}", target));
  std::string pane_id = pane->pane_id;
  VORN_TRY(client_send_message(client.socket.get(), session_proto::SessionKill{pane_id}));

  for (;;) {
    auto next = client_read_message(client.socket.get(), client.decoder);
    if (!next) return std::move(next).error();
    if (!next->has_value()) return {};  // the daemon closed: nothing more to wait for
    const session_proto::Message& msg = **next;
    if (auto* list = std::get_if<session_proto::PaneList>(&msg); list && !lists_pane(*list, pane_id)) return {};
    if (auto* exit = std::get_if<session_proto::SessionExit>(&msg); exit && exit->pane_id == pane_id) return {};
  }
}

}  // namespace vorn::daemon
