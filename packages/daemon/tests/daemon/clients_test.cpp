// Client connections on the poll loop: the greeting, framing rules, what
// arrives with the end of stream, time-outs, acknowledgements, closing, and
// answers whose snapshots arrive in pieces.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include "daemon_fixture.hpp"
#include "vorn/base/base64.hpp"
#include "vorn/daemon/daemon/clients.hpp"
#include "vorn/daemon/daemon/handler.hpp"

namespace vorn::daemon {
namespace {

using testing::encode_frame;
using testing::queued_messages;
using testing::SocketPair;

// Each test starts with one client record, id 7, whose socket is the daemon end of a non-blocking
// socket pair, so client_read and client_write work on a real socket that the test feeds through
// peer_end. The host and user names set here are the ones the welcome must carry.
struct ClientsTest : testing::StateFixture {
  SocketPair pair;

  ClientsTest() {
    state->host_name = "host";
    state->user_name = "alice";
    ClientRecord c;
    c.id = 7;
    // The record's UniqueFd takes the daemon end; the SocketPair destructor closes only peer_end,
    // so each descriptor has one owner.
    c.socket = UniqueFd(pair.daemon_end);
    // Connection time comes from the manual clock, so HelloTimeout measures its ten seconds from
    // here.
    c.connected_at = now();
    state->clients.push_back(std::move(c));
  }
  // This is a reference into the vector, and a push_back can move the records. FrameLengthLimit
  // reaches its second client by index after adding it and keeps using this call for the first.
  ClientRecord& client() { return state->clients[0]; }
  // An ASSERT inside a helper returns only from the helper, but the failure still fails the test.
  // It passes only when the whole string goes in one send.
  void peer_send(const std::string& bytes) {
    ASSERT_EQ(::send(pair.peer_end, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
  }
  // The defaults give the label "tester (linux, c1)" that the log checks look for.
  static session_proto::Message hello(uint32_t proto = 1, std::string platform = "linux") {
    return session_proto::DHello{proto, "tester", session_proto::ClientPlatform::from_text(platform), "c1"};
  }
};

// Each case sends one first message to a fresh client and checks whether it was greeted, whether
// it is closing, and which frames were queued.
TEST_F(ClientsTest, GreetingOutcomes) {
  struct Case {
    const char* what;
    session_proto::Message first;
    bool greeted;
    std::optional<session_proto::DError> error;
  } cases[] = {
      {"valid hello", hello(), true, std::nullopt},
      {"another message first", session_proto::DPing{}, false,
       session_proto::DError{"bad_hello", "the first message must be D_HELLO"}},
      {"protocol 2", hello(2), false,
       session_proto::DError{"proto_mismatch", "this vornd speaks proto 1, the client 2"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fresh record stops the previous case's hello and closing flag from carrying over.
    // Messages are only queued in output here, never written, so the record needs no socket.
    client() = ClientRecord{};
    handle_client_message(*state, 0, c.first, now());
    auto out = queued_messages(client());
    EXPECT_EQ(client().hello.has_value(), c.greeted);
    // A refused greeting sets closing, not dead, so the queued DError can still be written before
    // the connection ends.
    EXPECT_EQ(client().closing, !c.greeted);
    if (c.error) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(std::get<session_proto::DError>(out[0]), *c.error);
    } else {
      // A valid greeting queues exactly two frames: the welcome first, then the pane list.
      ASSERT_EQ(out.size(), 2u);
      auto& w = std::get<session_proto::DWelcome>(out[0]);
      EXPECT_EQ(w.proto, 1u);
      EXPECT_EQ(w.version, "0.6.0");
      EXPECT_EQ(w.hostname, "host");
      EXPECT_EQ(w.os, "linux");
      EXPECT_EQ(w.arch, "x86_64");
      EXPECT_EQ(w.user, "alice");
      EXPECT_EQ(w.caps.size(), 9u);
      EXPECT_EQ(w.caps.back(), "host_call:daemon.info");
      EXPECT_TRUE(std::get<session_proto::PaneList>(out[1]).panes.empty());
    }
  }
  // Only the valid case logs a connect line, and it uses the label built from the hello.
  EXPECT_NE(log().find("connect tester (linux, c1)\n"), std::string::npos);
}

// After a greeting, a second hello and a Viewport are dropped without an answer and only the ping
// gets a DPong. The label still says plan9, so the second hello did not replace the first.
TEST_F(ClientsTest, AfterGreetingPingIsAnsweredAndOthersDropped) {
  handle_client_message(*state, 0, hello(1, "plan9"), now());
  // This discards the welcome and pane list of the first hello, so only later answers are counted.
  client().output.clear();
  handle_client_message(*state, 0, hello(), now());
  handle_client_message(*state, 0, session_proto::Viewport{}, now());
  handle_client_message(*state, 0, session_proto::DPing{}, now());
  auto out = queued_messages(client());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<session_proto::DPong>(out[0]));
  EXPECT_EQ(client_label(client()), "tester (plan9, c1)");
  EXPECT_FALSE(client().closing);
}

// The pane list keeps the order of state->sessions and leaves out any session that has an exit
// status.
TEST_F(ClientsTest, PaneListHoldsLiveSessionsInOrder) {
  for (const char* id : {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "cccccccccccccccc"}) {
    SessionRecord s;
    s.id = id;
    state->sessions.push_back(std::move(s));
  }
  // Any exit status, even 0, makes the middle session ended, so "bbbb" is missing from the list.
  state->sessions[1].exit_status = 0;
  handle_client_message(*state, 0, hello(), now());
  auto out = queued_messages(client());
  ASSERT_EQ(out.size(), 2u);
  auto& panes = std::get<session_proto::PaneList>(out[1]).panes;
  ASSERT_EQ(panes.size(), 2u);
  EXPECT_EQ(panes[0].pane_id, "aaaaaaaaaaaaaaaa");
  EXPECT_EQ(panes[1].pane_id, "cccccccccccccccc");
}

// A client without a hello is named by its id. A greeted client is named by its hello fields, with
// the newline written as \x0a so the label stays on one log line.
TEST_F(ClientsTest, Labels) {
  EXPECT_EQ(client_label(client()), "connection 7");
  client().hello = HelloInfo{"evil\n2026-01-01T00:00:00Z start", "linux", "x"};
  EXPECT_EQ(client_label(client()), "evil\\x0a2026-01-01T00:00:00Z start (linux, x)");
}

// A DPing and then a hello arrive in one read. The ping is refused with bad_hello, and the hello
// behind it in the same buffer is never handled, so only one frame is queued and no hello is
// recorded.
TEST_F(ClientsTest, MessagesAfterARefusedGreetingAreNotHandled) {
  peer_send(encode_frame(session_proto::DPing{}) + encode_frame(hello()));
  client_read(*state, 0, now());
  auto out = queued_messages(client());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<session_proto::DError>(out[0]).code, "bad_hello");
  EXPECT_FALSE(client().hello);
}

TEST_F(ClientsTest, FramesArrivingWithEndOfStreamAreAnswered) {
  peer_send(encode_frame(hello()) + encode_frame(session_proto::DPing{}));
  ::shutdown(pair.peer_end, SHUT_WR);
  client_read(*state, 0, now());
  // A read that empties the socket ends there: the end of stream is the
  // next read, which the loop's poll reports as readable.
  EXPECT_FALSE(client().closing);
  // This read sees the end of stream. Three answers are then queued (welcome, pane list, pong),
  // and closing is set without dead.
  client_read(*state, 0, now());
  auto out = queued_messages(client());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<session_proto::DPong>(out[2]));
  EXPECT_TRUE(client().closing);
  EXPECT_FALSE(client().dead);
  // Writing the queued answers of a closing client with nothing else left makes the record dead.
  client_write(client());
  EXPECT_TRUE(client().dead);
  // The half-closed peer still reads every answer.
  std::string got(4096, '\0');
  ssize_t n = ::recv(pair.peer_end, got.data(), got.size(), 0);
  ASSERT_GT(n, 0);
  session_proto::FrameDecoder d;
  d.push(std::string_view(got.data(), n));
  int frames = 0;
  // The loop stops at the first call that yields no message or an error; every complete frame
  // before that is counted.
  while (true) {
    auto m = d.next();
    if (!m || !m->has_value()) break;
    ++frames;
  }
  EXPECT_EQ(frames, 3);
}

// Three malformed raw frames sit between the hello and a ping. Each is skipped without ending the
// connection, so the queue holds the welcome, the pane list and the pong.
TEST_F(ClientsTest, UndecodableFramesAreSkipped) {
  std::string unknown = std::string(
      "\0\0\0\2\x0e"
      "x",
      6);
  std::string empty = std::string("\0\0\0\0", 4);
  std::string bad_json = std::string("\0\0\0\3\x70{x", 7);
  peer_send(encode_frame(hello()) + unknown + empty + bad_json + encode_frame(session_proto::DPing{}));
  client_read(*state, 0, now());
  auto out = queued_messages(client());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<session_proto::DPong>(out[2]));
  EXPECT_FALSE(client().dead);
}

TEST_F(ClientsTest, FrameLengthLimit) {
  // Exactly the limit waits for its payload; one byte more kills the connection.
  peer_send(std::string("\x01\x00\x00\x00", 4));
  client_read(*state, 0, now());
  EXPECT_FALSE(client().dead);

  // The second client gets its own socket pair so the half-received header on the first socket
  // cannot mix with this one.
  SocketPair other;
  ClientRecord c;
  c.socket = UniqueFd(other.daemon_end);
  state->clients.push_back(std::move(c));
  std::string header("\x01\x00\x00\x01", 4);
  ASSERT_EQ(::send(other.peer_end, header.data(), 4, 0), 4);
  // Index 1 is the client added just above. Its header alone is enough to mark it dead; no payload
  // is sent.
  client_read(*state, 1, now());
  EXPECT_TRUE(state->clients[1].dead);
}

TEST_F(ClientsTest, PeerCloseMakesTheConnectionDeadAfterItsAnswers) {
  ::close(pair.peer_end);
  pair.peer_end = -1;
  // Reading a closed peer only sets closing. The record becomes dead on the next write, once its
  // (here empty) output is flushed.
  client_read(*state, 0, now());
  EXPECT_TRUE(client().closing);
  client_write(client());
  EXPECT_TRUE(client().dead);
}

// Exactly ten seconds after connecting the client survives, and one millisecond later it is dead,
// so the limit is exclusive. A greeted client is never timed out, even after an hour.
TEST_F(ClientsTest, HelloTimeout) {
  clock.advance(std::chrono::seconds(10));
  hello_timeouts(*state, now());
  EXPECT_FALSE(client().dead);
  clock.advance(std::chrono::milliseconds(1));
  hello_timeouts(*state, now());
  EXPECT_TRUE(client().dead);

  client().dead = false;
  client().hello = HelloInfo{"a", "linux", "b"};
  clock.advance(std::chrono::hours(1));
  hello_timeouts(*state, now());
  EXPECT_FALSE(client().dead);
}

// The input table is keyed by session id and then by client id. Client "c1" is attached to "s1",
// so its entry produces an InputAck with the value 5. The entry for "other" belongs to no
// connected client.
TEST_F(ClientsTest, InputAcknowledgements) {
  client().hello = HelloInfo{"a", "linux", "c1"};
  client().attachments.push_back(Attachment{"s1", 0, 0, 0});
  state->input_seq_table["s1"]["c1"] = InputSeqEntry{5, 0};
  state->input_seq_table["s1"]["other"] = InputSeqEntry{9, 9};
  EXPECT_TRUE(input_seq_pending(state->input_seq_table));

  input_acks(*state, now());  // less than 100 ms since the last run
  EXPECT_TRUE(queued_messages(client()).empty());
  clock.advance(std::chrono::milliseconds(100));
  // The fixture sets last_input_ack to the start time, so 100 ms later the first run is due.
  input_acks(*state, now());
  auto out = queued_messages(client());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<session_proto::InputAck>(out[0]), (session_proto::InputAck{"s1", 5}));
  EXPECT_FALSE(input_seq_pending(state->input_seq_table));

  clock.advance(std::chrono::milliseconds(100));
  // The queue still holds only the one ack: a run with nothing pending sends nothing more.
  input_acks(*state, now());
  EXPECT_EQ(queued_messages(client()).size(), 1u);
}

// With no output only POLLIN is asked for. Queued output adds POLLOUT, and closing drops POLLIN.
TEST_F(ClientsTest, PollEvents) {
  EXPECT_EQ(client_poll_events(*state, client()), POLLIN);
  client().output = "xyz";
  EXPECT_EQ(client_poll_events(*state, client()), POLLIN | POLLOUT);
  client().closing = true;
  EXPECT_EQ(client_poll_events(*state, client()), POLLOUT);
  client().closing = false;
  client().output.clear();

  SessionRecord s;
  s.id = "0123456789abcdef";
  // A session attached by this client with 1048576 bytes of pending input turns off reading
  // entirely (events 0). One byte less turns POLLIN back on, so reading is held back only at or
  // above that size.
  s.pending_input.assign(1048576, 'x');
  state->sessions.push_back(std::move(s));
  client().attachments.push_back(Attachment{"0123456789abcdef", 0, 0, 0});
  EXPECT_EQ(client_poll_events(*state, client()), 0);
  state->sessions[0].pending_input.pop_back();
  EXPECT_EQ(client_poll_events(*state, client()), POLLIN);
}

// Dead records are removed whether greeted or not, and the living one keeps its place. Only the
// greeted one gets a disconnect line; the silent client 8 leaves nothing in the log.
TEST_F(ClientsTest, RemovingDeadClientsLogsGreetedOnes) {
  client().hello = HelloInfo{"app", "macos", "id9"};
  client().dead = true;
  ClientRecord silent;
  silent.id = 8;
  silent.dead = true;
  state->clients.push_back(std::move(silent));
  ClientRecord alive;
  alive.id = 9;
  state->clients.push_back(std::move(alive));
  remove_dead_clients(*state, now());
  ASSERT_EQ(state->clients.size(), 1u);
  EXPECT_EQ(state->clients[0].id, 9u);
  std::string text = log();
  EXPECT_NE(text.find("disconnect app (macos, id9)\n"), std::string::npos);
  EXPECT_EQ(text.find("connection 8"), std::string::npos);
}

}  // namespace
}  // namespace vorn::daemon

namespace vorn::daemon {
namespace {

// The client has an AttachOk for pane "aaaa" at offset 42 queued as pending, and its snapshot is
// filled from the channel's receiving end. The test keeps the sending end as worker and plays the
// snapshot worker by sending pieces.
struct AnswerPiecesTest : ClientsTest {
  Sender<SnapshotPiece> worker;

  AnswerPiecesTest() {
    auto [tx, rx] = make_channel<SnapshotPiece>();
    worker = std::move(tx);
    client().attachments.push_back(Attachment{"aaaa", 0, 0, 0});
    session_proto::AttachOk ok;
    ok.pane_id = "aaaa";
    ok.offset = 42;
    client_queue_pending(client(), "aaaa", std::move(rx), ok);
  }
  // This builds the complete answer that the pieces should add up to, so its encoded frame can be
  // compared byte for byte with output.
  static session_proto::AttachOk with_snapshot(std::string text) {
    session_proto::AttachOk ok;
    ok.pane_id = "aaaa";
    ok.offset = 42;
    ok.snapshot = std::move(text);
    return ok;
  }
};

TEST_F(AnswerPiecesTest, TheFrameGoesOutAsThePiecesArriveAndWhatCameLaterFollows) {
  const std::string text = base64_encode(std::string(3000, 's'));
  // The pong is queued while the answer is still pending. It must wait behind that answer, not
  // jump ahead of it.
  client_queue_message(client(), session_proto::DPong{});  // queued after the answer
  // No piece has arrived, so nothing is written and the attachment keeps awaiting its snapshot.
  EXPECT_FALSE(client_take_answers(client()));
  EXPECT_TRUE(client().output.empty());
  EXPECT_TRUE(client().attachments[0].awaiting_snapshot);

  // The first piece carries the total text length, which lets the frame head go out before the
  // text is complete. Output then holds everything up to and including the first 1000 characters
  // of the snapshot.
  worker.send(SnapshotPiece{text.size(), text.substr(0, 1000)});
  EXPECT_FALSE(client_take_answers(client()));
  // frame.find(text) gives where the snapshot text starts inside the complete frame, so the prefix
  // check covers the head plus the first piece.
  const std::string frame = encode_frame(with_snapshot(text));
  EXPECT_TRUE(client().output == frame.substr(0, frame.find(text) + 1000));
  EXPECT_TRUE(client().attachments[0].awaiting_snapshot);

  // Later pieces carry no total. The last one completes the text, so the frame ends and the
  // held-back pong follows.
  worker.send(SnapshotPiece{{}, text.substr(1000)});
  EXPECT_FALSE(client_take_answers(client()));
  EXPECT_EQ(client().output, frame + encode_frame(session_proto::DPong{}));
  EXPECT_FALSE(client().attachments[0].awaiting_snapshot);
  EXPECT_TRUE(client().pending.empty());
  EXPECT_FALSE(client().dead);
}

// Each piece is answer_output_fill bytes. After one take the output holds the head and less than
// two pieces, and the true result shows pieces are still waiting.
TEST_F(AnswerPiecesTest, PiecesWaitWhileTheConnectionHasEnoughToWrite) {
  const std::string piece(answer_output_fill, 'A');
  worker.send(SnapshotPiece{3 * piece.size(), piece});
  worker.send(SnapshotPiece{{}, piece});
  worker.send(SnapshotPiece{{}, piece});
  EXPECT_TRUE(client_take_answers(client()));
  const size_t first = client().output.size();
  EXPECT_LT(first, 2 * piece.size());
  // Written out, the next piece follows.
  client().output_written = client().output.size();
  EXPECT_TRUE(client_take_answers(client()));
  EXPECT_EQ(client().output.size(), first + piece.size());
  client().output_written = client().output.size();
  // The third piece finishes the frame: the result is false and nothing is pending.
  EXPECT_FALSE(client_take_answers(client()));
  EXPECT_TRUE(client().pending.empty());
}

// A closing client whose answer is only half written is not made dead. Only after the whole frame
// is out does the write end it, and the peer receives exactly that one frame.
TEST_F(AnswerPiecesTest, APeerThatShutItsSideGetsItsAnswerWholeBeforeTheEnd) {
  client().closing = true;
  // The 8 here is the promised text length, which the two four-byte pieces add up to.
  worker.send(SnapshotPiece{8, "AAAA"});
  client_take_answers(client());
  client_write(client());
  EXPECT_FALSE(client().dead);  // half a frame is out
  worker.send(SnapshotPiece{{}, "BBBB"});
  client_take_answers(client());
  client_write(client());
  EXPECT_TRUE(client().dead);
  char got[256];
  const ssize_t n = ::recv(pair.peer_end, got, sizeof got, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(got, static_cast<size_t>(n)), encode_frame(with_snapshot("AAAABBBB")));
}

TEST_F(AnswerPiecesTest, AWorkerThatStopsFirstGivesAnAnswerWithoutASnapshot) {
  // Assigning an empty Sender drops the only sender, so the channel ends before any piece arrives.
  worker = Sender<SnapshotPiece>();
  // The answer then goes out at once with an empty snapshot, and the connection stays alive.
  EXPECT_FALSE(client_take_answers(client()));
  const auto queued = queued_messages(client());
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(std::get<session_proto::AttachOk>(queued[0]).snapshot, "");
  EXPECT_FALSE(client().dead);
}

// In every case a frame whose head promises a size the pieces cannot honour kills the connection.
// The close column only says whether the test drops the sender.
TEST_F(AnswerPiecesTest, AFrameThatCannotBeFinishedEndsTheConnection) {
  struct Case {
    const char* what;
    std::vector<SnapshotPiece> pieces;
    bool close;
  };
  const Case cases[] = {
      {"the worker stops half-way", {{8, "AAAA"}}, true},
      {"more text than the head promised", {{8, "AAAA"}, {{}, "BBBBBBBB"}}, false},
      {"a frame over the limit", {{session_proto::PLAIN_FRAME_LIMIT, ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [tx, rx] = make_channel<SnapshotPiece>();
    // Each case resets dead, the pending answers and the output, so the previous case's broken
    // frame does not carry over.
    client().dead = false;
    client().pending.clear();
    client().output.clear();
    client_queue_pending(client(), "aaaa", std::move(rx), session_proto::AttachOk{});
    for (const auto& p : c.pieces) tx.send(p);
    // Dropping the sender after the half piece leaves the promised eight characters short.
    if (c.close) tx = Sender<SnapshotPiece>();
    client_take_answers(client());
    EXPECT_TRUE(client().dead);
  }
}

}  // namespace
}  // namespace vorn::daemon
