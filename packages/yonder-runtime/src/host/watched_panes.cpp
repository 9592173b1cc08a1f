// Watched panes, their keep deadlines and the viewer lists.
#include "vorn/yonder_runtime/host/watched_panes.hpp"

#include <algorithm>

#include "vorn/yonder_runtime/shared/state.hpp"

namespace vorn::yonder_runtime {

namespace {

bool is_published(const RuntimeState& state, std::string_view pane_id) {
  return std::any_of(state.published_panes.begin(), state.published_panes.end(),
                     [&](const session_proto::PaneInfo& p) { return p.pane_id == pane_id; });
}

// A pane is in use when any connection has it attached or a snapshot waiter is waiting to attach
// it; waiters with another purpose don't hold a pane.
std::set<std::string, std::less<>> panes_in_use(const RuntimeState& state) {
  std::set<std::string, std::less<>> used;
  for (const auto& [id, conn] : state.host.connections) used.insert(conn.attached.begin(), conn.attached.end());
  for (const auto& [n, w] : state.host_panes.snapshot_waiters)
    if (w.purpose == SnapshotPurpose::Attach) used.insert(w.pane_id);
  return used;
}

}  // namespace

// Watching creates the pane's log once, with a random base, and queues PaneWatch only when the
// pane is newly added, so a repeat call is silent. Unwatching a pane that isn't watched does
// nothing. Otherwise it drops the log, the keep deadline and the input sequences, then queues the
// false event.
void runtime_set_pane_watched(RuntimeState& state, std::string_view pane_id, bool watched) {
  auto& hp = state.host_panes;
  if (watched) {
    if (!hp.logs.contains(pane_id)) hp.logs.emplace(std::string(pane_id), PaneLog::create(state.deps.random));
    if (hp.watched.emplace(pane_id).second) queue_event(state, ev::PaneWatch{std::string(pane_id), true});
    return;
  }
  auto it = hp.watched.find(pane_id);
  if (it == hp.watched.end()) return;
  hp.watched.erase(it);
  if (auto log = hp.logs.find(pane_id); log != hp.logs.end()) hp.logs.erase(log);
  if (auto kd = hp.keep_deadlines.find(pane_id); kd != hp.keep_deadlines.end()) hp.keep_deadlines.erase(kd);
  // input_seqs keys are pairs whose second member is the pane id.
  std::erase_if(hp.input_seqs, [&](const auto& e) { return e.first.second == pane_id; });
  queue_event(state, ev::PaneWatch{std::string(pane_id), false});
}

// An unused watched pane that is still published gets a deadline of now + kPaneKeepPeriod. An
// unused pane that isn't published gets none and is unwatched at once. Deadlines that have passed,
// or whose pane is in use again, are dropped. Panes with live deadlines then count as used.
void runtime_reconcile_watched_panes(RuntimeState& state) {
  auto& hp = state.host_panes;
  const MonotonicTime now = state.now_mono;
  auto used = panes_in_use(state);
  for (const auto& pane : hp.watched) {
    if (used.contains(pane) || hp.keep_deadlines.contains(pane)) continue;
    if (is_published(state, pane)) hp.keep_deadlines.emplace(pane, now + kPaneKeepPeriod);
  }
  std::erase_if(hp.keep_deadlines, [&](const auto& e) { return e.second <= now || used.contains(e.first); });
  for (const auto& [pane, deadline] : hp.keep_deadlines) used.insert(pane);
  // Collected first because runtime_set_pane_watched erases from hp.watched, which would break the
  // loop over it.
  std::vector<std::string> unused;
  for (const auto& pane : hp.watched)
    if (!used.contains(pane)) unused.push_back(pane);
  for (const auto& pane : unused) runtime_set_pane_watched(state, pane, false);
}

// One expired deadline is enough to run the full reconcile. Returning at once avoids going on
// through keep_deadlines while the reconcile erases from it.
void host_tick_keep_deadlines(RuntimeState& state) {
  for (const auto& [pane, deadline] : state.host_panes.keep_deadlines) {
    if (deadline <= state.now_mono) {
      runtime_reconcile_watched_panes(state);
      return;
    }
  }
}

// Builds a map from pane to sorted peer names and compares it with the last report, pane by pane.
// A pane that lost every viewer is reported with an empty list. Sorting keeps connection order
// from causing spurious events.
void runtime_publish_pane_viewers(RuntimeState& state) {
  std::map<std::string, std::vector<std::string>, std::less<>> now;
  for (const auto& [id, conn] : state.host.connections)
    for (const auto& pane : conn.attached) now[pane].push_back(conn.peer_name);
  for (auto& [pane, names] : now) std::sort(names.begin(), names.end());

  auto& last = state.host_panes.viewers_reported;
  std::set<std::string, std::less<>> panes;
  for (const auto& [pane, names] : now) panes.insert(pane);
  for (const auto& [pane, names] : last) panes.insert(pane);
  // Compared against for a pane missing from either map.
  static const std::vector<std::string> kNone;
  for (const auto& pane : panes) {
    auto cur = now.find(pane);
    auto old = last.find(pane);
    const auto& cur_names = cur == now.end() ? kNone : cur->second;
    const auto& old_names = old == last.end() ? kNone : old->second;
    if (cur_names != old_names) queue_event(state, ev::PaneViewers{pane, cur_names, cur_names.size()});
  }
  // The current map becomes the baseline for the next call.
  last = std::move(now);
}

}  // namespace vorn::yonder_runtime
