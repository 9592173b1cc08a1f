// The session handlers on a daemon state without real shells: attach and its
// start offset, acknowledgements, sequenced input, size claims, agent hints,
// session end and what each client is told, kill, names and host calls.
#include <gtest/gtest.h>

#include "daemon_fixture.hpp"
#include "vorn/daemon/daemon/attach_handler.hpp"
#include "vorn/daemon/daemon/host_calls.hpp"
#include "vorn/daemon/daemon/input.hpp"
#include "vorn/daemon/daemon/remote_ports.hpp"
#include "vorn/daemon/daemon/session_new.hpp"
#include "vorn/daemon/daemon/sessions.hpp"
#include "vorn/yonder_runtime/runtime/runtime.hpp"

namespace vorn::daemon {
namespace {

using testing::queued_messages;

struct HandlersTest : testing::StateFixture {
  // A listed session with output but no shell; its VT worker is stopped, so
  // snapshots come back empty at once.
  SessionRecord& add_session(const std::string& id, const std::string& name, std::string_view output = "") {
    // The session exists only as a record; no shell is started.
    SessionRecord s;
    s.id = id;
    s.name = name;
    vt_stop(*s.io.vt);
    ring_write(s.io.ring, output);
    // output_total is kept equal to what the ring has taken in, so offsets in attach and ack
    // handling line up with the ring.
    s.output_total = s.io.ring.total();
    state->sessions.push_back(std::move(s));
    return state->sessions.back();
  }
  // Clients get increasing ids from next_client_id and are greeted with the given client id. The
  // return value is the index handlers take.
  size_t add_client(const std::string& client_id) {
    ClientRecord c;
    c.id = state->next_client_id++;
    c.hello = HelloInfo{"test", "linux", client_id};
    state->clients.push_back(std::move(c));
    return state->clients.size() - 1;
  }
  // Decoding and then clearing both output and output_written means the next take returns only
  // frames queued after this one.
  std::vector<session_proto::Message> take(size_t client) {
    auto out = queued_messages(state->clients[client]);
    state->clients[client].output.clear();
    state->clients[client].output_written = 0;
    return out;
  }
  // This keeps only the messages of one alternative, in their queued order.
  template <class T>
  std::vector<T> of(const std::vector<session_proto::Message>& ms) {
    std::vector<T> out;
    for (const auto& m : ms)
      if (auto* p = std::get_if<T>(&m)) out.push_back(*p);
    return out;
  }
};

// Ten bytes are written, then capacity 4 leaves offsets 6..10. from=10 and from=6 resume where
// asked without reset. from=5 lies below the ring and from=11 beyond the total, so both, like no
// from at all, reset to 10 with a snapshot.
TEST_F(HandlersTest, AttachResumesWhatTheRingHoldsAndSnapshotsTheRest) {
  SessionRecord& s = add_session("aaaa", "work", "0123456789");
  ring_set_capacity(s.io.ring, 4);  // holds offsets 6..10
  size_t c = add_client("c");
  struct Case {
    std::optional<uint64_t> from;
    uint64_t offset;
    bool reset;
  } cases[] = {{10, 10, false}, {6, 6, false}, {5, 10, true}, {11, 10, true}, {std::nullopt, 10, true}};
  uint32_t pane = 0;
  for (const auto& k : cases) {
    // The session is named by its name "work"; the answer still gives the id "aaaa".
    handle_attach(*state, c, session_proto::Attach{"work", k.from, std::nullopt}, now());
    auto ok = of<session_proto::AttachOk>(take(c));
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].pane_id, "aaaa");
    EXPECT_EQ(ok[0].offset, std::optional<uint64_t>(k.offset));
    EXPECT_EQ(ok[0].reset, k.reset);
    EXPECT_EQ(ok[0].snapshot, "");  // the worker is gone: an empty snapshot
    // Re-attaching replaces the attachment and takes the next pane number.
    ASSERT_EQ(state->clients[c].attachments.size(), 1u);
    EXPECT_EQ(state->clients[c].attachments[0].pane, pane++);
  }
  // The log line records both the asked start and the offset chosen, and notes the snapshot.
  EXPECT_NE(log().find("attach session aaaa by test (linux, c) from=5 -> offset=10 (snapshot)"), std::string::npos);
}

// An ended session, referred to by name or by id, and an unknown reference all get one Detach with
// reason "gone" that repeats the reference as sent.
TEST_F(HandlersTest, AttachToAnEndedOrUnknownSessionIsGone) {
  add_session("bbbb", "old").exit_status = 0;
  size_t c = add_client("c");
  for (const char* ref : {"old", "bbbb", "nosuch"}) {
    handle_attach(*state, c, session_proto::Attach{ref, std::nullopt, std::nullopt}, now());
    auto d = of<session_proto::Detach>(take(c));
    ASSERT_EQ(d.size(), 1u) << ref;
    EXPECT_EQ(d[0], (session_proto::Detach{ref, std::string("gone")}));
  }
}

// An ack of 1000 with only 60 bytes sent is clamped to 60. A later ack of 10, here sent under the
// session's name, leaves it at 60.
TEST_F(HandlersTest, AckIsClampedToWhatWasSentAndNeverGoesBack) {
  add_session("aaaa", "work", std::string(100, 'x'));
  size_t c = add_client("c");
  handle_attach(*state, c, session_proto::Attach{"aaaa", 0, std::nullopt}, now());
  Attachment& a = state->clients[c].attachments[0];
  a.sent = 60;
  handle_ack(*state, c, session_proto::Ack{"aaaa", 1000, 0});
  EXPECT_EQ(a.acknowledged, 60u);
  handle_ack(*state, c, session_proto::Ack{"work", 10, 0});
  EXPECT_EQ(a.acknowledged, 60u);
}

// Input with number 5 is applied. A repeat of 5 and an older 4 are dropped, 6 is applied, and
// input for pane 7, which this client does not have, changes nothing. The pending input is
// therefore "fivesix", and the session counts as typed in.
TEST_F(HandlersTest, SequencedInputIsAppliedOnceAndResumedByClientId) {
  SessionRecord& s = add_session("aaaa", "work");
  size_t c = add_client("cid");
  handle_attach(*state, c, session_proto::Attach{"aaaa", std::nullopt, 0}, now());
  handle_client_input(*state, c, 0, true, 5, "five", now());
  handle_client_input(*state, c, 0, true, 5, "again", now());
  handle_client_input(*state, c, 0, true, 4, "older", now());
  handle_client_input(*state, c, 0, true, 6, "six", now());
  handle_client_input(*state, c, 7, false, 0, "no such pane", now());
  EXPECT_EQ(s.pending_input, "fivesix");
  EXPECT_TRUE(s.io.user_typed);
  // A new connection of the same client resumes the sequence; without
  // input_seq it starts over.
  size_t d = add_client("cid");
  // A second connection with the same client id "cid" gets back 6, the last number applied, when
  // it asks with input_seq. Without it the count starts over at 0, and number 1 is then accepted.
  handle_attach(*state, d, session_proto::Attach{"aaaa", std::nullopt, 1}, now());
  EXPECT_EQ(of<session_proto::AttachOk>(take(d))[0].input_seq, std::optional<uint64_t>(6));
  handle_attach(*state, d, session_proto::Attach{"aaaa", std::nullopt, std::nullopt}, now());
  EXPECT_EQ(of<session_proto::AttachOk>(take(d))[0].input_seq, std::optional<uint64_t>(0));
  // Pane 1 is d's second attachment, since each re-attach takes the next pane number.
  handle_client_input(*state, d, 1, true, 1, "one", now());
  EXPECT_EQ(s.pending_input, "fivesixone");
}

// Each attached client claims a size, and the session takes the claim of the most recently active
// client. b attaches a second later, so it starts as the latest.
TEST_F(HandlersTest, TheMostRecentlyActiveClaimSetsTheSize) {
  SessionRecord& s = add_session("aaaa", "work");
  size_t a = add_client("a"), b = add_client("b");
  handle_attach(*state, a, session_proto::Attach{"aaaa", std::nullopt, std::nullopt}, now());
  clock.advance(std::chrono::seconds(1));
  handle_attach(*state, b, session_proto::Attach{"aaaa", std::nullopt, std::nullopt}, now());
  take(a);
  take(b);

  // A changed size is applied and sent as a Resize to both watchers.
  handle_resize(*state, a, session_proto::Resize{"aaaa", 100, 30}, now());
  EXPECT_EQ(s.cols, 100);
  EXPECT_EQ(s.rows, 30);
  EXPECT_EQ(of<session_proto::Resize>(take(a)).size(), 1u);
  EXPECT_EQ(of<session_proto::Resize>(take(b)).size(), 1u);  // a change goes to every watcher

  clock.advance(std::chrono::seconds(1));
  handle_resize(*state, b, session_proto::Resize{"aaaa", 120, 40}, now());
  EXPECT_EQ(s.cols, 120);
  take(a);
  take(b);

  // The same size again answers the requester only.
  handle_resize(*state, b, session_proto::Resize{"aaaa", 120, 40}, now());
  EXPECT_TRUE(of<session_proto::Resize>(take(a)).empty());
  EXPECT_EQ(of<session_proto::Resize>(take(b)).size(), 1u);
  // A zero dimension changes nothing and gets no answer.
  handle_resize(*state, a, session_proto::Resize{"aaaa", 0, 40}, now());
  EXPECT_TRUE(take(a).empty());

  // Typing makes a's claim the latest.
  clock.advance(std::chrono::seconds(1));
  // Empty, unsequenced input still counts as activity, which brings back a's 100x30 claim.
  handle_client_input(*state, a, 0, false, 0, "", now());
  EXPECT_EQ(s.cols, 100);
  EXPECT_EQ(s.rows, 30);

  // When a leaves, b's claim decides again.
  detach_client(*state, a, "aaaa", now());
  EXPECT_EQ(s.cols, 120);
  // unattached_since is set only once the last watcher has detached.
  EXPECT_FALSE(s.io.unattached_since);  // b still watches
  detach_client(*state, b, "aaaa", now());
  EXPECT_TRUE(s.io.unattached_since);
}

// A Busy hint without a name creates an agent named "agent" in Processing and marks the pane
// changed. The same hint again does not mark it, and an Awaiting hint with a name replaces both
// name and state.
TEST_F(HandlersTest, AgentHintCreatesTheRecordOnce) {
  SessionRecord& s = add_session("aaaa", "work");
  handle_agent_hint(*state, session_proto::AgentHint{"work", session_proto::AgentHintState::Busy, std::nullopt}, now());
  ASSERT_TRUE(s.io.pane.agent);
  EXPECT_EQ(*s.io.pane.agent, (PaneAgent{"agent", session_proto::AgentState::Processing, std::nullopt}));
  EXPECT_TRUE(s.io.pane.pane_changed);
  s.io.pane.pane_changed = false;
  handle_agent_hint(*state, session_proto::AgentHint{"work", session_proto::AgentHintState::Busy, std::nullopt}, now());
  EXPECT_FALSE(s.io.pane.pane_changed);
  handle_agent_hint(
      *state, session_proto::AgentHint{"work", session_proto::AgentHintState::Awaiting, std::string("claude")}, now());
  EXPECT_EQ(*s.io.pane.agent, (PaneAgent{"claude", session_proto::AgentState::AwaitingInput, std::nullopt}));
}

// The ended session's 3 MiB of unacknowledged output all reaches the attached client as Output
// frames, followed by SessionExit with code 3 and Detach "exited". The greeted client gets the
// exit and a pane list with one pane, the ungreeted one gets nothing, and the record is removed.
TEST_F(HandlersTest, AnEndedSessionFlushesItsOutputThenTellsEveryClient) {
  const std::string output(3 * 1024 * 1024, 'o');
  add_session("aaaa", "first");
  add_session("bbbb", "work", output);
  size_t attached = add_client("a"), greeted = add_client("g");
  ClientRecord silent;
  silent.id = 99;
  state->clients.push_back(std::move(silent));
  handle_attach(*state, attached, session_proto::Attach{"bbbb", 0, std::nullopt}, now());
  take(attached);
  state->sessions[1].exit_status = 3;
  // Nothing acknowledged: the window would hold the output back.
  finish_ended_sessions(*state);

  auto ms = take(attached);
  std::string got;
  for (const auto& o : of<session_proto::Output>(ms)) got += o.data;
  EXPECT_EQ(got.size(), output.size());
  EXPECT_TRUE(got == output);
  EXPECT_EQ(of<session_proto::SessionExit>(ms), (std::vector<session_proto::SessionExit>{{"bbbb", 3}}));
  EXPECT_EQ(of<session_proto::Detach>(ms), (std::vector<session_proto::Detach>{{"bbbb", std::string("exited")}}));
  EXPECT_TRUE(state->clients[attached].attachments.empty());
  auto g = take(greeted);
  EXPECT_EQ(of<session_proto::SessionExit>(g), (std::vector<session_proto::SessionExit>{{"bbbb", 3}}));
  ASSERT_EQ(of<session_proto::PaneList>(g).size(), 1u);
  EXPECT_EQ(of<session_proto::PaneList>(g)[0].panes.size(), 1u);
  // Index 2 is the ungreeted client pushed without a hello; it is told nothing.
  EXPECT_TRUE(take(2).empty());
  ASSERT_EQ(state->sessions.size(), 1u);
  EXPECT_NE(log().find("session bbbb name=work ended (exited, code 3)"), std::string::npos);
}

TEST_F(HandlersTest, AGivenUpSessionHasNoCodeAndAKilledOneSaysSo) {
  SessionRecord& s = add_session("aaaa", "work");
  size_t c = add_client("c");
  handle_attach(*state, c, session_proto::Attach{"aaaa", std::nullopt, std::nullopt}, now());
  take(c);
  // The second kill, a second later, leaves kill_requested_at at the first request's time.
  handle_session_kill(*state, c, session_proto::SessionKill{"work"}, now());
  handle_session_kill(*state, c, session_proto::SessionKill{"work"}, now() + std::chrono::seconds(1));
  ASSERT_TRUE(s.kill_requested_at);
  EXPECT_EQ(*s.kill_requested_at, now());  // the second kill sends nothing more
  EXPECT_TRUE(session_needs_short_tick(s));
  // Ten seconds after the kill, upkeep gives up on the session and sets status -1. The exit goes
  // out with no code, Detach says "killed", and the log says code -1.
  clock.advance(std::chrono::seconds(10));
  sessions_upkeep(*state, now());
  EXPECT_EQ(s.exit_status, std::optional<int32_t>(-1));
  finish_ended_sessions(*state);
  auto ms = take(c);
  EXPECT_EQ(of<session_proto::SessionExit>(ms), (std::vector<session_proto::SessionExit>{{"aaaa", std::nullopt}}));
  EXPECT_EQ(of<session_proto::Detach>(ms), (std::vector<session_proto::Detach>{{"aaaa", std::string("killed")}}));
  EXPECT_NE(log().find("kill session aaaa by test (linux, c)"), std::string::npos);
  EXPECT_NE(log().find("session aaaa name=work ended (killed, code -1)"), std::string::npos);
}

TEST_F(HandlersTest, AStoppedVtIsReportedOnceAndTheSessionGoesOn) {
  SessionRecord& s = add_session("aaaa", "work", "xyz");
  // Two upkeep runs log the stopped VT once, since find and rfind meet at the same place. The
  // session keeps running and its output from offset 0 is still readable.
  sessions_upkeep(*state, now());
  sessions_upkeep(*state, now());
  const std::string line = "session aaaa: the VT stopped (a panic); output still flows, snapshots are empty";
  const std::string text = log();
  ASSERT_NE(text.find(line), std::string::npos);
  EXPECT_EQ(text.find(line), text.rfind(line));
  EXPECT_TRUE(s.io.vt_failure_reported);
  EXPECT_FALSE(s.exit_status);
  EXPECT_EQ(session_output_at(s, 0, 10).value_or("?"), "xyz");
}

// A name outside the allowed set is an error. A taken name is an error that echoes request id 7,
// unless if_exists is Attach, which answers with the existing pane id.
TEST_F(HandlersTest, SessionNewRefusesBadAndTakenNames) {
  add_session("aaaa", "work");
  add_session("bbbb", "gone").exit_status = 0;
  size_t c = add_client("c");
  auto opened = [&](session_proto::SessionNew r) {
    handle_session_new(*state, c, r, now());
    auto o = of<session_proto::PaneOpened>(take(c));
    EXPECT_EQ(o.size(), 1u);
    return o.empty() ? session_proto::PaneOpened{} : o[0];
  };
  session_proto::SessionNew r;
  r.request_id = 7;
  r.name = "a b";
  EXPECT_EQ(opened(r).error, std::optional<std::string>("invalid session name \"a b\": expected [A-Za-z0-9_.-]{1,64}"));
  r.name = "work";
  auto o = opened(r);
  EXPECT_EQ(o.request_id, 7u);
  EXPECT_EQ(o.error, std::optional<std::string>("a session named work exists"));
  r.if_exists = session_proto::IfExists::Attach;
  EXPECT_EQ(opened(r).pane_id, std::optional<std::string>("aaaa"));
  // A name equal to an id is not taken; a bad option is the answer.
  r.name = "aaaa";
  r.cwd = "relative";
  EXPECT_EQ(opened(r).error, std::optional<std::string>("cwd: path \"relative\" must be absolute or start with ~/"));
  EXPECT_EQ(state->sessions.size(), 2u);
}

TEST_F(HandlersTest, HostCalls) {
  add_session("aaaa", "work", "xyz");
  size_t c = add_client("c"), other = add_client("o");
  handle_attach(*state, c, session_proto::Attach{"aaaa", std::nullopt, std::nullopt}, now());
  take(c);
  auto call = [&](size_t who, std::string method, JsonValue params = nullptr, std::optional<std::string> pane = {}) {
    session_proto::HostCall h;
    h.request_id = 42;
    h.method = std::move(method);
    h.params = std::move(params);
    h.pane_id = std::move(pane);
    handle_host_call(*state, who, h, now());
    auto r = of<session_proto::HostReply>(take(who));
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? session_proto::HostReply{} : r[0];
  };
  auto sessions = call(c, "daemon.sessions");
  ASSERT_TRUE(sessions.ok);
  // Only the first 120 characters of the dump are compared; they show sorted keys, one client, 80
  // columns and 3 bytes of output.
  EXPECT_EQ(sessions.result->dump().substr(0, 120),
            std::string(
                "[{\"agent\":null,\"clients\":1,\"cols\":80,\"command\":null,\"created\":0,\"cwd\":\"\",\"history\":0,"
                "\"id\":\"aaaa\",\"name\":\"work\",\"output\":3,")
                .substr(0, 120));
  auto who = call(c, "daemon.who");
  ASSERT_TRUE(who.ok);
  // daemon.who lists both greeted clients, and only c shows the session it is attached to.
  EXPECT_EQ(who.result->as_array()->size(), 2u);
  EXPECT_EQ(who.result->dump().find("\"sessions\":[{\"id\":\"aaaa\",\"name\":\"work\"}]") != std::string::npos, true);
  // Unknown methods, QUIC without support, queue.add from a client not attached to the named pane,
  // and an unknown pane each give an error reply that keeps request id 42.
  struct Case {
    size_t who;
    const char* method;
    std::optional<std::string> pane;
    const char* error;
  } cases[] = {
      {c, "queue", std::nullopt, "unsupported method queue"},
      {c, "daemon.whoami", std::nullopt, "unsupported method daemon.whoami"},
      {c, "daemon.quic.bootstrap", std::nullopt, "QUIC unavailable"},
      {other, "queue.add", std::nullopt, "not_attached"},
      {other, "queue.add", std::string("work"), "not_attached"},
      {c, "queue.add", std::string("nosuch"), "gone"},
  };
  for (const auto& k : cases) {
    auto r = call(k.who, k.method, nullptr, k.pane);
    EXPECT_FALSE(r.ok) << k.method;
    EXPECT_EQ(r.error, std::optional<std::string>(k.error)) << k.method;
    EXPECT_EQ(r.request_id, 42u);
  }
  auto info = call(c, "daemon.info");
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.result->get("version")->dump(), "\"0.6.0\"");
  // No update is pending, so "pending" is JSON null.
  EXPECT_TRUE(info.result->get("pending")->is_null());
}

// A runtime that records what reaches it, and takes requests while `open`.
class RecordingRuntime : public RuntimeBridge {
 public:
  void handle_events(DaemonState&) override {}
  void configure(const DaemonConfig&, const std::string&) override {}
  void send_pane_list(const DaemonState&) override {}
  // It refuses once open is false; otherwise it records the method and parameters and accepts.
  bool forward(std::uint64_t, std::uint32_t, std::string method, JsonValue params) override {
    if (!open) return false;
    forwarded.emplace_back(std::move(method), std::move(params));
    return true;
  }
  void stop(DaemonState&) override {}
  bool open = true;
  std::vector<std::pair<std::string, JsonValue>> forwarded;
};

TEST_F(HandlersTest, YonderCallsForwardOnlyRemoteCommandsWithTheirArguments) {
  auto owned = std::make_unique<RecordingRuntime>();
  RecordingRuntime& rt = *owned;
  state->runtime = std::move(owned);
  size_t c = add_client("c");
  auto call = [&](const char* params) {
    session_proto::HostCall h;
    h.request_id = 9;
    h.method = "daemon.yonder.call";
    h.params = params ? *JsonValue::parse(params) : JsonValue();
    handle_host_call(*state, c, h, now());
    return of<session_proto::HostReply>(take(c));
  };
  // These are refused with the same error and nothing is forwarded: commands that do not start
  // with "remote.", a non-string command, an array, an object without command, and null
  // parameters.
  for (const char* refused : {R"({"command":"status"})", R"({"command":"remote"})", R"({"command":7})",
                              R"(["remote.status"])", R"({"args":{}})", static_cast<const char*>(nullptr)}) {
    auto r = call(refused);
    ASSERT_EQ(r.size(), 1u) << (refused ? refused : "null");
    EXPECT_FALSE(r[0].ok);
    EXPECT_EQ(r[0].error, std::optional<std::string>("expected a remote.* runtime command"));
  }
  EXPECT_TRUE(rt.forwarded.empty());

  // Forwarded calls are answered later; absent arguments are an empty object.
  EXPECT_TRUE(call(R"({"command":"remote.status"})").empty());
  EXPECT_TRUE(call(R"({"command":"remote.","args":null})").empty());
  EXPECT_TRUE(call(R"({"command":"remote.share.list","args":[1]})").empty());
  ASSERT_EQ(rt.forwarded.size(), 3u);
  EXPECT_EQ(rt.forwarded[0].first, "remote.status");
  EXPECT_EQ(rt.forwarded[0].second.dump(), "{}");
  EXPECT_EQ(rt.forwarded[1].second.dump(), "null");
  EXPECT_EQ(rt.forwarded[2].second.dump(), "[1]");

  // A runtime that no longer takes requests answers as a stopped one: its
  // error object, as the reply's error text.
  rt.open = false;
  // The refusal comes back at once as an error with no result.
  auto r = call(R"({"command":"remote.status"})");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0].ok);
  EXPECT_FALSE(r[0].result);
  EXPECT_EQ(r[0].error, std::optional<std::string>(yonder_runtime::stopped_reply().dump()));
}

}  // namespace
}  // namespace vorn::daemon
