// The input queue of a session record: builds the queue's context from the
// record (pending PTY input, the deferred CR, prompt and watch state, recent
// output) and runs the queue's steps against it.
#include "vorn/daemon/daemon/session_queue.hpp"

namespace vorn::daemon {

QueueContext session_queue_context(SessionRecord& s) {
  SessionIo& io = s.io;
  QueuePane pane;
  pane.attached = io.watched;
  pane.awaiting_at_detach = io.left_awaiting;
  if (io.last_output_at != MonotonicTime{}) pane.last_output = io.last_output_at;
  pane.recent_output = io.recent_output;
  return QueueContext{s.id, io.queue, io.pane.prompt, pane, s.pending_input, io.delayed_input, io.pane.bracketed_paste};
}

bool session_queue_check(SessionRecord& s, MonotonicTime now) {
  QueueContext ctx = session_queue_context(s);
  return queue_check(ctx, now);
}

void session_queue_upkeep(SessionRecord& s, MonotonicTime now) {
  queue_release_delayed(s.pending_input, s.io.delayed_input, now);
  session_queue_check(s, now);
}

Result<JsonValue> session_queue_call(SessionRecord& s, std::string_view method, const JsonValue& params,
                                     MonotonicTime now) {
  QueueContext ctx = session_queue_context(s);
  return queue_handle_request(ctx, method, params, now);
}

bool session_queue_needs_tick(const SessionRecord& s) {
  return queue_needs_tick(s.io.queue, s.io.pane.prompt) || s.io.delayed_input.has_value();
}

}  // namespace vorn::daemon
