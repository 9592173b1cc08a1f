// Pane size arbitration: one pane, many screens, one size. The table decides
// per pane between the host's own size ("host"), the smallest screen that
// shows it ("fit") and a screen that claimed it ("extended"), and queues an
// announcement whenever that decision changes. Times are milliseconds since
// the runtime started.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorn/base/json.hpp"

namespace vorn::yonder_runtime {

inline constexpr std::uint16_t kSizeMinCols = 20;
inline constexpr std::uint16_t kSizeMinRows = 5;
// A device that stops showing a pane keeps counting this long.
inline constexpr std::uint64_t kSizeLeaveMs = 15'000;

enum class SizeMode : std::uint8_t { Host = 0, Fit = 1, Extended = 2 };
std::string_view size_mode_word(SizeMode mode);

struct ResolvedSize {
  std::string pane_id;
  std::optional<std::string> size_by;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  SizeMode mode = SizeMode::Host;
  bool operator==(const ResolvedSize&) const = default;
};

struct SizeViewer {
  bool leaving = false;
  std::uint64_t expiry = 0;  // while leaving
  std::string name;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

struct HostClaim {};
struct DeviceClaim {
  std::string device_id;
  std::string name;
};
using SizeClaimant = std::variant<HostClaim, DeviceClaim>;

struct PaneSizeEntry {
  std::optional<ResolvedSize> resolved;
  std::optional<std::string> claim_device;  // set with claim_host clear: a device holds the claim
  bool claim_host = false;
  std::map<std::string, SizeViewer, std::less<>> viewers;
  bool known = false;
  std::uint16_t own_cols = 1;
  std::uint16_t own_rows = 1;
};

struct PaneSizeTable {
  std::string host_name;
  std::deque<ResolvedSize> announcements;
  std::uint64_t clock = 0;
  std::map<std::string, PaneSizeEntry, std::less<>> panes;
};

void size_set_pane_size(PaneSizeTable& t, std::string_view pane_id, std::uint16_t cols, std::uint16_t rows);
void size_viewport_update(PaneSizeTable& t, std::string_view pane_id, std::string_view device_id, std::string_view name,
                          bool visible, std::uint16_t cols, std::uint16_t rows, std::uint64_t now_ms);
// Whether the claim was taken.
bool size_claim(PaneSizeTable& t, std::string_view pane_id, const SizeClaimant& claimant, bool extend,
                std::uint64_t now_ms);
// The device stops showing one pane, or every pane when none is given.
void size_device_left(PaneSizeTable& t, const std::optional<std::string_view>& pane_id, std::string_view device_id,
                      std::uint64_t now_ms);
std::optional<ResolvedSize> size_get_resolved(const PaneSizeTable& t, std::string_view pane_id);
bool size_pane_known(const PaneSizeTable& t, std::string_view pane_id);
// The pane left the daemon's list: its entry and its queued announcement go.
void size_remove_pane(PaneSizeTable& t, std::string_view pane_id);

// The earliest expiry of a leaving viewer, if any.
std::optional<std::uint64_t> size_next_expiry(const PaneSizeTable& t);
// The tick's part: when the earliest expiry is at or before `now_ms`, drops
// the viewers that have expired by then and resolves every pane again.
void size_expire(PaneSizeTable& t, std::uint64_t now_ms);

// Takes the queued announcements, oldest first.
std::deque<ResolvedSize> size_take_announcements(PaneSizeTable& t);

// null, or {"pane_id","cols","rows","mode"} and "by" when someone is named.
JsonValue pane_size_json(const std::optional<ResolvedSize>& size);

}  // namespace vorn::yonder_runtime
