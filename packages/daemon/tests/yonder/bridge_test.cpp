// The bridge against a stand-in runtime: the test reads what the bridge sends
// the runtime and feeds it events, on one thread.
#include "vorn/daemon/yonder/bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "../daemon/daemon_fixture.hpp"
#include "vorn/daemon/daemon/state.hpp"
#include "vorn/daemon/daemon/stop.hpp"
#include "vorn/daemon/session/ring.hpp"
#include "vorn/daemon/session/session_io.hpp"
#include "vorn/daemon/session/vt.hpp"
#include "vorn/session_proto/codec.hpp"

namespace vorn::daemon {
namespace {

namespace yr = yonder_runtime;

// Wires a RuntimeBridge to two in-process channels, with the test holding the ends opposite the
// bridge. It registers clients 7 and 8 so that forwarded calls have a waiting client to answer;
// the state, clock and log() come from StateFixture.
struct BridgeTest : testing::StateFixture {
  Receiver<yr::RuntimeMessage> to_runtime;
  Sender<yr::RuntimeEvent> events;
  std::unique_ptr<RuntimeBridge> bridge;

  BridgeTest() {
    // make_channel returns a sender and receiver pair. The bridge gets the message sender inside
    // the handle plus the event receiver.
    auto [msg_tx, msg_rx] = make_channel<yr::RuntimeMessage>();
    auto [ev_tx, ev_rx] = make_channel<yr::RuntimeEvent>();
    to_runtime = std::move(msg_rx);
    events = std::move(ev_tx);
    auto handle = std::make_unique<yr::RuntimeHandle>();
    handle->sender = std::move(msg_tx);
    bridge = runtime_bridge_new(std::move(handle), std::move(ev_rx), "box");
    // Index 0 holds client 7 and index 1 holds client 8, which replies(0) and replies(1) rely on.
    for (std::uint64_t id : {7, 8}) {
      state->clients.emplace_back();
      state->clients.back().id = id;
    }
  }

  // Without a runtime to acknowledge it, the stop at release need not wait.
  ~BridgeTest() override {
    // The receiver is replaced before the bridge is reset, so the message channel has no reader by
    // the time the bridge is released.
    to_runtime = Receiver<yr::RuntimeMessage>();
    bridge.reset();
  }

  // The reply ids the bridge used, in order.
  std::vector<std::uint64_t> forwarded() {
    std::vector<std::uint64_t> ids;
    // Drains everything queued without blocking; messages other than RemoteRequest are discarded.
    for (auto m = to_runtime.try_recv(); m.ok(); m = to_runtime.try_recv())
      if (auto* r = std::get_if<yr::msg::RemoteRequest>(&*m.value)) ids.push_back(r->reply_id);
    return ids;
  }

  // Decodes every frame written to the client's output buffer and keeps only HostReply frames. The
  // loop ends when next() yields nothing more.
  std::vector<session_proto::HostReply> replies(std::size_t client) {
    session_proto::FrameDecoder d;
    d.push(state->clients[client].output);
    std::vector<session_proto::HostReply> out;
    for (auto m = d.next(); m && *m; m = d.next())
      if (auto* r = std::get_if<session_proto::HostReply>(&**m)) out.push_back(*r);
    return out;
  }
};

// Both clients use request id 30, yet the bridge gives each call its own reply id below
// daemon_reply_id_base. A repeated reply for an answered id and a reply tagged with the base are
// not delivered, so each client gets exactly one reply, carrying its own request id.
TEST_F(BridgeTest, RepliesReachTheWaitingClientOnce) {
  ASSERT_TRUE(bridge->forward(7, 30, "remote.status", JsonValue::object()));
  ASSERT_TRUE(bridge->forward(8, 30, "remote.status", JsonValue::object()));
  auto ids = forwarded();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  for (auto id : ids) EXPECT_LT(id, daemon_reply_id_base);
  events.send(yr::ev::Reply{JsonValue("second"), ids[1]});
  events.send(yr::ev::Reply{JsonValue("again"), ids[1]});  // no longer pending
  // Although its low bits equal ids[0], OR-ing in daemon_reply_id_base puts the id in the daemon's
  // own range, and client 7 still receives only "first".
  events.send(yr::ev::Reply{JsonValue("daemon's own"), daemon_reply_id_base | ids[0]});
  events.send(yr::ev::Reply{JsonValue("first"), ids[0]});
  // Events wait in the channel until handle_events drains them onto the state; nothing reaches a
  // client before this call.
  bridge->handle_events(*state);
  auto a = replies(0), b = replies(1);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].request_id, 30u);
  EXPECT_TRUE(a[0].ok);
  EXPECT_EQ(*a[0].result, JsonValue("first"));
  EXPECT_EQ(*b[0].result, JsonValue("second"));
}

// A reply value counts as an error only when it is an object with an "error" key, whatever that
// key holds, even null. Such a reply carries the value's JSON text as its error and no result.
// Arrays, strings and objects without that exact key pass through as the result.
TEST_F(BridgeTest, AnErrorObjectIsTheReplysErrorInItsJsonText) {
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {
      {R"({"error":"not_found","message":"No pair with id p1"})", false},
      {R"({"error":null})", false},
      {R"({})", true},
      {R"({"errors":1,"message":"x"})", true},
      {R"([{"error":"x"}])", true},
      {R"("error")", true},
  };
  for (const auto& c : cases) {
    // Clearing the buffer keeps replies(0) from counting replies from earlier iterations.
    state->clients[0].output.clear();
    ASSERT_TRUE(bridge->forward(7, 5, "remote.devices.list", JsonValue::object()));
    auto ids = forwarded();
    ASSERT_EQ(ids.size(), 1u);
    events.send(yr::ev::Reply{*JsonValue::parse(c.value), ids[0]});
    bridge->handle_events(*state);
    auto r = replies(0);
    ASSERT_EQ(r.size(), 1u) << c.value;
    EXPECT_EQ(r[0].ok, c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(r[0].result, JsonValue::parse(c.value).value()) << c.value;
      EXPECT_FALSE(r[0].error) << c.value;
    } else {
      // The error is compared with the raw literal, so the JSON text must reproduce it exactly,
      // with no added spaces and the keys in their given order.
      EXPECT_EQ(r[0].error, std::optional<std::string>(c.value));
      EXPECT_FALSE(r[0].result) << c.value;
    }
  }
}

// Error and Warning events become log lines with the " Yonder: " prefix; Info and Debug events are
// dropped.
TEST_F(BridgeTest, OnlyErrorsAndWarningsReachTheLog) {
  events.send(yr::ev::Log{"broken", yr::LogLevel::Error});
  events.send(yr::ev::Log{"shaky", yr::LogLevel::Warning});
  events.send(yr::ev::Log{"fine", yr::LogLevel::Info});
  events.send(yr::ev::Log{"chatter", yr::LogLevel::Debug});
  bridge->handle_events(*state);
  std::string l = log();
  EXPECT_NE(l.find(" Yonder: broken\n"), std::string::npos) << l;
  EXPECT_NE(l.find(" Yonder: shaky\n"), std::string::npos) << l;
  EXPECT_EQ(l.find("fine"), std::string::npos) << l;
  EXPECT_EQ(l.find("chatter"), std::string::npos) << l;
}

// The "done" reply never goes through handle_events, yet stop still delivers it to client 7. stop
// then answers the call still pending for client 8 with stopped_reply's JSON as the error, and
// forward returns false afterwards.
TEST_F(BridgeTest, StoppingAnswersEveryWaitingCallAndRefusesNewOnes) {
  ASSERT_TRUE(bridge->forward(7, 1, "remote.status", JsonValue::object()));
  ASSERT_TRUE(bridge->forward(8, 2, "remote.status", JsonValue::object()));
  auto ids = forwarded();
  // The runtime answered one call before it stopped.
  events.send(yr::ev::Reply{JsonValue("done"), ids[0]});
  // The forwarded requests are never read, so stop cannot rely on the runtime answering them.
  to_runtime = Receiver<yr::RuntimeMessage>();  // the runtime is gone
  bridge->stop(*state);
  ASSERT_EQ(replies(0).size(), 1u);
  EXPECT_EQ(*replies(0)[0].result, JsonValue("done"));
  ASSERT_EQ(replies(1).size(), 1u);
  EXPECT_FALSE(replies(1)[0].ok);
  EXPECT_EQ(replies(1)[0].error, yr::stopped_reply().dump());
  EXPECT_FALSE(bridge->forward(7, 3, "remote.status", JsonValue::object()));
}

// Adds sessions s1 and s2, named "name-s1" and "name-s2" at 80x24, and attaches client 7 to s2.
// Panes can then be referenced by id or by name.
struct BridgePanes : BridgeTest {
  BridgePanes() {
    for (const char* id : {"s1", "s2"}) {
      state->sessions.emplace_back();
      state->sessions.back().id = id;
      state->sessions.back().name = std::string("name-") + id;
      state->sessions.back().cols = 80;
      state->sessions.back().rows = 24;
    }
    state->clients[0].attachments.emplace_back();
    state->clients[0].attachments.back().session = "s2";
  }

  // Unlike forwarded(), this keeps every queued message whatever its kind.
  std::vector<yr::RuntimeMessage> sent() {
    std::vector<yr::RuntimeMessage> out;
    for (auto m = to_runtime.try_recv(); m.ok(); m = to_runtime.try_recv()) out.push_back(std::move(*m.value));
    return out;
  }

  // Output the session just read, handed to the bridge; what reached the runtime.
  std::vector<std::string> output(SessionRecord& s, std::string_view bytes) {
    // The ring's total before the write marks where the new bytes start, and pane_output is given
    // that offset.
    const std::uint64_t before = s.io.ring.total();
    ring_write(s.io.ring, bytes);
    bridge->pane_output(s, before);
    std::vector<std::string> out;
    for (auto& m : sent())
      if (auto* o = std::get_if<yr::msg::PaneOutput>(&m)) out.push_back(o->pane_id + ":" + o->bytes);
    return out;
  }
};

// Panes are found by session id or by name. Input for an unknown pane is dropped, and a resize to
// zero columns is ignored. A valid resize updates the session size, marks the pane list dirty and
// sends a Resize to the attached client. A snapshot request for an unknown pane is answered at
// once, empty and 0x0.
TEST_F(BridgePanes, InputResizeAndSnapshotsByPaneReference) {
  events.send(yr::ev::WriteInput{"name-s1", "ls\r"});
  events.send(yr::ev::WriteInput{"nope", "x"});
  events.send(yr::ev::ResizePane{"s1", 0, 30});     // ignored
  events.send(yr::ev::ResizePane{"s2", 100, 30});  // the attached client hears of it
  events.send(yr::ev::SnapshotRequest{"nope", 41, std::nullopt, std::nullopt, true});
  bridge->handle_events(*state);
  EXPECT_EQ(state->sessions[0].pending_input, "ls\r");
  // Input arriving from the runtime sets user_typed on the session.
  EXPECT_TRUE(state->sessions[0].io.user_typed);
  EXPECT_EQ(state->sessions[0].cols, 80);
  EXPECT_EQ(state->sessions[1].cols, 100);
  EXPECT_EQ(state->sessions[1].rows, 30);
  EXPECT_TRUE(state->pane_list_dirty);
  bool told = false;
  for (const auto& m : testing::queued_messages(state->clients[0]))
    if (auto* r = std::get_if<session_proto::Resize>(&m)) told = r->pane_id == "s2" && r->cols == 100;
  EXPECT_TRUE(told);
  auto msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  auto* snap = std::get_if<yr::msg::SnapshotReply>(&msgs[0]);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->request_id, 41u);
  EXPECT_EQ(snap->snapshot, "");
  EXPECT_EQ(snap->cols, 0);
  EXPECT_EQ(snap->rows, 0);
}

// Output is forwarded only while the pane is watched, by name or by id, or while it has a remote
// viewer. Before any watch, and after unwatching with no viewers, nothing is sent.
TEST_F(BridgePanes, OutputReachesTheRuntimeOnlyForWatchedPanes) {
  SessionRecord& s1 = state->sessions[0];
  EXPECT_TRUE(output(s1, "nobody").empty());
  events.send(yr::ev::PaneWatch{"name-s1", true});
  bridge->handle_events(*state);
  EXPECT_EQ(output(s1, "watched"), std::vector<std::string>{"s1:watched"});
  events.send(yr::ev::PaneWatch{"s1", false});
  bridge->handle_events(*state);
  EXPECT_TRUE(output(s1, "dropped").empty());
  // A device on the pane keeps it forwarded.
  events.send(yr::ev::PaneViewers{"s1", {"phone"}, 1});
  bridge->handle_events(*state);
  EXPECT_EQ(output(s1, "viewed"), std::vector<std::string>{"s1:viewed"});
  EXPECT_EQ(bridge->remote_viewers("s1"), 1u);
}

// A real vt worker thread renders s1's terminal. handle_events does not block on it, so reply_of
// polls up to 500 times at 10 ms until a reply shows up.
TEST_F(BridgePanes, SnapshotsAreAnsweredWithoutWaitingAndOutputReadMeanwhileFollowsThem) {
  SessionRecord& s1 = state->sessions[0];
  VtStart start;
  start.shared = s1.io.vt;
  // The worker shares s1's VtShared, so output queued on s1.io.vt is rendered by this thread.
  std::thread worker(vt_worker_main, start);
  auto reply_of = [&](std::uint64_t id) -> std::vector<yr::RuntimeMessage> {
    for (int i = 0; i < 500; ++i) {
      bridge->handle_events(*state);
      auto got = sent();
      if (!got.empty()) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no reply to snapshot " << id;
    return {};
  };
  // Forty line breaks push "long ago" off the 24-row screen into history, so only a snapshot that
  // includes history shows it.
  std::string scrolled = "long ago\r\n";
  for (int i = 0; i < 40; ++i) scrolled += "\r\n";
  scrolled += "on screen";
  // The worker is notified only when vt_queue_output reports that it needs a signal.
  if (vt_queue_output(*s1.io.vt, scrolled, 1 << 20).signal_worker) s1.io.vt->wakeup.notify_one();
  // The last field selects an attach snapshot with history (true) or a screen-only resync (false),
  // as the two checks below show.
  events.send(yr::ev::SnapshotRequest{"s1", 5, std::nullopt, std::nullopt, true});
  auto got = reply_of(5);
  ASSERT_EQ(got.size(), 1u);
  auto* snap = std::get_if<yr::msg::SnapshotReply>(&got[0]);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->request_id, 5u);
  EXPECT_NE(snap->snapshot.find("on screen"), std::string::npos);
  EXPECT_NE(snap->snapshot.find("long ago"), std::string::npos);  // an attach brings the history
  EXPECT_EQ(snap->cols, 80);
  EXPECT_EQ(snap->rows, 24);
  // No PaneWatch was sent for s1, yet output read after the answered snapshot is forwarded.
  EXPECT_EQ(output(s1, "after"), std::vector<std::string>{"s1:after"});
  events.send(yr::ev::SnapshotRequest{"s1", 7, std::nullopt, std::nullopt, false});
  got = reply_of(7);
  ASSERT_EQ(got.size(), 1u);
  snap = std::get_if<yr::msg::SnapshotReply>(&got[0]);
  ASSERT_TRUE(snap);
  EXPECT_NE(snap->snapshot.find("on screen"), std::string::npos);
  EXPECT_EQ(snap->snapshot.find("long ago"), std::string::npos);  // a resync redraws the screen
  vt_stop(*s1.io.vt);
  worker.join();

  // A worker that is gone answers empty; what was read while it was asked
  // for comes right after the answer, not before.
  s1.io.vt = std::make_shared<VtShared>();
  events.send(yr::ev::SnapshotRequest{"s1", 6, std::nullopt, std::nullopt, false});
  bridge->handle_events(*state);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(output(s1, "held").empty());
  vt_stop(*s1.io.vt);
  bridge->handle_events(*state);
  got = sent();
  // Exactly two messages, with the reply ahead of the held output.
  ASSERT_EQ(got.size(), 2u);
  snap = std::get_if<yr::msg::SnapshotReply>(&got[0]);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->request_id, 6u);
  EXPECT_EQ(snap->cols, 0);
  auto* out = std::get_if<yr::msg::PaneOutput>(&got[1]);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->bytes, "held");
}

// A single write of 2*N+5 bytes, where N is session_read_buffer_size, reaches the runtime as
// chunks of N, N and 5 bytes. The 'y' at offset N opens the second chunk.
TEST_F(BridgePanes, ManyReadsInOneTurnReachTheRuntimeReadByRead) {
  SessionRecord& s1 = state->sessions[0];
  events.send(yr::ev::PaneWatch{"s1", true});
  bridge->handle_events(*state);
  std::string turn(2 * session_read_buffer_size + 5, 'x');
  turn[session_read_buffer_size] = 'y';
  auto got = output(s1, turn);
  ASSERT_EQ(got.size(), 3u);
  const std::string head = "s1:";
  EXPECT_EQ(got[0].size(), head.size() + session_read_buffer_size);
  EXPECT_EQ(got[1][head.size()], 'y');
  EXPECT_EQ(got[2], head + "xxxxx");
}

// With nothing taken yet, the bridge sends at most remote_output_window bytes ahead. Waiting
// output past remote_output_hold makes holds_output true. Each PaneOutputTaken lets more go, while
// a late, smaller count is ignored. Once remote_output_stall passes on the fixture's clock with
// nothing taken, the rest is flushed and the hold ends.
TEST_F(BridgePanes, OutputGoesAWindowAheadOfWhatTheRuntimeTookAndTheTerminalWaitsForIt) {
  SessionRecord& s1 = state->sessions[0];
  events.send(yr::ev::PaneWatch{"s1", true});
  bridge->handle_events(*state);
  auto sent_bytes = [](const std::vector<std::string>& got) {
    std::size_t n = 0;
    for (const auto& g : got) n += g.size() - 3;  // less "s1:"
    return n;
  };
  EXPECT_EQ(sent_bytes(output(s1, std::string(remote_output_window + 1000, 'a'))), remote_output_window);
  EXPECT_FALSE(bridge->holds_output(s1));
  // Enough waiting to hold the terminal; none of it goes before the runtime
  // took some.
  EXPECT_EQ(sent_bytes(output(s1, std::string(remote_output_hold + 100000, 'b'))), 0u);
  EXPECT_TRUE(bridge->holds_output(s1));
  EXPECT_FALSE(bridge->holds_output(state->sessions[1]));
  // Taking 70000 bytes lets exactly 70000 more go, so remote_output_window bytes stay outstanding.
  events.send(yr::ev::PaneOutputTaken{"s1", 70000});
  events.send(yr::ev::PaneOutputTaken{"s1", 65536});  // late and smaller: changes nothing
  bridge->handle_events(*state);
  std::vector<std::string> got;
  for (auto& m : sent())
    if (auto* o = std::get_if<yr::msg::PaneOutput>(&m)) got.push_back("s1:" + o->bytes);
  EXPECT_EQ(sent_bytes(got), 70000u);
  // A runtime that takes nothing for the stall time gets the rest, and the
  // terminal is read again.
  clock.advance(remote_output_stall - std::chrono::milliseconds(1));
  bridge->handle_events(*state);
  // One millisecond short of the stall time, nothing moves and the hold stays.
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(bridge->holds_output(s1));
  clock.advance(std::chrono::milliseconds(1));
  bridge->handle_events(*state);
  got.clear();
  for (auto& m : sent())
    if (auto* o = std::get_if<yr::msg::PaneOutput>(&m)) got.push_back("s1:" + o->bytes);
  // Worked total: the 1000 bytes left from the first write, plus remote_output_hold + 100000 from
  // the second, minus the 70000 already sent after the take.
  EXPECT_EQ(sent_bytes(got), 1000 + remote_output_hold + 100000 - 70000);
  EXPECT_FALSE(bridge->holds_output(s1));
  // Unwatched, it neither holds nor sends.
  events.send(yr::ev::PaneWatch{"s1", false});
  bridge->handle_events(*state);
  // Output of an unwatched pane is dropped rather than queued, so even a hold-sized write does not
  // hold the terminal.
  EXPECT_TRUE(output(s1, std::string(remote_output_hold, 'c')).empty());
  EXPECT_FALSE(bridge->holds_output(s1));
}

// A remote viewer arriving clears s1's unattached_since, and the last one leaving sets it to the
// current time. s2 gets no stamp because a local client is still attached to it.
TEST_F(BridgePanes, TheLastRemoteViewerLeavingStartsTheDetachedClock) {
  SessionRecord& s1 = state->sessions[0];
  SessionRecord& s2 = state->sessions[1];  // a local client is attached
  s1.io.unattached_since = now();
  events.send(yr::ev::PaneViewers{"s1", {"phone"}, 1});
  bridge->handle_events(*state);
  EXPECT_FALSE(s1.io.unattached_since);
  clock.advance(std::chrono::seconds(5));
  events.send(yr::ev::PaneViewers{"s1", {}, 0});
  events.send(yr::ev::PaneViewers{"s2", {}, 0});
  bridge->handle_events(*state);
  ASSERT_TRUE(s1.io.unattached_since);
  // The clock moved 5 seconds, so this shows the stamp is the leave time and not a kept earlier
  // value.
  EXPECT_EQ(*s1.io.unattached_since, now());
  EXPECT_FALSE(s2.io.unattached_since);
}

// A stand-in yonder-core on its own thread: told to stop, it says its last
// line and acknowledges, or first hangs until the test lets it go.
struct BridgeStop : testing::StateFixture {
  // let_go releases a hanging core, and released is a shared future so the thread can hold its own
  // copy. finished tells the test that a hanging core's thread has ended.
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  std::promise<void> finished;

  std::unique_ptr<RuntimeBridge> start(bool hangs) {
    auto [msg_tx, msg_rx] = make_channel<yr::RuntimeMessage>();
    auto [ev_tx, ev_rx] = make_channel<yr::RuntimeEvent>();
    auto handle = std::make_unique<yr::RuntimeHandle>();
    handle->sender = std::move(msg_tx);
    handle->stop_wait = std::chrono::milliseconds(200);
    // The core skips every message except Stop. On Stop it first waits for release when hanging,
    // then sends its warning log event and only after that acknowledges, so the log line is queued
    // before the ack.
    handle->core = std::thread([rx = std::move(msg_rx), tx = std::move(ev_tx), hangs, released = released,
                                done = hangs ? &finished : nullptr]() mutable {
      for (auto m = rx.recv(); m.ok(); m = rx.recv()) {
        auto* stop = std::get_if<yr::msg::Stop>(&*m.value);
        if (!stop) continue;
        if (hangs) released.wait();
        tx.send(yr::ev::Log{"hosting stopped (stopped)", yr::LogLevel::Warning});
        (void)stop->ack.send({});
        break;
      }
      // Only a hanging core reports its end, so that test can wait for the thread before the
      // fixture's promises are destroyed.
      if (done) done->set_value();
    });
    return runtime_bridge_new(std::move(handle), std::move(ev_rx), "box");
  }
};

// For both endings, final_sequence returns whether it re-execs and clears state->runtime. The
// runtime's last log line must come before the final exit or re-exec line.
TEST_F(BridgeStop, TheDaemonEndsAfterTheRuntimesLastLines) {
  state->exe.exe_path = "/opt/vornd";
  for (bool reexec : {false, true}) {
    state->runtime = start(false);
    EXPECT_EQ(final_sequence(*state, reexec), reexec);
    EXPECT_FALSE(state->runtime);
    std::string l = log();
    const auto said = l.rfind(" Yonder: hosting stopped (stopped)\n");
    const auto last = l.rfind(reexec ? " re-exec /opt/vornd (restart)\n" : " exit\n");
    ASSERT_NE(said, std::string::npos) << l;
    ASSERT_NE(last, std::string::npos) << l;
    EXPECT_LT(said, last) << l;
  }
}

// The core hangs before acknowledging. stop still answers pending call 4 with stopped_reply, and
// the bridge is gone before the core's late log line could be written.
TEST_F(BridgeStop, ARuntimeThatNeverAcknowledgesDoesNotHoldTheDaemon) {
  state->clients.emplace_back();
  state->clients.back().id = 7;
  auto bridge = start(true);
  ASSERT_TRUE(bridge->forward(7, 4, "remote.status", JsonValue::object()));
  bridge->stop(*state);
  bridge.reset();
  // The caller still hears that the runtime is gone.
  session_proto::FrameDecoder d;
  d.push(state->clients[0].output);
  auto m = d.next();
  ASSERT_TRUE(m && *m);
  auto* r = std::get_if<session_proto::HostReply>(&**m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->request_id, 4u);
  EXPECT_EQ(r->error, yr::stopped_reply().dump());
  EXPECT_EQ(log().find("hosting stopped"), std::string::npos);
  // Releasing the core and waiting for finished lets the thread end before the fixture is torn
  // down.
  let_go.set_value();
  finished.get_future().wait();
}

// Each yonder_takeover text maps to its Takeover value. The state file and inbox go under the
// given directory, an empty device name becomes "unknown", and the relay URL is copied unchanged.
TEST(RuntimeOptionsFromConfig, TheDaemonsSettings) {
  DaemonConfig c;
  c.yonder = true;
  c.yonder_relay = "https://relay.example/";
  for (auto [setting, expect] : {std::pair{"off", yr::Takeover::Off}, std::pair{"always", yr::Takeover::Always},
                                 std::pair{"ask", yr::Takeover::Ask}}) {
    c.yonder_takeover = setting;
    auto o = runtime_options_from_config(c, "/d", "box");
    EXPECT_EQ(o.takeover, expect);
  }
  auto o = runtime_options_from_config(c, "/d", "");
  EXPECT_EQ(o.device_name, "unknown");
  EXPECT_EQ(o.relay_url, "https://relay.example/");
  EXPECT_EQ(o.state_path, "/d/yonder-state.json");
  EXPECT_EQ(o.inbox_path, "/d/inbox");
  EXPECT_EQ(o.host_calls.size(), 10u);
  EXPECT_EQ(o.host_calls.front(), "daemon.sessions");
  EXPECT_EQ(o.host_calls.back(), "queue.send_now");
  EXPECT_TRUE(o.enabled && o.managed && o.keep_relay && o.state_json && o.hosting_flag && o.relay_approvals);
  EXPECT_FALSE(o.include_loopback);
  EXPECT_EQ(o.app_version, "0.6.0");
  EXPECT_EQ(o.platform, "linux");
}

}  // namespace
}  // namespace vorn::daemon
