// Attach approvals: a device that may not attach a pane at once waits on an
// approval until the owner decides, the wait is cancelled, or 60 seconds
// pass. Granted panes are remembered per device, across a short absence.
// Conn is the connection key of the host side; the host around the book
// (attaching, DETACH, the connection table, logs, events) is an ApprovalHost.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/clock.hpp"
#include "vorn/base/format.hpp"
#include "vorn/yonder_runtime/messages/messages.hpp"
#include "vorn/yonder_transport/relay/socket.hpp"

namespace vorn::yonder_runtime {

inline constexpr std::chrono::seconds kApprovalTimeout{60};
inline constexpr std::chrono::seconds kApprovalGrace{60};

template <class Conn>
struct PendingApproval {
  std::uint64_t id = 0;
  std::string device_id;
  std::string pane_id;
  std::vector<Conn> waiting;  // arrival order, no duplicates
  MonotonicTime deadline;
};

template <class Conn>
struct ApprovalBook {
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, PendingApproval<Conn>> pending;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> approved;  // device -> panes
  std::map<std::string, MonotonicTime, std::less<>> grace;                         // device -> deadline
};

template <class Conn>
class ApprovalHost {
 public:
  virtual ~ApprovalHost() = default;
  virtual std::string conn_text(const Conn& conn) = 0;
  // In the table (closed or not).
  virtual bool conn_exists(const Conn& conn) = 0;
  // A connection of the device that is not marked closed.
  virtual bool device_has_open_conn(std::string_view device_id) = 0;
  virtual void attach_pane(const Conn& conn, std::string_view pane_id) = 0;
  virtual void send_detach(const Conn& conn, std::string_view pane_id, std::string_view reason) = 0;
  virtual void log(LogLevel level, std::string text) = 0;
  // The approval-outcome event, then the status change.
  virtual void approval_outcome(std::uint64_t id, std::string_view outcome) = 0;
};

template <class Conn>
bool approval_is_granted(const ApprovalBook<Conn>& book, std::string_view device_id, std::string_view pane_id) {
  auto it = book.approved.find(device_id);
  return it != book.approved.end() && it->second.contains(pane_id);
}

template <class Conn>
void approval_grant_pane(ApprovalBook<Conn>& book, std::string_view device_id, std::string_view pane_id) {
  auto it = book.approved.find(device_id);
  if (it == book.approved.end())
    it = book.approved.emplace(std::string(device_id), std::set<std::string, std::less<>>{}).first;
  it->second.emplace(pane_id);
}

// Stopping remote viewing of one pane, or of everything.
template <class Conn>
void approval_forget_pane(ApprovalBook<Conn>& book, std::string_view pane_id) {
  for (auto it = book.approved.begin(); it != book.approved.end();) {
    if (auto p = it->second.find(pane_id); p != it->second.end()) it->second.erase(p);
    it = it->second.empty() ? book.approved.erase(it) : std::next(it);
  }
}

struct ApprovalAsked {
  std::uint64_t id = 0;
  bool created = false;  // false: joined an open approval
};

// An ATTACH that must ask: joins the open approval of the same device and
// pane, or opens one. The caller raises the approval-needed event for a new one.
template <class Conn>
ApprovalAsked approval_ask(ApprovalBook<Conn>& book, ApprovalHost<Conn>& host, const Conn& conn,
                           std::string_view device_id, std::string_view peer_name, std::string_view pane_id,
                           MonotonicTime now) {
  for (auto& [id, a] : book.pending) {
    if (a.device_id != device_id || a.pane_id != pane_id) continue;
    if (std::find(a.waiting.begin(), a.waiting.end(), conn) == a.waiting.end()) a.waiting.push_back(conn);
    host.log(LogLevel::Info, format("{}: ATTACH {} waits on open approval {}", host.conn_text(conn), pane_id, id));
    return {id, false};
  }
  const std::uint64_t id = book.next_id++;
  book.pending.emplace(
      id, PendingApproval<Conn>{id, std::string(device_id), std::string(pane_id), {conn}, now + kApprovalTimeout});
  host.log(LogLevel::Info,
           format("{}: {} wants pane {} — asking (approval {})", host.conn_text(conn), peer_name, pane_id, id));
  return {id, true};
}

// Exactly "allowed" grants; anything else refuses, with DETACH `reason` to
// the waiting connections still there when one is given.
template <class Conn>
bool approval_resolve(ApprovalBook<Conn>& book, ApprovalHost<Conn>& host, std::uint64_t id, std::string_view outcome,
                      std::optional<std::string_view> detach_reason) {
  auto it = book.pending.find(id);
  if (it == book.pending.end()) return false;
  PendingApproval<Conn> a = std::move(it->second);
  book.pending.erase(it);
  if (outcome == "allowed") {
    approval_grant_pane(book, a.device_id, a.pane_id);
    for (const Conn& c : a.waiting) host.attach_pane(c, a.pane_id);
  } else if (detach_reason) {
    for (const Conn& c : a.waiting)
      if (host.conn_exists(c)) host.send_detach(c, a.pane_id, *detach_reason);
  }
  host.log(LogLevel::Info,
           format("approval {} for {} pane {} {}", id, yonder_transport::short_id(a.device_id), a.pane_id, outcome));
  host.approval_outcome(id, outcome);
  return true;
}

// The owner's decision.
template <class Conn>
bool approval_decide(ApprovalBook<Conn>& book, ApprovalHost<Conn>& host, std::uint64_t id, bool allow) {
  return allow ? approval_resolve(book, host, id, "allowed", std::nullopt)
               : approval_resolve(book, host, id, "denied", std::string_view("denied"));
}

// A connection stops waiting (on every pane, or on one); approvals that no
// one can answer any more are cancelled. With `cancel_emptied`, an approval
// this connection alone waited on goes even while the device has others.
template <class Conn>
void approval_cancel_conn(ApprovalBook<Conn>& book, ApprovalHost<Conn>& host, const Conn& conn,
                          std::optional<std::string_view> pane_id, bool cancel_emptied) {
  std::vector<std::uint64_t> ids;
  for (auto& [id, a] : book.pending) {
    if (pane_id && a.pane_id != *pane_id) continue;
    const bool had = !a.waiting.empty();
    std::erase(a.waiting, conn);
    if (cancel_emptied && had && a.waiting.empty()) ids.push_back(id);
  }
  for (auto& [id, a] : book.pending)
    if (a.waiting.empty() && !host.device_has_open_conn(a.device_id) &&
        std::find(ids.begin(), ids.end(), id) == ids.end())
      ids.push_back(id);
  for (std::uint64_t id : ids) approval_resolve(book, host, id, "cancelled", std::nullopt);
}

// Every approval of a pane that left the daemon's list.
template <class Conn>
void approval_cancel_pane(ApprovalBook<Conn>& book, ApprovalHost<Conn>& host, std::string_view pane_id) {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, a] : book.pending)
    if (a.pane_id == pane_id) ids.push_back(id);
  for (std::uint64_t id : ids) approval_resolve(book, host, id, "cancelled", std::string_view("gone"));
}

// New takeover mode: always grants every pending approval, off cancels them
// with "disabled", ask keeps them.
template <class Conn>
void approval_apply_takeover(ApprovalBook<Conn>& book, ApprovalHost<Conn>& host, Takeover mode) {
  if (mode == Takeover::Ask) return;
  std::vector<std::uint64_t> ids;
  for (const auto& [id, a] : book.pending) ids.push_back(id);
  for (std::uint64_t id : ids) {
    if (mode == Takeover::Always)
      approval_resolve(book, host, id, "allowed", std::nullopt);
    else
      approval_resolve(book, host, id, "cancelled", std::string_view("disabled"));
  }
}

// The device lost its last open connection: its approved panes survive for
// the grace period.
template <class Conn>
void approval_device_gone(ApprovalBook<Conn>& book, std::string_view device_id, MonotonicTime now) {
  if (book.approved.contains(device_id)) book.grace.insert_or_assign(std::string(device_id), now + kApprovalGrace);
}

template <class Conn>
void approval_device_back(ApprovalBook<Conn>& book, std::string_view device_id) {
  if (auto it = book.grace.find(device_id); it != book.grace.end()) book.grace.erase(it);
}

// The tick: time-outs first, then the grace deadlines.
template <class Conn>
void approval_tick(ApprovalBook<Conn>& book, ApprovalHost<Conn>& host, MonotonicTime now) {
  std::vector<std::uint64_t> due;
  for (const auto& [id, a] : book.pending)
    if (a.deadline <= now) due.push_back(id);
  for (std::uint64_t id : due) approval_resolve(book, host, id, "timeout", std::string_view("timeout"));

  std::vector<std::string> gone;
  for (const auto& [device, deadline] : book.grace)
    if (deadline <= now) gone.push_back(device);
  for (const auto& device : gone) {
    book.grace.erase(device);
    if (!host.device_has_open_conn(device)) book.approved.erase(device);
  }
}

}  // namespace vorn::yonder_runtime
