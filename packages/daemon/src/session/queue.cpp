// The input queue: the `queue.` host calls with their checks and error texts,
// and the delivery decision that types the first item once the pane is ready
// for it, by prompt start on the plain path and by hint, quiet time and busy
// markers on the agent path.
#include "vorn/daemon/session/queue.hpp"

#include <algorithm>
#include <utility>

#include "vorn/base/format.hpp"
#include "vorn/quillon/unicode.hpp"

namespace vorn::daemon {
namespace {

// One shared empty object stands in for params that are not an object, so each handler can look up
// keys without a null check; it is built once, on first use.
const JsonValue& empty_object() {
  static const JsonValue empty = JsonValue::object();
  return empty;
}

// Returns null both when the key is missing and when its value is not a string, so callers treat a
// wrong type the same as an absent key. The pointer refers into params.
const std::string* string_param(const JsonValue& params, std::string_view key) {
  const JsonValue* v = params.get(key);
  return v ? v->as_string() : nullptr;
}

// Only an unsigned 64-bit number counts; a negative, fractional or string index reads as absent,
// which callers report as "is required".
std::optional<uint64_t> index_param(const JsonValue& params, std::string_view key) {
  const JsonValue* v = params.get(key);
  if (!v || !v->is_u64()) return std::nullopt;
  return v->as_u64();
}

Error queue_error(std::string_view text) { return make_error(std::string(text)); }

// The counter is bumped before use and never lowered, so ids are not reused after a removal; for
// session "abcdef123" the first item is "abcdef-1".
std::string new_item_id(QueueContext& ctx) {
  ++ctx.queue.next_item_number;
  return vorn::format("{}-{}", ctx.session_id.substr(0, 6), ctx.queue.next_item_number);
}

std::vector<QueueItem>::iterator find_item(InputQueue& queue, const std::string& id) {
  return std::find_if(queue.items.begin(), queue.items.end(), [&](const QueueItem& i) { return i.id == id; });
}

// A string "text" wins over "lines"; non-string entries in "lines" are skipped. Every check runs
// before any id is taken, so a rejected request leaves the queue and its counter unchanged.
Status queue_add(QueueContext& ctx, const JsonValue& params, MonotonicTime now) {
  std::vector<std::string_view> candidates;
  if (const std::string* text = string_param(params, "text")) {
    candidates.push_back(*text);
  } else if (const JsonValue* lines = params.get("lines"); lines && lines->is_array()) {
    for (const JsonValue& line : *lines->as_array())
      if (const std::string* s = line.as_string()) candidates.push_back(*s);
  } else {
    return queue_error("text or lines is required");
  }
  std::vector<std::string_view> texts;
  for (std::string_view c : candidates) {
    std::string_view t = quillon::trim_white_space(c);
    if (!t.empty()) texts.push_back(t);
  }
  if (texts.empty()) return queue_error("nothing to queue");
  for (std::string_view t : texts)
    if (t.size() > queue_max_text_bytes) return queue_error("too long");
  // Only non-blank lines count toward the limit: three lines of which one is blank need room for
  // two.
  if (ctx.queue.items.size() + texts.size() > queue_max_items) return queue_error("the queue is full");
  // Changes go to a copy that queue_commit swaps in, because the commit compares the old list with
  // the new one to decide whether to arm a delivery.
  std::vector<QueueItem> items = ctx.queue.items;
  for (std::string_view t : texts) items.push_back({new_item_id(ctx), std::string(t)});
  queue_commit(ctx.queue, ctx.prompt, std::move(items), ctx.queue.paused, now);
  return {};
}

// The id must exist and the trimmed text must be non-blank and within the limit; an item keeps its
// id and place, and only its text changes.
Status queue_update(QueueContext& ctx, const JsonValue& params, MonotonicTime now) {
  const std::string* id = string_param(params, "id");
  if (!id) return queue_error("id is required");
  const std::string* raw = string_param(params, "text");
  const std::string_view text = raw ? quillon::trim_white_space(*raw) : std::string_view();
  if (text.empty()) return queue_error("blank text");
  if (text.size() > queue_max_text_bytes) return queue_error("too long");
  if (find_item(ctx.queue, *id) == ctx.queue.items.end()) return queue_error("gone");
  std::vector<QueueItem> items = ctx.queue.items;
  for (QueueItem& item : items)
    if (item.id == *id) {
      item.text = std::string(text);
      break;
    }
  queue_commit(ctx.queue, ctx.prompt, std::move(items), ctx.queue.paused, now);
  return {};
}

// An unknown id is not an error: the unchanged list is committed and the call succeeds.
Status queue_remove(QueueContext& ctx, const JsonValue& params, MonotonicTime now) {
  const std::string* id = string_param(params, "id");
  if (!id) return queue_error("id is required");
  std::vector<QueueItem> items = ctx.queue.items;
  std::erase_if(items, [&](const QueueItem& i) { return i.id == *id; });
  queue_commit(ctx.queue, ctx.prompt, std::move(items), ctx.queue.paused, now);
  return {};
}

// An empty queue succeeds before any parameter is checked. "id" wins over "from", and both "from"
// and "to" are clamped to the last index.
Status queue_move(QueueContext& ctx, const JsonValue& params, MonotonicTime now) {
  if (ctx.queue.items.empty()) return {};
  const size_t last = ctx.queue.items.size() - 1;
  size_t from = 0;
  if (const std::string* id = string_param(params, "id")) {
    auto it = find_item(ctx.queue, *id);
    if (it == ctx.queue.items.end()) return queue_error("gone");
    from = static_cast<size_t>(it - ctx.queue.items.begin());
  } else if (auto f = index_param(params, "from")) {
    from = static_cast<size_t>(std::min<uint64_t>(*f, last));
  } else {
    return queue_error("from is required");
  }
  auto to_param = index_param(params, "to");
  if (!to_param) return queue_error("to is required");
  // With three items, from 0 and to 9 clamp to 2: after the erase two items remain, and the insert
  // at position 2 puts the item last.
  const size_t to = static_cast<size_t>(std::min<uint64_t>(*to_param, last));
  std::vector<QueueItem> items = ctx.queue.items;
  QueueItem moved = std::move(items[from]);
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(from));
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(std::min(to, items.size())), std::move(moved));
  queue_commit(ctx.queue, ctx.prompt, std::move(items), ctx.queue.paused, now);
  return {};
}

// Nothing here checks the paused flag, so an item can be sent while the queue is paused.
Status queue_send_now(QueueContext& ctx, const JsonValue& params, MonotonicTime now) {
  const std::string* id = string_param(params, "id");
  if (!id) return queue_error("id is required");
  auto it = find_item(ctx.queue, *id);
  if (it == ctx.queue.items.end()) return queue_error("gone");
  // Moved to the front and taken as any delivery is, whatever the pane does.
  std::rotate(ctx.queue.items.begin(), it, it + 1);
  queue_deliver(ctx, queue_take_first(ctx.queue, ctx.prompt, now), now);
  return {};
}

void remove_all(std::string& text, std::string_view what) {
  // Repeated until none is left: removing one may join the pieces of another.
  for (size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
}

}  // namespace

// Every successful reply has this shape; "pause_reason" is present only while the queue is paused.
JsonValue queue_to_json(const InputQueue& queue) {
  JsonValue items = JsonValue::array();
  for (const QueueItem& item : queue.items) {
    JsonValue row = JsonValue::object();
    row["id"] = item.id;
    row["text"] = item.text;
    items.push_back(std::move(row));
  }
  JsonValue out = JsonValue::object();
  out["items"] = std::move(items);
  out["paused"] = queue.paused;
  if (queue.paused) out["pause_reason"] = "paused";
  return out;
}

// A delivery is armed only when the queue goes from no work (empty or paused) to work, nothing is
// pending yet, and the last delivery is more than queue_rearm_gap old. Adding to a queue that
// already had unpaused items therefore arms nothing.
void queue_commit(InputQueue& queue, PromptState& prompt, std::vector<QueueItem> items, bool paused,
                  MonotonicTime now) {
  const bool had_work = !queue.items.empty() && !queue.paused;
  queue.items = std::move(items);
  queue.paused = paused;
  const bool rested = !queue.last_delivery || now - *queue.last_delivery > queue_rearm_gap;
  if (!queue.items.empty() && !queue.paused && !had_work && prompt.pending == PendingDelivery::None && rested)
    prompt.pending = PendingDelivery::Armed;
}

// Only the last queue_recent_window bytes are rendered to text. Only ASCII letters are folded to
// lower case, then two busy phrases are searched for.
bool queue_busy_marker(std::string_view recent_output) {
  if (recent_output.size() > queue_recent_window)
    recent_output.remove_prefix(recent_output.size() - queue_recent_window);
  std::string text = scan_render_text(recent_output);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text.find("esc to interrupt") != std::string::npos || text.find("esc to cancel") != std::string::npos;
}

// The plain path delivers when the pane is at a prompt and nothing has been typed since, and it
// leaves pending as it is. On the agent path each blocked check records Busy or Awaiting in
// pending. A later call that finds the pane idle delivers, because pending is then no longer None.
std::optional<QueueDelivery> queue_next_delivery(InputQueue& queue, PromptState& prompt, const QueuePane& pane,
                                                 MonotonicTime now) {
  const bool ready = !queue.paused && !queue.items.empty();
  if (!prompt.agent_hinted) {
    if (ready && prompt.at_prompt && !prompt.typed_since_prompt) return queue_take_first(queue, prompt, now);
    return std::nullopt;
  }
  // Agent path. While a client watches, its hint is trusted.
  const bool trust_hint = pane.attached && prompt.agent_state != AgentHintState::None;
  if (trust_hint && prompt.agent_state != AgentHintState::Idle) {
    // Any state other than Idle, None and Busy is recorded as Awaiting.
    prompt.pending = prompt.agent_state == AgentHintState::Busy ? PendingDelivery::Busy : PendingDelivery::Awaiting;
    return std::nullopt;
  }
  // Without a trusted hint there are three checks, in this order: a pane that was awaiting at
  // detach, output within queue_quiet_time, and a busy phrase in recent output.
  if (!trust_hint) {
    if (pane.awaiting_at_detach) {
      prompt.pending = PendingDelivery::Awaiting;
      return std::nullopt;
    }
    // A clock that reads earlier than the last output counts as recent.
    if (pane.last_output && (now < *pane.last_output || now - *pane.last_output < queue_quiet_time)) {
      prompt.pending = PendingDelivery::Busy;
      return std::nullopt;
    }
    if (queue_busy_marker(pane.recent_output)) {
      prompt.pending = PendingDelivery::Busy;
      return std::nullopt;
    }
  }
  // A pending of None means nothing armed a delivery and no blocked check ran, so ready items keep
  // waiting.
  if (ready && prompt.pending != PendingDelivery::None) return queue_take_first(queue, prompt, now);
  return std::nullopt;
}

// The queue must not be empty; each caller checks this first. Clearing pending, or at_prompt on
// the plain path, keeps the same moment of readiness from sending a second item. last_delivery
// feeds the rearm gap in queue_commit.
QueueDelivery queue_take_first(InputQueue& queue, PromptState& prompt, MonotonicTime now) {
  QueueDelivery d;
  d.item = std::move(queue.items.front());
  queue.items.erase(queue.items.begin());
  if (prompt.agent_hinted) {
    prompt.pending = PendingDelivery::None;
  } else {
    prompt.at_prompt = false;
  }
  queue.last_delivery = now;
  d.agent = prompt.agent_hinted;
  return d;
}

// The plain path sends text and CR together. The agent path schedules the CR for queue_cr_delay
// later, and queue_release_delayed sends it.
void queue_deliver(QueueContext& ctx, const QueueDelivery& delivery, MonotonicTime now) {
  // An earlier CR still waiting goes first, so it is never overtaken.
  if (ctx.delayed_input) {
    ctx.pending_input += ctx.delayed_input->bytes;
    ctx.delayed_input.reset();
  }
  std::string text = delivery.item.text;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  std::string bytes;
  if (ctx.bracketed_paste) {
    // The text must not be able to end the paste early.
    remove_all(text, "\x1b[201~");
    bytes = "\x1b[200~" + text + "\x1b[201~";
  } else {
    bytes = std::move(text);
  }
  ctx.pending_input += bytes;
  if (delivery.agent) {
    ctx.delayed_input = DelayedInput{"\r", now + queue_cr_delay};
  } else {
    ctx.pending_input += '\r';
  }
}

// Returns whether an item was written to pending_input on this check.
bool queue_check(QueueContext& ctx, MonotonicTime now) {
  auto d = queue_next_delivery(ctx.queue, ctx.prompt, ctx.pane, now);
  if (!d) return false;
  queue_deliver(ctx, *d, now);
  return true;
}

// The bytes are released once now reaches due; before that they stay held.
void queue_release_delayed(std::string& pending_input, std::optional<DelayedInput>& delayed, MonotonicTime now) {
  if (!delayed || now < delayed->due) return;
  pending_input += delayed->bytes;
  delayed.reset();
}

// Params that are not an object are read as empty. A failing method returns its error before the
// delivery check. Every successful method, "queue.get" included, runs a delivery check and then
// returns the resulting queue.
Result<JsonValue> queue_handle_request(QueueContext& ctx, std::string_view method, const JsonValue& params_in,
                                       MonotonicTime now) {
  const JsonValue& params = params_in.is_object() ? params_in : empty_object();
  Status st;
  if (method == "queue.get") {
  } else if (method == "queue.add") {
    st = queue_add(ctx, params, now);
  } else if (method == "queue.update") {
    st = queue_update(ctx, params, now);
  } else if (method == "queue.remove") {
    st = queue_remove(ctx, params, now);
  } else if (method == "queue.move") {
    st = queue_move(ctx, params, now);
  } else if (method == "queue.pause") {
    // Pausing only sets the flag, without a commit, so nothing is armed; any pending value that is
    // already set stays.
    ctx.queue.paused = true;
  } else if (method == "queue.resume") {
    // Resuming goes through a commit so that the change from paused to unpaused can arm a
    // delivery.
    queue_commit(ctx.queue, ctx.prompt, ctx.queue.items, false, now);
  } else if (method == "queue.send_now") {
    st = queue_send_now(ctx, params, now);
  } else {
    return make_error(vorn::format("unsupported method {}", method));
  }
  if (!st) return std::move(st).error();
  queue_check(ctx, now);
  return queue_to_json(ctx.queue);
}

// Nothing in this file clears agent_hinted, so once hinted a session stays on the agent path.
void queue_on_agent_hint(PromptState& prompt, AgentHintState state) {
  prompt.agent_hinted = true;
  prompt.agent_state = state;
}

// Reports whether the agent was awaiting when the client left. The state is reset to None, so the
// hint is no longer trusted.
bool queue_on_detach(PromptState& prompt) {
  const bool awaiting = prompt.agent_state == AgentHintState::Awaiting;
  prompt.agent_state = AgentHintState::None;
  return awaiting;
}

// Waiting items or an agent hint keep periodic checks going; the agent path's quiet-time test can
// only pass as time goes on.
bool queue_needs_tick(const InputQueue& queue, const PromptState& prompt) {
  return !queue.items.empty() || prompt.agent_hinted;
}

}  // namespace vorn::daemon
