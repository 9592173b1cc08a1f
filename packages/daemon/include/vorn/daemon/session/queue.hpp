// The input queue of a pane: texts a user queues to be typed later, one at a
// time, when the shell is back at its prompt or the agent in the pane has
// finished its turn. Requests arrive as `queue.` host calls; all of it runs on
// the poll loop's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/clock.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/result.hpp"
#include "vorn/daemon/session/scan.hpp"

namespace vorn::daemon {

inline constexpr size_t queue_max_items = 200;
inline constexpr size_t queue_max_text_bytes = 16384;
// The busy check looks at this much of the newest output.
inline constexpr size_t queue_recent_window = 4096;
// Output this recent means the agent is still working.
inline constexpr std::chrono::seconds queue_quiet_time{2};
// A commit re-arms the agent path only this long after the last delivery.
inline constexpr std::chrono::seconds queue_rearm_gap{3};
// The agent path types the CR this much after the text.
inline constexpr std::chrono::milliseconds queue_cr_delay{50};

struct QueueItem {
  std::string id;
  std::string text;  // trimmed, 1 to queue_max_text_bytes bytes
  bool operator==(const QueueItem&) const = default;
};

// The queue's own state. The prompt-facing flags (at_prompt, typed since the
// prompt, agent hint, pending) live in the pane's PromptState, which the
// output scanner resets at every prompt start.
struct InputQueue {
  std::vector<QueueItem> items;
  bool paused = false;
  std::optional<MonotonicTime> last_delivery;
  uint64_t next_item_number = 0;  // only grows: ids are never reused
};

// What the delivery check reads of the pane besides the queue.
struct QueuePane {
  bool attached = false;            // a client watches the pane
  bool awaiting_at_detach = false;  // the agent awaited input when the last client left
  std::optional<MonotonicTime> last_output;
  std::string_view recent_output;   // newest output; its last 4096 bytes count
};

// Bytes to append to the PTY input once `due` has come.
struct DelayedInput {
  std::string bytes;
  MonotonicTime due{};
};

// One item taken off the queue, and whether the agent path took it.
struct QueueDelivery {
  QueueItem item;
  bool agent = false;
};

// Everything a request or a delivery touches in one session.
struct QueueContext {
  std::string_view session_id;  // 16 hex digits; item ids start with its first 6
  InputQueue& queue;
  PromptState& prompt;
  QueuePane pane;
  std::string& pending_input;
  std::optional<DelayedInput>& delayed_input;
  bool bracketed_paste = false;
};

// The reply object: {"items": [{"id", "text"}...], "pause_reason"?: "paused", "paused"}.
JsonValue queue_to_json(const InputQueue& queue);

// Stores a new item list and paused flag; arms the agent path when the queue
// has just received work or been resumed (see queue.cpp).
void queue_commit(InputQueue& queue, PromptState& prompt, std::vector<QueueItem> items, bool paused, MonotonicTime now);

// Whether the rendered newest output shows an agent's busy marker.
bool queue_busy_marker(std::string_view recent_output);

// Decides whether an item is to be typed now; may update prompt.pending,
// prompt.at_prompt and last_delivery.
std::optional<QueueDelivery> queue_next_delivery(InputQueue& queue, PromptState& prompt, const QueuePane& pane,
                                                 MonotonicTime now);

// Takes the first item (the queue must not be empty).
QueueDelivery queue_take_first(InputQueue& queue, PromptState& prompt, MonotonicTime now);

// Types a delivery into pending_input (agent path: the CR follows 50 ms later
// through delayed_input).
void queue_deliver(QueueContext& ctx, const QueueDelivery& delivery, MonotonicTime now);

// The delivery check: queue_next_delivery and, when it yields, queue_deliver.
// True when something was typed.
bool queue_check(QueueContext& ctx, MonotonicTime now);

// Moves delayed input whose time has come to pending_input.
void queue_release_delayed(std::string& pending_input, std::optional<DelayedInput>& delayed, MonotonicTime now);

// One `queue.` host call. Errors are the queue's short texts ("gone",
// "too long", ...); a failed call changes nothing. A successful one runs the
// delivery check before its reply is built.
Result<JsonValue> queue_handle_request(QueueContext& ctx, std::string_view method, const JsonValue& params,
                                       MonotonicTime now);

// ---- Events from the rest of the poll loop ----------------------------------

// An AGENT_HINT for the pane.
void queue_on_agent_hint(PromptState& prompt, AgentHintState state);
// The last client detached: the hinted state no longer counts, except that an
// agent left awaiting input stays so until new output arrives.
bool queue_on_detach(PromptState& prompt);

// Whether the poll loop must wake at least every 250 ms for this queue.
bool queue_needs_tick(const InputQueue& queue, const PromptState& prompt);

}  // namespace vorn::daemon
