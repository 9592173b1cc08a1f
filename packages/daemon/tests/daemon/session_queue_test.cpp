// The input queue on a session record: host calls, the per-turn step that
// types an item and, on the agent path, its CR 50 ms later, and the tick.
#include "vorn/daemon/daemon/session_queue.hpp"

#include <gtest/gtest.h>

namespace vorn::daemon {
namespace {

using namespace std::chrono_literals;

TEST(SessionQueue, AgentPathThroughUpkeep) {
  SessionRecord s;
  s.id = "abcdef0123456789";
  const MonotonicTime t0 = MonotonicTime{} + 1000s;
  EXPECT_FALSE(session_queue_needs_tick(s));
  s.io.pane.prompt.agent_hinted = true;
  s.io.pane.prompt.agent_state = AgentHintState::Busy;
  s.io.watched = true;
  s.io.pane.bracketed_paste = true;
  JsonValue params = JsonValue::object();
  params["text"] = "fix the tests";
  auto r = session_queue_call(s, "queue.add", params, t0);
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ((*r)["items"].as_array()->size(), 1u);
  EXPECT_TRUE(session_queue_needs_tick(s));
  session_queue_upkeep(s, t0 + 10ms);
  EXPECT_TRUE(s.pending_input.empty());

  s.io.pane.prompt.agent_state = AgentHintState::Idle;
  session_queue_upkeep(s, t0 + 20ms);
  EXPECT_EQ(s.pending_input, "\x1b[200~fix the tests\x1b[201~");
  session_queue_upkeep(s, t0 + 69ms);
  EXPECT_EQ(s.pending_input.back(), '~');
  session_queue_upkeep(s, t0 + 70ms);
  EXPECT_EQ(s.pending_input.back(), '\r');
  EXPECT_FALSE(s.io.delayed_input);
  EXPECT_EQ(s.io.queue.items.size(), 0u);
  EXPECT_EQ(session_queue_call(s, "queue.nope", JsonValue(), t0).error_text(), "unsupported method queue.nope");
}

}  // namespace
}  // namespace vorn::daemon
