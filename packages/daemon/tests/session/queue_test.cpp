// The input queue: request checks and error texts, item ids, the reply, and
// when each path types an item and how.
#include "vorn/daemon/session/queue.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::daemon {
namespace {

using namespace std::chrono_literals;

// Fixture whose members are the state the queue functions read and write. Each test mutates them
// directly and then checks them; `pending` and `delayed` are both changed through `ctx` and read
// back here. Item ids in these tests take the first six characters of the context's first string,
// so they start with "3f9a0c-".
class QueueTest : public ::testing::Test {
 protected:
  // Starts 1000 s past the clock's zero, so tests can step back (now - 3s, now - 2s, now - 1500ms)
  // without going below it.
  MonotonicTime now = MonotonicTime{} + 1000s;
  InputQueue queue;
  PromptState prompt;
  std::string pending;
  std::optional<DelayedInput> delayed;
  std::string recent;
  // Declared after queue, prompt, pending and delayed, so those members are already constructed
  // when ctx is initialised from them.
  QueueContext ctx{"3f9a0c0123456789", queue, prompt, {}, pending, delayed, false};

  // Copies `recent` into ctx.pane.recent_output before every request, so setting `recent` in a
  // test takes effect on the next call. The handler's result is returned unchanged.
  Result<JsonValue> call(std::string_view method, std::string_view params = "{}") {
    auto p = JsonValue::parse(params);
    EXPECT_TRUE(p.ok()) << params;
    ctx.pane.recent_output = recent;
    return queue_handle_request(ctx, method, *p, now);
  }
  // Maps success to "<ok>", so a check that expects an error text fails with a readable value when
  // the call unexpectedly succeeds.
  std::string error(std::string_view method, std::string_view params = "{}") {
    auto r = call(method, params);
    return r.ok() ? "<ok>" : r.error_text();
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& i : queue.items) out.push_back(i.text);
    return out;
  }
  // A shell that is running a command: no prompt since the last delivery.
  void busy_shell() { prompt.at_prompt = false; }
};

// Runs against a busy shell so that added items stay queued instead of being typed at once; see
// AddAtThePromptTypesAtOnceAndTheReplyShowsIt. A missing or non-string text and a non-array lines
// give "required". Whitespace only, including U+00A0 and U+3000, gives "nothing to queue".
TEST_F(QueueTest, AddChecksAndErrorTexts) {
  busy_shell();
  struct Case {
    const char* params;
    const char* error;
  } cases[] = {
      {R"({})", "text or lines is required"},
      {R"({"text": 5})", "text or lines is required"},
      {R"({"lines": "a"})", "text or lines is required"},
      {R"({"text": "   "})", "nothing to queue"},
      {R"({"text": "\u00a0\u3000\t\r\n"})", "nothing to queue"},
      {R"({"lines": ["", 3, " "]})", "nothing to queue"},
  };
  for (const auto& c : cases) EXPECT_EQ(error("queue.add", c.params), c.error) << c.params;
  EXPECT_TRUE(queue.items.empty());

  // Params that are not an object count as an empty object.
  EXPECT_EQ(error("queue.add", "[1]"), "text or lines is required");

  // Empty and non-string entries are dropped and each entry is trimmed: ["ls", "", 7, "  pwd  "]
  // becomes two items, "ls" and "pwd".
  ASSERT_TRUE(call("queue.add", R"({"lines": ["ls", "", 7, "  pwd  "]})").ok());
  EXPECT_EQ(texts(), (std::vector<std::string>{"ls", "pwd"}));
  // "text" wins over "lines" when it is a string; a non-string text falls back to lines.
  ASSERT_TRUE(call("queue.add", R"({"text": 1, "lines": ["x"]})").ok());
  EXPECT_EQ(texts().back(), "x");
}

// The byte limit is checked after trimming. Two spaces plus queue_max_text_bytes bytes plus a
// newline is accepted; one byte over the limit is "too long".
TEST_F(QueueTest, LengthAndCountLimits) {
  busy_shell();
  const std::string max(queue_max_text_bytes, 'a');
  JsonValue p = JsonValue::object();
  p["text"] = "  " + max + "\n";
  ASSERT_TRUE(queue_handle_request(ctx, "queue.add", p, now).ok());
  p["text"] = max + "b";
  EXPECT_EQ(queue_handle_request(ctx, "queue.add", p, now).error_text(), "too long");
  // One long text among good ones adds none of them.
  JsonValue lines = JsonValue::array();
  lines.push_back("ok");
  lines.push_back(max + "b");
  JsonValue q = JsonValue::object();
  q["lines"] = lines;
  EXPECT_EQ(queue_handle_request(ctx, "queue.add", q, now).error_text(), "too long");
  EXPECT_EQ(queue.items.size(), 1u);

  queue.items.clear();
  // Fills the queue directly to 150 items. 150 + 51 = 201 is rejected whole and leaves the size at
  // 150, while 150 + 50 = 200 is accepted, so the limit is 200 items and each batch is checked as
  // a unit.
  for (int i = 0; i < 150; ++i) queue.items.push_back({"x-" + std::to_string(i), "t"});
  auto add_n = [&](int n) {
    JsonValue l = JsonValue::array();
    for (int i = 0; i < n; ++i) l.push_back("line");
    JsonValue params = JsonValue::object();
    params["lines"] = l;
    return queue_handle_request(ctx, "queue.add", params, now);
  };
  EXPECT_EQ(add_n(51).error_text(), "the queue is full");
  EXPECT_EQ(queue.items.size(), 150u);
  ASSERT_TRUE(add_n(50).ok());
  EXPECT_EQ(queue.items.size(), 200u);
}

// Ids come from a counter, not from the queue's size. After a, b and c (ids 1 to 3) are all
// removed, the next add gets -4 rather than -1.
TEST_F(QueueTest, ItemIdsAreNeverReused) {
  busy_shell();
  ASSERT_TRUE(call("queue.add", R"({"lines": ["a", "b", "c"]})").ok());
  ASSERT_EQ(queue.items.size(), 3u);
  EXPECT_EQ(queue.items[0].id, "3f9a0c-1");
  EXPECT_EQ(queue.items[2].id, "3f9a0c-3");
  for (const char* id : {"3f9a0c-1", "3f9a0c-2", "3f9a0c-3"})
    ASSERT_TRUE(call("queue.remove", std::string(R"({"id": ")") + id + "\"}").ok());
  ASSERT_TRUE(call("queue.add", R"({"text": "d"})").ok());
  EXPECT_EQ(queue.items.at(0).id, "3f9a0c-4");
}

TEST_F(QueueTest, UpdateRemoveMove) {
  busy_shell();
  ASSERT_TRUE(call("queue.add", R"({"lines": ["a", "b", "c"]})").ok());
  // The id check comes first: text alone reports the missing id.
  EXPECT_EQ(error("queue.update", R"({"text": "x"})"), "id is required");
  // A missing text and a text that trims to nothing give the same error.
  EXPECT_EQ(error("queue.update", R"({"id": "3f9a0c-1"})"), "blank text");
  EXPECT_EQ(error("queue.update", R"({"id": "3f9a0c-1", "text": " "})"), "blank text");
  EXPECT_EQ(error("queue.update", R"({"id": "nope", "text": "x"})"), "gone");
  // The new text is trimmed as on add: " B " is stored as "B".
  ASSERT_TRUE(call("queue.update", R"({"id": "3f9a0c-2", "text": " B "})").ok());
  EXPECT_EQ(texts(), (std::vector<std::string>{"a", "B", "c"}));

  EXPECT_EQ(error("queue.remove"), "id is required");
  // Removing an unknown id succeeds rather than reporting "gone".
  ASSERT_TRUE(call("queue.remove", R"({"id": "absent"})").ok());

  EXPECT_EQ(error("queue.move", R"({"to": 0})"), "from is required");
  // A negative from counts as absent.
  EXPECT_EQ(error("queue.move", R"({"from": -1, "to": 0})"), "from is required");
  EXPECT_EQ(error("queue.move", R"({"from": 0})"), "to is required");
  EXPECT_EQ(error("queue.move", R"({"id": "nope", "to": 0})"), "gone");
  // "from" past the end is the last item.
  ASSERT_TRUE(call("queue.move", R"({"from": 7, "to": 0})").ok());
  EXPECT_EQ(texts(), (std::vector<std::string>{"c", "a", "B"}));
  // "to" 99 is clamped to the end: c, item -3, goes back to the last place.
  ASSERT_TRUE(call("queue.move", R"({"id": "3f9a0c-3", "to": 99})").ok());
  EXPECT_EQ(texts(), (std::vector<std::string>{"a", "B", "c"}));
  EXPECT_EQ(texts().size(), 3u);

  queue.items.clear();
  // On an empty queue a move without from or to succeeds instead of reporting "from is required".
  EXPECT_TRUE(call("queue.move").ok());
  EXPECT_EQ(error("queue.frobnicate"), "unsupported method queue.frobnicate");
}

// Each reply carries the whole queue and the paused flag. pause_reason appears only while paused,
// and the dump lists keys in alphabetical order.
TEST_F(QueueTest, ReplyAndPause) {
  busy_shell();
  ASSERT_TRUE(call("queue.add", R"({"text": "echo hi"})").ok());
  auto paused = call("queue.pause");
  ASSERT_TRUE(paused.ok());
  EXPECT_EQ(paused->dump(), R"({"items":[{"id":"3f9a0c-1","text":"echo hi"}],"pause_reason":"paused","paused":true})");
  auto resumed = call("queue.resume");
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(resumed->dump(), R"({"items":[{"id":"3f9a0c-1","text":"echo hi"}],"paused":false})");
}

// Plain path: an item is typed with a trailing CR, and only while the shell is at a prompt that
// nobody has typed at.
TEST_F(QueueTest, PlainPathOneItemPerPrompt) {
  busy_shell();
  ASSERT_TRUE(call("queue.add", R"({"lines": ["one", "two"]})").ok());
  EXPECT_TRUE(pending.empty());
  EXPECT_FALSE(queue_check(ctx, now));

  scan_reset_prompt(prompt);  // the shell shows its prompt
  EXPECT_TRUE(queue_check(ctx, now));
  EXPECT_EQ(pending, "one\r");
  // The delivery used up the prompt, so "two" needs a fresh prompt reset.
  EXPECT_FALSE(queue_check(ctx, now));  // the second waits for the next prompt

  scan_reset_prompt(prompt);
  prompt.typed_since_prompt = true;  // a keystroke after the prompt holds the queue
  EXPECT_FALSE(queue_check(ctx, now));
  scan_reset_prompt(prompt);
  EXPECT_TRUE(queue_check(ctx, now));
  // Deliveries append to pending instead of replacing it, so both items are now there in order.
  EXPECT_EQ(pending, "one\rtwo\r");
  EXPECT_EQ(queue.last_delivery, now);
}

// At the prompt an add types its first item at once. The reply lists only what is left, and
// "second" has id -2 because "first" took -1.
TEST_F(QueueTest, AddAtThePromptTypesAtOnceAndTheReplyShowsIt) {
  scan_reset_prompt(prompt);
  auto r = call("queue.add", R"({"lines": ["first", "second"]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(pending, "first\r");
  EXPECT_EQ(r->dump(), R"({"items":[{"id":"3f9a0c-2","text":"second"}],"paused":false})");
}

// While paused, neither a prompt nor an agent hint types anything. send_now types the chosen item
// anyway, removes it and leaves the pause in place.
TEST_F(QueueTest, PausedDeliversNothingButSendNowTypes) {
  busy_shell();
  ASSERT_TRUE(call("queue.add", R"({"lines": ["a", "b"]})").ok());
  ASSERT_TRUE(call("queue.pause").ok());
  scan_reset_prompt(prompt);
  EXPECT_FALSE(queue_check(ctx, now));
  prompt.agent_hinted = true;
  EXPECT_FALSE(queue_check(ctx, now + 10s));
  prompt.agent_hinted = false;

  EXPECT_EQ(error("queue.send_now"), "id is required");
  EXPECT_EQ(error("queue.send_now", R"({"id": "zz"})"), "gone");
  auto r = call("queue.send_now", R"({"id": "3f9a0c-2"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(pending, "b\r");
  EXPECT_EQ(r->dump(), R"({"items":[{"id":"3f9a0c-1","text":"a"}],"pause_reason":"paused","paused":true})");
  // send_now uses up the prompt, so the next automatic delivery still has to wait for a new one.
  EXPECT_FALSE(prompt.at_prompt);
  // Updating an item that was delivered meanwhile.
  EXPECT_EQ(error("queue.update", R"({"id": "3f9a0c-2", "text": "x"})"), "gone");
}

// With bracketed paste on, the text is wrapped in ESC[200~ and ESC[201~, with the CR outside the
// wrapper, and any end marker inside the text is dropped. Trailing CR and LF are stripped first.
// In the fifth case, dropping the inner ESC[201~ turns "\x1b[20" + "1~rm" into a new ESC[201~
// followed by "rm"; that one is removed as well, leaving "rm".
TEST_F(QueueTest, BracketedPasteAndLineEnds) {
  struct Case {
    bool paste;
    std::string text;
    std::string typed;
  } cases[] = {
      {true, "a\x1b[201~b", "\x1b[200~ab\x1b[201~\r"},
      {false, "a\x1b[201~b", "a\x1b[201~b\r"},
      {false, "ls\n\n", "ls\r"},
      {true, "x\r\n", "\x1b[200~x\x1b[201~\r"},
      // Removing one end marker must not leave another behind.
      {true, "\x1b[20\x1b[201~1~rm", "\x1b[200~rm\x1b[201~\r"},
  };
  for (const auto& c : cases) {
    pending.clear();
    ctx.bracketed_paste = c.paste;
    // The bool selects the plain path (false) or the agent path (true), as in the tests below.
    queue_deliver(ctx, {{"id", c.text}, false}, now);
    EXPECT_EQ(pending, c.typed);
  }
}

// Agent path: the text is typed without a CR. The CR waits in `delayed` until 50 ms later: at +49
// ms it is still held, and at +50 ms it is released and `delayed` is emptied.
TEST_F(QueueTest, AgentPathCrFollowsLater) {
  queue_deliver(ctx, {{"1", "hello"}, true}, now);
  EXPECT_EQ(pending, "hello");
  ASSERT_TRUE(delayed);
  queue_release_delayed(pending, delayed, now + 49ms);
  EXPECT_EQ(pending, "hello");
  queue_release_delayed(pending, delayed, now + 50ms);
  EXPECT_EQ(pending, "hello\r");
  EXPECT_FALSE(delayed);

  // A second delivery first flushes the CR of the first.
  pending.clear();
  queue_deliver(ctx, {{"1", "a"}, true}, now);
  // Before typing "b", the pending CR of "a" is flushed, and the new CR is due 50 ms after this
  // second delivery.
  queue_deliver(ctx, {{"2", "b"}, true}, now + 10ms);
  EXPECT_EQ(pending, "a\rb");
  EXPECT_EQ(delayed->due, now + 10ms + 50ms);
}

// Unwatched pane with a Busy hint. Output 1.5 s ago is not enough to deliver, and the pending
// state records Busy.
TEST_F(QueueTest, AgentPathUnwatchedQuietTimeAndMarkers) {
  busy_shell();
  ASSERT_TRUE(call("queue.add", R"({"lines": ["go", "next"]})").ok());
  queue_on_agent_hint(prompt, AgentHintState::Busy);
  ctx.pane.attached = false;
  ctx.pane.last_output = now - 1500ms;
  EXPECT_FALSE(queue_check(ctx, now));
  EXPECT_EQ(prompt.pending, PendingDelivery::Busy);
  // A clock that reads before the last output counts as recent.
  EXPECT_FALSE(queue_check(ctx, now - 2s));

  // At now+1s the last output is 2.5 s old, but the text drawn since the screen clear still shows
  // a busy marker, so nothing is typed.
  recent = "\x1b[2J\x1b[HThinking... (Esc to interrupt)";
  ctx.pane.recent_output = recent;
  EXPECT_FALSE(queue_check(ctx, now + 1s));
  // The cursor-home jump begins new drawn text that has no marker, so "go" is typed without its
  // CR.
  recent += "\x1b[Hdone, nothing to do";
  ctx.pane.recent_output = recent;
  EXPECT_TRUE(queue_check(ctx, now + 1s));
  EXPECT_EQ(pending, "go");
  EXPECT_EQ(prompt.pending, PendingDelivery::None);
  // The next one waits until the pane was seen busy again.
  EXPECT_FALSE(queue_check(ctx, now + 2s));
  ctx.pane.last_output = now + 2s;
  // At now+3s the pane has been quiet for only 1 s. At now+5s it has been quiet for 3 s, and the
  // held CR of "go" is flushed ahead of "next".
  EXPECT_FALSE(queue_check(ctx, now + 3s));
  EXPECT_TRUE(queue_check(ctx, now + 5s));
  EXPECT_EQ(pending, "go\rnext");
}

// Attached pane: the agent hint decides alone, so an Idle hint delivers even with output at this
// very moment.
TEST_F(QueueTest, AgentPathWatchedTrustsTheHint) {
  busy_shell();
  ctx.pane.attached = true;
  queue_on_agent_hint(prompt, AgentHintState::Busy);
  ASSERT_TRUE(call("queue.add", R"({"lines": ["a", "b"]})").ok());
  EXPECT_TRUE(pending.empty());
  // Recent output does not matter while the hint is trusted.
  ctx.pane.last_output = now;
  queue_on_agent_hint(prompt, AgentHintState::Idle);
  EXPECT_TRUE(queue_check(ctx, now));
  EXPECT_EQ(pending, "a");
  // One Idle hint delivers once. Another item needs a Busy hint, then Idle again.
  EXPECT_FALSE(queue_check(ctx, now));
  queue_on_agent_hint(prompt, AgentHintState::Busy);
  EXPECT_FALSE(queue_check(ctx, now));
  queue_on_agent_hint(prompt, AgentHintState::Idle);
  EXPECT_TRUE(queue_check(ctx, now));

  // Awaiting at detach holds the queue until new output clears it.
  ASSERT_TRUE(call("queue.add", R"({"text": "c"})").ok());
  queue_on_agent_hint(prompt, AgentHintState::Awaiting);
  ctx.pane.attached = false;
  // Detaching while Awaiting returns true and resets the hint to None. The stored flag then holds
  // the queue, with pending Awaiting, until it is cleared.
  ctx.pane.awaiting_at_detach = queue_on_detach(prompt);
  EXPECT_TRUE(ctx.pane.awaiting_at_detach);
  EXPECT_EQ(prompt.agent_state, AgentHintState::None);
  EXPECT_FALSE(queue_check(ctx, now + 10s));
  EXPECT_EQ(prompt.pending, PendingDelivery::Awaiting);
  ctx.pane.awaiting_at_detach = false;
  EXPECT_TRUE(queue_check(ctx, now + 10s));
}

// queue_commit arms delivery only when the queue had no work before and the last delivery was more
// than 3 s ago. It is not armed at exactly 3 s and is armed 1 ns later. Items are cleared in
// between so the second commit starts from an empty queue.
TEST_F(QueueTest, CommitArmsOnlyAfterARest) {
  prompt.pending = PendingDelivery::None;
  queue.last_delivery = now - 3s;
  queue_commit(queue, prompt, {{"i", "t"}}, false, now);
  EXPECT_EQ(prompt.pending, PendingDelivery::None);  // exactly 3 s is not enough
  queue.items.clear();
  queue_commit(queue, prompt, {{"i", "t"}}, false, now + 1ns);
  EXPECT_EQ(prompt.pending, PendingDelivery::Armed);
  // A queue that already had work is not re-armed.
  prompt.pending = PendingDelivery::None;
  // Item "i" from the previous commit is still queued, so this is not new work and pending stays
  // None.
  queue_commit(queue, prompt, {{"i", "t"}, {"j", "u"}}, false, now + 10s);
  EXPECT_EQ(prompt.pending, PendingDelivery::None);
  // Resuming is new work.
  queue.paused = true;
  // With queue.paused set and the commit passing false, the commit counts as a resume and arms
  // delivery even though the items are unchanged.
  queue_commit(queue, prompt, queue.items, false, now + 10s);
  EXPECT_EQ(prompt.pending, PendingDelivery::Armed);
}

// Matching ignores case. A clear-screen between words breaks the match. ESC[C counts as one space.
// ESC[1000C is capped at 256 spaces, which no longer reads as "esc to". A marker followed by 4096
// more bytes falls outside the window.
TEST(QueueMarkers, RenderedTextOnly) {
  EXPECT_TRUE(queue_busy_marker("ESC TO CANCEL"));
  EXPECT_FALSE(queue_busy_marker("esc to\x1b[2Jinterrupt"));
  // Cursor forward counts as spaces, at most 256 of them.
  EXPECT_TRUE(queue_busy_marker("esc\x1b[Cto interrupt"));
  EXPECT_FALSE(queue_busy_marker("esc\x1b[1000Cto interrupt"));
  // Only the last 4096 bytes count.
  EXPECT_FALSE(queue_busy_marker("esc to interrupt" + std::string(4096, 'x')));
  EXPECT_FALSE(queue_busy_marker(""));
}

}  // namespace
}  // namespace vorn::daemon
