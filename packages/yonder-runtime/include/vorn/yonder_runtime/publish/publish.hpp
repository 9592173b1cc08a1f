// Pane-list publishing: the host keeps at the relay one sealed snapshot of
// its pane list per iOS device of the account. A step runs every tick; it
// sends again only when the recipients or the panes changed, at most one PUT
// "/panes" at a time and at most every 15 seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/clock.hpp"
#include "vorn/base/json.hpp"
#include "vorn/session_proto/records.hpp"
#include "vorn/yonder/crypto/crypto.hpp"
#include "vorn/yonder_runtime/messages/messages.hpp"
#include "vorn/yonder_runtime/state/db.hpp"

namespace vorn::yonder_runtime {

// The HKDF info of the snapshot key; the receiving devices bind it too.
inline constexpr std::string_view kPaneSnapshotLabel = "vorn yonder pane snap1";
static_assert(kPaneSnapshotLabel.size() == 22);

inline constexpr std::chrono::seconds kPublishInterval{15};
inline constexpr std::chrono::seconds kPublishRetry{60};
inline constexpr std::chrono::seconds kPublishRetryNotFound{1800};

struct PublishState {
  bool in_flight = false;
  std::optional<MonotonicTime> next;
  std::optional<std::string> last_fingerprint;
};

struct PublishRecipient {
  std::string device_id;
  Key32 pair_secret{};
};

// Account rows of iOS devices whose recorded role is "device", reachable,
// with their keys; none unless hosting is on and enabled.
std::vector<PublishRecipient> publish_recipients(const StateStore& store, bool hosting_and_enabled);

std::string pane_fingerprint(const std::vector<PublishRecipient>& recipients,
                             const std::vector<session_proto::PaneInfo>& panes);
// {"v":1,"ts":...,"host_name":...,"panes":[PublishedPane...]} in that order.
std::string pane_snapshot_json(const std::vector<session_proto::PaneInfo>& panes, std::string_view host_name,
                               std::uint64_t ts_ms);
void write_published_pane(JsonWriter& w, const session_proto::PaneInfo& pane);

Result<Key32> pane_snapshot_key(const Key32& pair_secret);
// Standard base64 of nonce, ciphertext and tag.
Result<std::string> seal_pane_snapshot(const Key32& pair_secret, std::string_view snapshot,
                                       const yonder::RandomSource& random = yonder::random_bytes);

// What a started PUT carries.
struct PublishJob {
  std::string fingerprint;
  JsonValue body;  // {"payloads": {device id: sealed text}}
};

struct PublishInputs {
  bool relay_running = false;
  bool hosting = false;
  bool enabled = false;
  std::string host_name;
  MonotonicTime now;
  std::uint64_t wall_ms = 0;
  const std::vector<session_proto::PaneInfo>* panes = nullptr;  // the shared panes
  yonder::RandomSource random = yonder::random_bytes;
  std::function<void(LogLevel, std::string)> log;
};

// One tick's step: the job to start (in flight and the next time are set),
// or none.
std::optional<PublishJob> publish_step(PublishState& state, const StateStore& store, const PublishInputs& in);

// The PUT's outcome. `http_status` is the relay's answer on a failure.
void publish_apply_reply(PublishState& state, std::string fingerprint, bool ok, std::string_view error_code,
                         std::optional<int> http_status, MonotonicTime now,
                         const std::function<void(LogLevel, std::string)>& log);

}  // namespace vorn::yonder_runtime
