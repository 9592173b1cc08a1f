/*
 * Decides each pane's displayed size from the host's own size, the viewports of devices watching
 * it, and an optional host or device claim. Every change runs resolve_and_announce, which stores
 * the result and queues it when it differs; callers drain the queue with size_take_announcements.
 * Viewers that go away are marked leaving with an expiry, and size_expire drops them once it
 * passes. size_next_expiry tells the caller when that is due. The table clock moves only forward,
 * raised by advance from each call's now_ms.
 */
#include "vorn/yonder_runtime/publish/pane_size.hpp"

#include <algorithm>

namespace vorn::yonder_runtime {
namespace {

// A viewer counts unless it is leaving and its expiry is at or before the table clock.
bool counts(const SizeViewer& v, std::uint64_t clock) { return !v.leaving || v.expiry > clock; }

// The choice runs in order. A host claim gives Extended at the host's own size. A device claim
// gives Extended at that viewer's size, raised to the minimums, but only while the viewer still
// counts; otherwise it falls through. Otherwise the size is Fit, taking the smallest counting
// viewer in each dimension, capped at the host's size. Example: own 120x40, viewers 100x50 and
// 130x30, give Fit 100x30, by the first viewer because columns shrank. With no counting viewer, or
// none smaller, the result is Host at the host's own size.
std::optional<ResolvedSize> resolve(const PaneSizeTable& t, std::string_view pane_id, const PaneSizeEntry& e) {
  if (!e.known) return std::nullopt;
  ResolvedSize r{std::string(pane_id), std::nullopt, e.own_cols, e.own_rows, SizeMode::Host};
  if (e.claim_host) {
    r.mode = SizeMode::Extended;
    if (!t.host_name.empty()) r.size_by = t.host_name;
    return r;
  }
  if (e.claim_device) {
    auto it = e.viewers.find(*e.claim_device);
    if (it != e.viewers.end() && counts(it->second, t.clock)) {
      r.mode = SizeMode::Extended;
      r.cols = std::max(it->second.cols, kSizeMinCols);
      r.rows = std::max(it->second.rows, kSizeMinRows);
      r.size_by = it->second.name;
      return r;
    }
  }
  const SizeViewer* col_limiter = nullptr;
  const SizeViewer* row_limiter = nullptr;
  std::uint16_t min_cols = 0, min_rows = 0;
  for (const auto& [id, v] : e.viewers) {
    if (!counts(v, t.clock)) continue;
    const std::uint16_t c = std::max(v.cols, kSizeMinCols);
    const std::uint16_t rr = std::max(v.rows, kSizeMinRows);
    if (!col_limiter || c < min_cols) col_limiter = &v, min_cols = c;
    if (!row_limiter || rr < min_rows) row_limiter = &v, min_rows = rr;
  }
  if (!col_limiter) return r;
  const std::uint16_t cols = std::min(e.own_cols, min_cols);
  const std::uint16_t rows = std::min(e.own_rows, min_rows);
  if (cols == e.own_cols && rows == e.own_rows) return r;
  r.mode = SizeMode::Fit;
  r.cols = cols;
  r.rows = rows;
  // size_by names the column limiter when columns shrank, and the row limiter only when just the
  // rows did.
  r.size_by = cols < e.own_cols ? col_limiter->name : row_limiter->name;
  return r;
}

// An unchanged result queues nothing. The first result, if it is Host, is stored but not
// announced. The queue holds at most one entry per pane, and each new entry replaces the older
// one.
void resolve_and_announce(PaneSizeTable& t, const std::string& pane_id, PaneSizeEntry& e) {
  auto r = resolve(t, pane_id, e);
  if (!r || (e.resolved && *e.resolved == *r)) return;
  const bool first = !e.resolved;
  e.resolved = r;
  if (first && r->mode == SizeMode::Host) return;
  std::erase_if(t.announcements, [&](const ResolvedSize& a) { return a.pane_id == pane_id; });
  t.announcements.push_back(*r);
}

// Creates an empty entry on first mention. It stays unknown, and resolves to nothing, until
// size_set_pane_size runs.
PaneSizeEntry& entry(PaneSizeTable& t, std::string_view pane_id) {
  auto it = t.panes.find(pane_id);
  if (it == t.panes.end()) it = t.panes.emplace(std::string(pane_id), PaneSizeEntry{}).first;
  return it->second;
}

void advance(PaneSizeTable& t, std::uint64_t now_ms) { t.clock = std::max(t.clock, now_ms); }

}  // namespace

// Host, and any value not listed, maps to "host".
std::string_view size_mode_word(SizeMode mode) {
  switch (mode) {
    case SizeMode::Fit: return "fit";
    case SizeMode::Extended: return "extended";
    case SizeMode::Host: break;
  }
  return "host";
}

// A zero size is raised to 1, so the Fit comparisons never work against a zero host size.
void size_set_pane_size(PaneSizeTable& t, std::string_view pane_id, std::uint16_t cols, std::uint16_t rows) {
  auto& e = entry(t, pane_id);
  e.known = true;
  e.own_cols = std::max<std::uint16_t>(cols, 1);
  e.own_rows = std::max<std::uint16_t>(rows, 1);
  resolve_and_announce(t, std::string(pane_id), e);
}

// A hidden update on an existing viewer keeps its last cols and rows. It starts the leave window
// only once, so repeated hidden updates do not push the expiry back. A visible update cancels the
// leave.
void size_viewport_update(PaneSizeTable& t, std::string_view pane_id, std::string_view device_id, std::string_view name,
                          bool visible, std::uint16_t cols, std::uint16_t rows, std::uint64_t now_ms) {
  advance(t, now_ms);
  auto& e = entry(t, pane_id);
  auto it = e.viewers.find(device_id);
  if (it == e.viewers.end()) {
    SizeViewer v{!visible, now_ms, std::string(name), cols, rows};
    e.viewers.emplace(std::string(device_id), std::move(v));
  } else {
    auto& v = it->second;
    v.name = std::string(name);
    if (visible) {
      v.leaving = false;
      v.cols = cols;
      v.rows = rows;
    } else if (!v.leaving) {
      v.leaving = true;
      v.expiry = now_ms + kSizeLeaveMs;
    }
  }
  resolve_and_announce(t, std::string(pane_id), e);
}

// Returns false for an unknown pane, or for a device that is not a viewer or whose leave window
// has passed. extend=false clears both claims. A host claim and a device claim replace each other.
bool size_claim(PaneSizeTable& t, std::string_view pane_id, const SizeClaimant& claimant, bool extend,
                std::uint64_t now_ms) {
  advance(t, now_ms);
  auto it = t.panes.find(pane_id);
  if (it == t.panes.end()) return false;
  auto& e = it->second;
  if (!extend) {
    e.claim_host = false;
    e.claim_device.reset();
  } else if (std::holds_alternative<HostClaim>(claimant)) {
    e.claim_host = true;
    e.claim_device.reset();
  } else {
    const auto& d = std::get<DeviceClaim>(claimant);
    auto v = e.viewers.find(d.device_id);
    if (v == e.viewers.end() || (v->second.leaving && v->second.expiry <= now_ms)) return false;
    v->second.name = d.name;
    e.claim_host = false;
    e.claim_device = d.device_id;
  }
  resolve_and_announce(t, it->first, e);
  return true;
}

// A null pane_id covers every pane. A leaving viewer whose expiry lies further out than a fresh
// window is pulled in to now_ms + kSizeLeaveMs, and earlier expiries stay as they are. Nothing is
// re-resolved here; the change takes effect through size_expire.
void size_device_left(PaneSizeTable& t, const std::optional<std::string_view>& pane_id, std::string_view device_id,
                      std::uint64_t now_ms) {
  advance(t, now_ms);
  for (auto& [id, e] : t.panes) {
    if (pane_id && id != *pane_id) continue;
    auto v = e.viewers.find(device_id);
    if (v == e.viewers.end()) continue;
    if (!v->second.leaving || v->second.expiry > now_ms + kSizeLeaveMs) {
      v->second.leaving = true;
      v->second.expiry = now_ms + kSizeLeaveMs;
    }
  }
}

// Falls back to resolving on the spot without storing the result, since the table is const here.
std::optional<ResolvedSize> size_get_resolved(const PaneSizeTable& t, std::string_view pane_id) {
  auto it = t.panes.find(pane_id);
  if (it == t.panes.end()) return std::nullopt;
  if (it->second.resolved) return it->second.resolved;
  return resolve(t, pane_id, it->second);
}

bool size_pane_known(const PaneSizeTable& t, std::string_view pane_id) {
  auto it = t.panes.find(pane_id);
  return it != t.panes.end() && it->second.known;
}

void size_remove_pane(PaneSizeTable& t, std::string_view pane_id) {
  if (auto it = t.panes.find(pane_id); it != t.panes.end()) t.panes.erase(it);
  std::erase_if(t.announcements, [&](const ResolvedSize& a) { return a.pane_id == pane_id; });
}

// Includes expiries already passed, so a caller that is late still gets a value at or before now.
std::optional<std::uint64_t> size_next_expiry(const PaneSizeTable& t) {
  std::optional<std::uint64_t> next;
  for (const auto& [id, e] : t.panes)
    for (const auto& [dev, v] : e.viewers)
      if (v.leaving && (!next || v.expiry < *next)) next = v.expiry;
  return next;
}

// Does nothing until the earliest expiry is reached. After that it removes every expired viewer,
// clears a device claim whose viewer is gone, and re-resolves every pane.
void size_expire(PaneSizeTable& t, std::uint64_t now_ms) {
  const auto next = size_next_expiry(t);
  if (!next || *next > now_ms) return;
  advance(t, now_ms);
  for (auto& [id, e] : t.panes) {
    std::erase_if(e.viewers, [&](const auto& kv) { return kv.second.leaving && kv.second.expiry <= now_ms; });
    if (e.claim_device && !e.viewers.contains(*e.claim_device)) e.claim_device.reset();
    resolve_and_announce(t, id, e);
  }
}

// Hands over the queued announcements and leaves the queue empty.
std::deque<ResolvedSize> size_take_announcements(PaneSizeTable& t) { return std::exchange(t.announcements, {}); }

// No size gives JSON null. "by" is omitted when size_by is unset.
JsonValue pane_size_json(const std::optional<ResolvedSize>& size) {
  if (!size) return nullptr;
  JsonValue v = JsonValue::object();
  v["pane_id"] = size->pane_id;
  v["cols"] = static_cast<unsigned>(size->cols);
  v["rows"] = static_cast<unsigned>(size->rows);
  v["mode"] = size_mode_word(size->mode);
  if (size->size_by) v["by"] = *size->size_by;
  return v;
}

}  // namespace vorn::yonder_runtime
