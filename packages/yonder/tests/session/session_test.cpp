// A host and a client engine wired in memory through a whole session, and
// the frame layer's refusal of tampered, truncated, replayed, reordered and
// misplaced frames.
#include "vorn/yonder/session/session.hpp"

#include <gtest/gtest.h>

#include "session/fixture.hpp"
#include "vorn/base/base64.hpp"

namespace vorn::yonder {
namespace {

using testing::events_of;
using testing::only_event;
using testing::Peers;

std::string_view code_of(const SessionStatus& r) { return r.ok() ? "ok" : r.error().code_text(); }

TEST(E2eSession, WholeSessionInMemory) {
  Peers p;
  p.start();
  // HELLO, HELLO, automatic JOIN, JOIN_OK.
  p.pump();
  ASSERT_EQ(p.host->state, E2eSessionState::Joined);
  ASSERT_EQ(p.client->state, E2eSessionState::Joined);
  EXPECT_TRUE(p.host->peer_authenticated);
  EXPECT_TRUE(p.client->peer_authenticated);
  auto host_events = p.host->take_events();
  ASSERT_EQ(host_events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ev::HandshakeDone>(host_events[0]));
  EXPECT_TRUE(std::holds_alternative<ev::Joined>(host_events[1]));
  auto join_ok = events_of<ev::JoinOk>(*p.client);
  ASSERT_EQ(join_ok.size(), 1u);
  EXPECT_EQ(join_ok[0].host_name, "box");
  EXPECT_EQ(join_ok[0].permission, session_proto::Permission::Type);
  EXPECT_TRUE(join_ok[0].resume);

  // ATTACH: the host engine passes it on; the owner answers ATTACH_OK.
  ASSERT_TRUE(e2e_send_message(*p.client, session_proto::Attach{"p1", 100, 4}).ok());
  p.pump();
  auto attach = only_event<ev::Attach>(*p.host);
  EXPECT_EQ(attach.pane_id, "p1");
  EXPECT_EQ(attach.from, 100u);
  EXPECT_EQ(attach.input_seq, 4u);
  auto number = e2e_send_attach_ok(*p.host, "p1", 80, 24, "\x1b[Hscreen", AttachResume{100, false, 4});
  ASSERT_TRUE(number.ok());
  EXPECT_EQ(*number, 0u);
  p.pump();
  auto ok = only_event<ev::AttachOk>(*p.client);
  EXPECT_EQ(ok.pane_id, "p1");
  EXPECT_EQ(ok.snapshot, "\x1b[Hscreen");
  EXPECT_EQ(ok.epoch, 1u);
  EXPECT_EQ(ok.offset, 100u);
  EXPECT_EQ(ok.input_seq, 4u);
  EXPECT_EQ(ok.permission, session_proto::Permission::Type);

  // OUTPUT until the window closes, then ACK opens it again.
  std::string chunk(16384, 'x');
  std::size_t sent = 0;
  while (p.host->output_window_open("p1")) {
    ASSERT_TRUE(e2e_send_output(*p.host, "p1", chunk).ok());
    sent += chunk.size();
  }
  EXPECT_GT(p.host->unacked_bytes("p1"), kHostUnackedLimit);
  auto blocked = e2e_send_output(*p.host, "p1", "more");
  EXPECT_EQ(code_of(blocked), "backpressure");
  EXPECT_EQ(blocked.error().text(), "pane p1 has " + std::to_string(sent) + " unacknowledged bytes in flight");
  p.pump();
  auto outputs = events_of<ev::Output>(*p.client);
  std::size_t received = 0;
  for (auto& o : outputs) {
    EXPECT_EQ(o.pane_id, "p1");
    received += o.data.size();
  }
  EXPECT_EQ(received, sent);
  // An ACK of an old epoch releases nothing; one of this epoch does, and
  // never more than was sent.
  ASSERT_TRUE(e2e_send_message(*p.client, session_proto::Ack{"p1", received, 0}).ok());
  p.pump();
  EXPECT_EQ(p.host->unacked_bytes("p1"), sent);
  ASSERT_TRUE(e2e_send_message(*p.client, session_proto::Ack{"p1", received + 999, 1}).ok());
  p.pump();
  EXPECT_EQ(p.host->unacked_bytes("p1"), 0u);
  EXPECT_TRUE(p.host->output_window_open("p1"));
  EXPECT_EQ(events_of<ev::Ack>(*p.host).size(), 2u);

  // INPUT and INPUT_SEQ; the client's sequences continue after ATTACH_OK's 4.
  ASSERT_TRUE(e2e_send_input(*p.client, "p1", "ls\r").ok());
  auto seq = e2e_send_input_seq(*p.client, "p1", "pwd\r");
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(*seq, 5u);
  p.pump();
  auto inputs = events_of<ev::Input>(*p.host);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0], (ev::Input{"p1", "ls\r", std::nullopt}));
  EXPECT_EQ(inputs[1], (ev::Input{"p1", "pwd\r", 5}));
  ASSERT_TRUE(e2e_send_input_ack(*p.host, "p1", 5).ok());
  p.pump();
  EXPECT_EQ(only_event<ev::InputAck>(*p.client).seq, 5u);

  // RESYNC: a new epoch; the client follows it.
  ASSERT_TRUE(e2e_send_message(*p.client, session_proto::ResyncRequest{"p1"}).ok());
  p.pump();
  EXPECT_EQ(only_event<ev::ResyncRequest>(*p.host).pane_id, "p1");
  ASSERT_TRUE(e2e_send_output(*p.host, "p1", "abc").ok());
  ASSERT_TRUE(e2e_send_resync(*p.host, "p1", "fresh", 100, 30, 5000).ok());
  EXPECT_EQ(p.host->unacked_bytes("p1"), 0u);
  EXPECT_EQ(p.host->flow("p1")->epoch, 2u);
  p.pump();
  auto resync = only_event<ev::Resync>(*p.client);
  EXPECT_EQ(resync.snapshot, "fresh");
  EXPECT_EQ(resync.epoch, 2u);
  EXPECT_EQ(resync.offset, 5000u);
  EXPECT_EQ(p.client->flow("p1")->epoch, 2u);

  // UPLOAD in two pieces.
  ASSERT_TRUE(e2e_send_message(*p.client, session_proto::UploadBegin{9, "notes/../report.txt", 6}).ok());
  ASSERT_TRUE(e2e_send_message(*p.client, session_proto::UploadData{9, "abc"}).ok());
  ASSERT_TRUE(e2e_send_message(*p.client, session_proto::UploadData{9, "def"}).ok());
  p.pump();
  auto upload = only_event<ev::UploadComplete>(*p.host);
  EXPECT_EQ(upload, (ev::UploadComplete{9, "report.txt", "abcdef"}));
  ASSERT_TRUE(e2e_send_upload_done(*p.host, 9, "/home/u/Downloads/report.txt", std::nullopt).ok());
  p.pump();
  EXPECT_EQ(only_event<ev::UploadDone>(*p.client).path, "/home/u/Downloads/report.txt");

  // HOST_CALL and its reply.
  JsonValue params = JsonValue::object();
  params["session_id"] = "s-1";
  ASSERT_TRUE(e2e_send_message(*p.client, session_proto::HostCall{3, "p1", "agent.outline", params}).ok());
  p.pump();
  auto call = only_event<ev::HostCall>(*p.host);
  EXPECT_EQ(call.method, "agent.outline");
  ASSERT_TRUE(e2e_send_host_reply(*p.host, 3, true, JsonValue("outline"), std::nullopt).ok());
  p.pump();
  auto reply = only_event<ev::HostReply>(*p.client);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.result, JsonValue("outline"));

  // TUNNEL: open, data both ways, close.
  ASSERT_TRUE(e2e_send_tunnel_open(*p.client, 4, 8080).ok());
  p.pump();
  EXPECT_EQ(only_event<ev::TunnelOpen>(*p.host), (ev::TunnelOpen{4, 8080}));
  ASSERT_TRUE(e2e_send_tunnel_opened(*p.host, 4, std::nullopt).ok());
  ASSERT_TRUE(e2e_send_tunnel_data(*p.host, 4, "HTTP/1.1 200").ok());
  ASSERT_TRUE(e2e_send_tunnel_data(*p.client, 4, "GET /").ok());
  p.pump();
  auto at_client = p.client->take_events();
  ASSERT_EQ(at_client.size(), 2u);
  EXPECT_TRUE(std::get<ev::TunnelOpened>(at_client[0]).ok);
  EXPECT_EQ(std::get<ev::TunnelData>(at_client[1]).data, "HTTP/1.1 200");
  EXPECT_EQ(only_event<ev::TunnelData>(*p.host).data, "GET /");
  ASSERT_TRUE(e2e_send_tunnel_close(*p.client, 4).ok());
  p.pump();
  EXPECT_EQ(only_event<ev::TunnelClosed>(*p.host).tunnel_id, 4u);
  EXPECT_EQ(code_of(e2e_send_tunnel_data(*p.host, 4, "late")), "tunnel_not_open");

  // BYE closes both ends.
  ASSERT_TRUE(e2e_send_message(*p.client, session_proto::Bye{"done"}).ok());
  p.pump();
  EXPECT_EQ(only_event<ev::Bye>(*p.host).reason, "done");
  EXPECT_EQ(p.host->state, E2eSessionState::Closed);
  EXPECT_EQ(code_of(e2e_send_output(*p.host, "p1", "x")), "closed");
  EXPECT_EQ(code_of(e2e_send_message(*p.host, session_proto::Bye{"again"})), "closed");
}

TEST(E2eSession, JoinWithPin) {
  struct Case {
    const char* name;
    std::optional<std::string> client_pin;
    bool joins;
  };
  for (const Case& c : {Case{"right", "2468", true}, Case{"wrong", "1111", false}, Case{"none", std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    Peers p;
    E2eOptions host = Peers::host_options();
    host.pin = "2468";
    host.pin_required = true;
    E2eOptions client = Peers::client_options();
    client.join_pin = c.client_pin;
    p.join(host, client);
    EXPECT_EQ(p.host->joined(), c.joins);
    EXPECT_EQ(p.client->joined(), c.joins);
    if (!c.joins) {
      auto failed = only_event<ev::JoinFailed>(*p.client);
      EXPECT_EQ(failed.reason, session_proto::JoinFailReason::Pin);
      EXPECT_EQ(failed.tries_left, 2u);
      EXPECT_EQ(p.host->take_join_refusal(), JoinRefusal::Pin);
      EXPECT_EQ(p.host->take_join_refusal(), JoinRefusal::None);
    }
  }
}

// Wrong, wrong, wrong locks the PIN on the session; the right PIN is then
// refused too. A right PIN in between resets the count.
TEST(E2eSession, PinTriesAndLockOut) {
  Peers p;
  E2eOptions host = Peers::host_options();
  host.pin = "2468";
  host.pin_required = true;
  host.pin_tries = 3;
  E2eOptions client = Peers::client_options();
  client.auto_join = false;
  p.join(host, client);
  ASSERT_EQ(p.client->state, E2eSessionState::Established);

  auto attempt = [&](const char* pin) {
    EXPECT_TRUE(e2e_send_join(*p.client, std::string(pin)).ok());
    p.pump();
    auto failed = events_of<ev::JoinFailed>(*p.client);
    return failed.empty() ? std::optional<ev::JoinFailed>() : failed.front();
  };
  EXPECT_EQ(attempt("0000")->tries_left, 2u);
  EXPECT_EQ(p.host->pin_tries_left(), 2u);
  EXPECT_EQ(attempt("0000")->tries_left, 1u);
  auto third = attempt("0000");
  EXPECT_EQ(third->reason, session_proto::JoinFailReason::PinRetired);
  EXPECT_EQ(third->tries_left, 0u);
  EXPECT_EQ(events_of<ev::PinLocked>(*p.host).size(), 1u);
  EXPECT_EQ(p.host->take_join_refusal(), JoinRefusal::PinRetired);
  auto fourth = attempt("2468");
  EXPECT_EQ(fourth->reason, session_proto::JoinFailReason::PinRetired);
  EXPECT_FALSE(p.host->joined());

  Peers q;
  q.join(host, client);
  auto retry = [&](const char* pin) {
    EXPECT_TRUE(e2e_send_join(*q.client, std::string(pin)).ok());
    q.pump();
    auto failed = events_of<ev::JoinFailed>(*q.client);
    return failed.empty() ? std::optional<ev::JoinFailed>() : failed.front();
  };
  EXPECT_EQ(retry("0000")->tries_left, 2u);
  EXPECT_FALSE(retry("2468").has_value());
  EXPECT_TRUE(q.host->joined());
  EXPECT_EQ(retry("0000")->tries_left, 2u);  // the count started again
}

// Only HELLO travels in plaintext: nothing else may move a session before
// its keys exist.
TEST(E2eSession, PlaintextBeforeTheHandshakeIsOnlyHello) {
  const session_proto::Message messages[] = {
      session_proto::JoinOk{}, session_proto::JoinFail{},  session_proto::Bye{"x"},
      session_proto::Join{},   session_proto::PaneList{},  session_proto::Detach{"p"},
      session_proto::Resize{}, session_proto::PaneState{}, session_proto::UploadDone{}};
  for (const session_proto::Message& m : messages) {
    for (E2eRole role : {E2eRole::Client, E2eRole::Host}) {
      SCOPED_TRACE(std::string(session_proto::message_tag(m)) + " to " + std::string(role_name(role)));
      Peers p;
      p.start();
      E2eSession& s = role == E2eRole::Client ? *p.client : *p.host;
      s.take_outbound();
      Bytes frame;
      append_frame_header(frame, 0);
      frame.push_back(0x00);
      auto payload = session_proto::proto_encode_message(m);
      frame.insert(frame.end(), payload->begin(), payload->end());
      auto r = e2e_receive_frame(s, frame);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code_text(), "unexpected_message");
      char want[64];
      std::snprintf(want, sizeof want, "message type 0x%02x is not allowed in state handshake",
                    static_cast<unsigned>(session_proto::message_type(m)));
      EXPECT_EQ(r.error().text(), want);
      EXPECT_EQ(s.state, E2eSessionState::Handshake);
      EXPECT_TRUE(s.events.empty());
      EXPECT_TRUE(s.outbound.empty());
    }
  }
}

// A replayed HELLO gets an answer and keys, but no sealed frame of the peer
// ever opens, so the peer never counts as authenticated.
TEST(E2eSession, ReplayedHelloAuthenticatesNothing) {
  Peers p;
  p.start();
  Bytes client_hello = p.client->outbound.front();
  p.pump();
  ASSERT_TRUE(p.host->joined());

  // A new host session draws a new ephemeral key and nonce.
  auto fresh = e2e_session_new(
      Peers::host_options(), p.host_id, p.client_id.sign_pk, p.client_id.kx_pk, p.pair_key,
      testing::scripted_random({testing::bytes32(testing::fill32(0x33)), testing::bytes32(testing::fill32(0x77))}));
  ASSERT_TRUE(fresh.ok());
  E2eSession& victim = *fresh;
  ASSERT_TRUE(e2e_receive_frame(victim, client_hello).ok());
  EXPECT_EQ(victim.state, E2eSessionState::Established);
  EXPECT_FALSE(victim.peer_authenticated);
  // What the recorded session sent next (its sealed JOIN) does not open here.
  Peers again;
  again.start();
  Bytes hello = again.client->take_outbound().front();
  ASSERT_TRUE(e2e_receive_frame(*again.host, hello).ok());
  ASSERT_TRUE(e2e_receive_frame(*again.client, again.host->take_outbound().front()).ok());
  Bytes join = again.client->take_outbound().front();
  EXPECT_EQ(code_of(e2e_receive_frame(victim, join)), "decrypt");
  EXPECT_FALSE(victim.peer_authenticated);
  EXPECT_FALSE(victim.joined());
}

class Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    p.join();
    p.host->take_events();
    p.client->take_events();
  }
  Bytes next_from_host(const session_proto::Message& m) {
    EXPECT_TRUE(e2e_send_message(*p.host, m).ok());
    return p.host->take_outbound().front();
  }
  Peers p;
};

TEST_F(Frames, TamperedFramesAreRefusedAndChangeNothing) {
  Bytes frame = next_from_host(session_proto::PaneList{});
  const std::uint64_t counter = p.client->recv.counter;
  // Every payload byte and the version/kind bytes; the frame id is not bound.
  for (std::size_t i = 0; i < frame.size(); ++i) {
    if (i >= 2 && i < 6) continue;
    Bytes bad = frame;
    bad[i] ^= 0x01;
    auto r = e2e_receive_frame(*p.client, bad);
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_EQ(p.client->recv.counter, counter);
  }
  Bytes other_id = frame;
  other_id[5] ^= 0x40;
  EXPECT_TRUE(e2e_receive_frame(*p.client, other_id).ok());
}

TEST_F(Frames, TruncatedFramesAreRefused) {
  Bytes frame = next_from_host(session_proto::PaneList{});
  for (std::size_t len = 0; len < frame.size(); ++len) {
    auto r = e2e_receive_frame(*p.client, ByteView(frame).first(len));
    ASSERT_FALSE(r.ok()) << len;
    EXPECT_EQ(r.error().code_text(), len < 6 ? "short_frame" : "decrypt") << len;
  }
  EXPECT_EQ(code_of(e2e_receive_frame(*p.client, ByteView(frame).first(5))), "short_frame");
  EXPECT_EQ(e2e_receive_frame(*p.client, ByteView(frame).first(5)).error().text(),
            "frame is shorter than the 6-byte header (5 bytes)");
  EXPECT_TRUE(e2e_receive_frame(*p.client, frame).ok());
}

TEST_F(Frames, ReplayedAndReorderedFrames) {
  Bytes a = next_from_host(session_proto::PaneList{});
  Bytes b = next_from_host(session_proto::PaneList{});
  Bytes c = next_from_host(session_proto::PaneList{});
  const std::uint64_t first = p.client->recv.counter;
  // Out of order: c before b does not open.
  EXPECT_EQ(code_of(e2e_receive_frame(*p.client, b)), "decrypt");
  ASSERT_TRUE(e2e_receive_frame(*p.client, a).ok());
  auto replay = e2e_receive_frame(*p.client, a);
  EXPECT_EQ(code_of(replay), "replayed_frame");
  EXPECT_EQ(replay.error().text(),
            "replayed frame (opens under receive counter " + std::to_string(first) + ", already consumed)");
  ASSERT_TRUE(e2e_receive_frame(*p.client, b).ok());
  EXPECT_EQ(code_of(e2e_receive_frame(*p.client, a)), "decrypt");  // two back
  ASSERT_TRUE(e2e_receive_frame(*p.client, c).ok());
  EXPECT_EQ(p.client->recv.counter, first + 3);
  EXPECT_EQ(events_of<ev::PaneList>(*p.client).size(), 3u);
}

TEST_F(Frames, VersionKindAndPlaintextAfterTheHandshake) {
  Bytes frame = next_from_host(session_proto::PaneList{});
  Bytes v = frame;
  v[0] = 10;
  EXPECT_EQ(e2e_receive_frame(*p.client, v).error().text(), "unsupported frame version 0x0a");
  Bytes k = frame;
  k[1] = 3;
  EXPECT_EQ(e2e_receive_frame(*p.client, k).error().text(), "unknown frame kind 0x03");
  k[1] = 1;
  EXPECT_EQ(code_of(e2e_receive_frame(*p.client, k)), "control_not_for_session");
  Bytes empty;
  append_frame_header(empty, 0);
  EXPECT_EQ(code_of(e2e_receive_frame(*p.client, empty)), "decrypt");

  // A plaintext HELLO now is refused as such; a plaintext JOIN only fails to open.
  Peers other;
  other.start();
  Bytes hello = other.client->take_outbound().front();
  EXPECT_EQ(code_of(e2e_receive_frame(*p.host, hello)), "unexpected_plaintext");
  Bytes join;
  append_frame_header(join, 0);
  join.push_back(0);
  join.push_back(0x02);
  for (char ch : std::string_view("{}")) join.push_back(static_cast<std::uint8_t>(ch));
  EXPECT_EQ(code_of(e2e_receive_frame(*p.host, join)), "decrypt");
  EXPECT_TRUE(e2e_receive_frame(*p.client, frame).ok());
}

// A first frame's HELLO is read once and its signature checked per key;
// whatever e2e_receive_frame would refuse before the signature is refused
// here too.
TEST(E2eSession, HelloClaimIsCheckedAgainstEachKey) {
  Peers p;
  p.start();
  Bytes hello = p.client->outbound.front();
  auto claim = read_hello_claim(hello);
  ASSERT_TRUE(claim.ok());
  EXPECT_TRUE(hello_signed_by(*claim, p.client_id.sign_pk));
  EXPECT_FALSE(hello_signed_by(*claim, p.host_id.sign_pk));
  Bytes tampered = hello;
  tampered.back() = static_cast<std::uint8_t>('!');
  Bytes sealed = hello;
  sealed[kFrameHeaderSize] = 0x01;
  Bytes control = hello;
  control[1] = static_cast<std::uint8_t>(FrameKind::Control);
  for (const Bytes& bad : {Bytes{}, Bytes(hello.begin(), hello.begin() + kFrameHeaderSize), tampered, sealed, control})
    EXPECT_FALSE(read_hello_claim(bad).ok()) << bad.size();
}

TEST(E2eSession, FramesBeforeTheHandshake) {
  Peers p;
  p.start();
  Bytes empty;
  append_frame_header(empty, 0);
  EXPECT_EQ(code_of(e2e_receive_frame(*p.host, empty)), "empty_message");
  Bytes sealed = empty;
  sealed.push_back(0x42);
  EXPECT_EQ(code_of(e2e_receive_frame(*p.host, sealed)), "unexpected_sealed");
  Bytes marker_only = empty;
  marker_only.push_back(0);
  EXPECT_EQ(code_of(e2e_receive_frame(*p.host, marker_only)), "empty_message");
  Bytes local = marker_only;
  for (char ch : std::string_view("\x70{}")) local.push_back(static_cast<std::uint8_t>(ch));
  EXPECT_EQ(e2e_receive_frame(*p.host, local).error().text(), "unknown inner message type 0x70");
}

TEST(E2eSession, SecondHelloAndProtocolVersion) {
  Peers p;
  p.start();
  Bytes hello = p.client->outbound.front();
  p.deliver(*p.client, *p.host);
  auto again = e2e_receive_frame(*p.host, hello);
  // Sealed receive key exists now, so the plaintext HELLO is refused first.
  EXPECT_EQ(code_of(again), "unexpected_plaintext");

  // A HELLO carried sealed after the handshake names its state.
  p.deliver(*p.host, *p.client);
  p.pump();
  session_proto::Hello h{"a", "b", "c", 2};
  ASSERT_TRUE(e2e_send_message(*p.client, h).ok());
  auto r = e2e_receive_frame(*p.host, p.client->take_outbound().front());
  EXPECT_EQ(r.error().text(), "message type 0x01 is not allowed in state joined");

  Peers q;
  E2eOptions old = Peers::client_options();
  old.proto_version = 1;
  q.start(Peers::host_options(), old);
  auto v = e2e_receive_frame(*q.host, q.client->take_outbound().front());
  EXPECT_EQ(v.error().text(), "peer speaks protocol 1, this build speaks 2");
  EXPECT_EQ(q.host->state, E2eSessionState::Handshake);
}

TEST(E2eSession, HostHelloComesFirstThenOnlySealedFrames) {
  Peers p;
  p.start();
  p.deliver(*p.client, *p.host);
  ASSERT_FALSE(p.host->outbound.empty());
  EXPECT_EQ(p.host->outbound.front()[6], 0x00);
  EXPECT_EQ(p.host->outbound.front()[7], 0x01);
  p.pump();
  ASSERT_TRUE(e2e_send_message(*p.host, session_proto::PaneList{}).ok());
  auto out = p.host->take_outbound();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(e2e_receive_frame(*p.client, out[0]).ok());
}

TEST(E2eSession, EntropyFailure) {
  Peers p;
  auto s = e2e_session_new(Peers::client_options(), p.client_id, p.host_id.sign_pk, p.host_id.kx_pk, p.pair_key,
                           testing::scripted_random({}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code_text(), "entropy");
  EXPECT_EQ(s.error().text(), "could not read 32 random bytes from the OS");
}

TEST(E2eSession, WrongPeerKeyFailsTheSignature) {
  Peers p;
  p.start();
  DeviceIdentity stranger = *DeviceIdentity::from_keys(testing::fill32(0x99), testing::fill32(0x55));
  auto h = e2e_session_new(
      Peers::host_options(), p.host_id, stranger.sign_pk, stranger.kx_pk, p.pair_key,
      testing::scripted_random({testing::bytes32(testing::fill32(1)), testing::bytes32(testing::fill32(2))}));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(code_of(e2e_receive_frame(*h, p.client->outbound.front())), "bad_signature");
  EXPECT_TRUE(h->outbound.empty());
}


TEST(E2eSession, CountersExhausted) {
  Peers p;
  p.join();
  p.host->send.counter = UINT64_MAX;
  auto r = e2e_send_message(*p.host, session_proto::PaneList{});
  EXPECT_EQ(r.error().text(), "direction counter exhausted");
  EXPECT_EQ(p.host->send.counter, UINT64_MAX);
  EXPECT_TRUE(p.host->outbound.empty());

  // A frame that opens under the last counter is dropped all the same.
  p.client->take_events();
  p.client->recv.counter = UINT64_MAX;
  auto payload = session_proto::proto_encode_message(session_proto::PaneList{});
  auto sealed = aead_seal(*p.host->send.key, frame_nonce(UINT64_MAX), kFrameAad, bytes_of(*payload));
  Bytes frame;
  append_frame_header(frame, 0);
  frame.insert(frame.end(), sealed->begin(), sealed->end());
  EXPECT_EQ(code_of(e2e_receive_frame(*p.client, frame)), "counter_exhausted");
  EXPECT_TRUE(p.client->events.empty());
}

// HELLO fields in order: protocol, then each key's base64 and length, then
// the signature. None of them changes the session.
TEST(E2eSession, HelloFieldRefusals) {
  Peers p;
  p.start();
  auto good = std::get<session_proto::Hello>(*session_proto::proto_decode_message(
      std::string(p.client->outbound.front().begin() + 7, p.client->outbound.front().end())));
  auto with = [&](auto change) {
    session_proto::Hello h = good;
    change(h);
    Bytes frame;
    append_frame_header(frame, 0);
    frame.push_back(0);
    auto payload = session_proto::proto_encode_message(h);
    frame.insert(frame.end(), payload->begin(), payload->end());
    auto r = e2e_receive_frame(*p.host, frame);
    if (!r.ok()) {
      EXPECT_EQ(p.host->state, E2eSessionState::Handshake);
      EXPECT_TRUE(p.host->outbound.empty());
    }
    return r.ok() ? std::string("ok") : std::string(r.error().code_text()) + ": " + r.error().text();
  };
  const std::string short_key = base64url_encode(std::string(31, 'k'));
  EXPECT_EQ(with([](session_proto::Hello& h) { h.proto = 3; }),
            "bad_proto_version: peer speaks protocol 3, this build speaks 2");
  EXPECT_EQ(with([](session_proto::Hello& h) { h.eph_pk += "="; }), "bad_base64: HELLO.eph_pk is not valid base64url");
  EXPECT_EQ(with([&](session_proto::Hello& h) { h.eph_pk = short_key; }),
            "bad_length: HELLO.eph_pk must be 32 bytes, got 31");
  EXPECT_EQ(with([](session_proto::Hello& h) { h.nonce = "*"; }), "bad_base64: HELLO.nonce is not valid base64url");
  EXPECT_EQ(with([&](session_proto::Hello& h) { h.nonce = short_key; }),
            "bad_length: HELLO.nonce must be 32 bytes, got 31");
  EXPECT_EQ(with([](session_proto::Hello& h) { h.sig = "+/"; }), "bad_base64: HELLO.sig is not valid base64url");
  EXPECT_EQ(with([&](session_proto::Hello& h) { h.sig = short_key; }),
            "bad_length: HELLO.sig must be 64 bytes, got 31");
  EXPECT_EQ(with([&](session_proto::Hello& h) { h.nonce = base64url_encode(std::string(32, 'n')); }),
            "bad_signature: signature verification failed");
  // A low-order ephemeral key, even if it were signed, gives no keys.
  EXPECT_EQ(with([](session_proto::Hello& h) { h.eph_pk = base64url_encode(std::string(32, '\0')); }),
            "bad_signature: signature verification failed");
  EXPECT_EQ(with([](session_proto::Hello&) {}), "ok");
}


// As raw attach on the local socket: a pane's first sequence is 1, so the
// host's "0 = nothing applied yet" never swallows the first keystroke.
TEST(E2eSession, InputSequencesStartAtOne) {
  Peers p;
  p.join();
  ASSERT_TRUE(e2e_send_attach_ok(*p.host, "p1", 80, 24, "", std::nullopt).ok());
  ASSERT_TRUE(e2e_send_attach_ok(*p.host, "p2", 80, 24, "", std::nullopt).ok());
  p.pump();
  p.host->take_events();
  EXPECT_EQ(*e2e_send_input_seq(*p.client, "p1", "a"), 1u);
  EXPECT_EQ(*e2e_send_input_seq(*p.client, "p1", "b"), 2u);
  EXPECT_EQ(*e2e_send_input_seq(*p.client, "p2", "c"), 1u);
  EXPECT_EQ(e2e_send_input_seq(*p.client, "p3", "d").error().code_text(), "pane_not_attached");
  p.pump();
  auto inputs = events_of<ev::Input>(*p.host);
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0].seq, 1u);
  EXPECT_EQ(inputs[2], (ev::Input{"p2", "c", 1}));
}

}  // namespace
}  // namespace vorn::yonder
