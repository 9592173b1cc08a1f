// Every refusal of the session engine in tables: the errors' codes and texts,
// the calls that fail, and the refusals the host answers as messages.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "session/fixture.hpp"
#include "vorn/base/base64.hpp"
#include "vorn/yonder/session/error.hpp"

namespace vorn::yonder {
namespace {

using testing::events_of;
using testing::Peers;

TEST(SessionErrors, CodesAndTexts) {
  using E = SessionError;
  struct Case {
    SessionError error;
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {E::short_frame(4), "short_frame", "frame is shorter than the 6-byte header (4 bytes)"},
      {E::bad_version(10), "bad_version", "unsupported frame version 0x0a"},
      {E::unknown_kind(0xff), "unknown_kind", "unknown frame kind 0xff"},
      {E::control_not_for_session(), "control_not_for_session",
       "CONTROL frames belong to the transport layer, not the session"},
      {E::unexpected_plaintext(), "unexpected_plaintext", "plaintext-marked payload after the handshake completed"},
      {E::unexpected_sealed(), "unexpected_sealed", "sealed payload before the handshake completed"},
      {E::decrypt(), "decrypt", "AEAD open failed (bad key, tampered ciphertext, or tampered header)"},
      {E::replayed_frame(41), "replayed_frame", "replayed frame (opens under receive counter 41, already consumed)"},
      {E::counter_exhausted(), "counter_exhausted", "direction counter exhausted"},
      {E::empty_message(), "empty_message", "empty sealed message"},
      {E::unknown_message_type(0x0e), "unknown_message_type", "unknown inner message type 0x0e"},
      {E::short_byte_message(), "short_byte_message", "byte message shorter than its 4-byte pane index"},
      {E::frame_too_large(16777217), "frame_too_large", "plain frame of 16777217 bytes is over the limit"},
      {E::bad_json("JOIN_FAIL", "EOF while parsing a value at line 1 column 0"), "bad_json",
       "malformed JOIN_FAIL body: EOF while parsing a value at line 1 column 0"},
      {E::unexpected_message(0x03, "handshake"), "unexpected_message",
       "message type 0x03 is not allowed in state handshake"},
      {E::not_established(), "not_established", "session is not established yet"},
      {E::closed(), "closed", "session is closed"},
      {E::pane_not_attached("p9"), "pane_not_attached", "pane p9 is not attached"},
      {E::wrong_role("client"), "wrong_role", "operation is not available to a client session"},
      {E::upload_too_large(10485761, 10485760), "upload_too_large",
       "the file is 10.0 MB, more than the 10 MB one transfer may carry"},
      {E::upload_too_large(34078720, 33554432), "upload_too_large",
       "the file is 32.5 MB, more than the 32 MB one transfer may carry"},
      {E::backpressure("p1", 600000), "backpressure", "pane p1 has 600000 unacknowledged bytes in flight"},
      {E::bad_signature(), "bad_signature", "signature verification failed"},
      {E::bad_length("HELLO.sig", 64, 63), "bad_length", "HELLO.sig must be 64 bytes, got 63"},
      {E::bad_base64("JOIN.pin_proof"), "bad_base64", "JOIN.pin_proof is not valid base64url"},
      {E::bad_identity_blob(), "bad_identity_blob", "identity blob is not a Vorn Yonder key blob"},
      {E::bad_proto_version(1, 2), "bad_proto_version", "peer speaks protocol 1, this build speaks 2"},
      {E::bad_pair_payload("no key"), "bad_pair_payload", "pair payload: no key"},
      {E::sizing_not_shared(), "sizing_not_shared", "the host does not share sizing with this session"},
      {E::open_panes_unsupported(), "open_panes_unsupported", "the host does not open panes for other devices"},
      {E::peek_unsupported(), "peek_unsupported", "the host does not show previews of its panes"},
      {E::reopen_panes_unsupported(), "reopen_panes_unsupported", "the host does not reopen panes it has closed"},
      {E::host_call_unsupported("exec"), "host_call_unsupported", "the host does not answer exec calls"},
      {E::tunnels_unsupported(), "tunnels_unsupported", "the host does not open tunnels"},
      {E::tunnel_not_open(5), "tunnel_not_open", "tunnel 5 is not open"},
      {E::no_pin_configured(), "no_pin_configured", "host requires a PIN but none is configured"},
      {E::entropy(32), "entropy", "could not read 32 random bytes from the OS"},
  };
  std::set<std::string_view> codes;
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code_text(), c.code);
    EXPECT_EQ(c.error.text(), c.text);
    codes.insert(c.error.code_text());
  }
  EXPECT_EQ(codes.size(), kSessionErrorCount);
  std::set<std::string_view> all;
  for (std::size_t i = 0; i < kSessionErrorCount; ++i)
    all.insert(session_error_code_text(static_cast<SessionErrorCode>(i)));
  EXPECT_EQ(all.size(), kSessionErrorCount);
}

TEST(SessionErrors, FromThePayloadCodec) {
  EXPECT_EQ(SessionError::from_plain(session_proto::PlainFrameError::empty_message()).code_text(), "empty_message");
  EXPECT_EQ(SessionError::from_plain(session_proto::PlainFrameError::unknown_message_type(0x0e)).text(),
            "unknown inner message type 0x0e");
  EXPECT_EQ(SessionError::from_plain(session_proto::PlainFrameError::short_byte_message()).code_text(),
            "short_byte_message");
  EXPECT_EQ(SessionError::from_plain(session_proto::PlainFrameError::frame_too_large(20000000)).text(),
            "plain frame of 20000000 bytes is over the limit");
  auto json = SessionError::from_plain(
      session_proto::PlainFrameError::bad_json("ACK", JsonError{"expected value", 1, 1}));
  EXPECT_EQ(json.text(), "malformed ACK body: expected value at line 1 column 1");
}

// A joined pair with pane p1 attached, the host's options adjusted first.
struct Joined {
  Peers p;
  explicit Joined(const std::function<void(E2eOptions&)>& adjust = {}) {
    E2eOptions host = Peers::host_options();
    if (adjust) adjust(host);
    p.join(host);
    EXPECT_TRUE(e2e_send_attach_ok(*p.host, "p1", 80, 24, "", std::nullopt).ok());
    p.pump();
    p.host->take_events();
    p.client->take_events();
  }
  // Seals `m` from the client and gives the host's verdict on it.
  SessionStatus to_host(const session_proto::Message& m) {
    EXPECT_TRUE(e2e_send_message(*p.client, m).ok());
    return e2e_receive_frame(*p.host, p.client->take_outbound().front());
  }
  SessionStatus to_client(const session_proto::Message& m) {
    EXPECT_TRUE(e2e_send_message(*p.host, m).ok());
    return e2e_receive_frame(*p.client, p.host->take_outbound().front());
  }
};

template <class T>
SessionStatus status_of(const SessionResult<T>& r) {
  return r.ok() ? SessionStatus() : SessionStatus(r.error());
}

std::string verdict(const SessionStatus& r) {
  return r.ok() ? "ok" : std::string(r.error().code_text()) + ": " + r.error().text();
}

TEST(SessionRefusals, CallsThatFail) {
  struct Case {
    const char* name;
    std::function<SessionStatus()> call;
    const char* want;
  };
  Peers fresh;
  fresh.start();
  Joined j;
  Joined closed;
  closed.p.host->state = E2eSessionState::Closed;
  std::string proof_text = "!!!";
  const Case cases[] = {
      // Role rule, then the joined rule.
      {"client gets JOIN", [&] { return j.to_client(session_proto::Join{}); },
       "unexpected_message: message type 0x02 is not allowed in state joined"},
      {"host gets OUTPUT",
       [&] {
         return j.to_host(session_proto::Output{0, "x"});
       },
       "unexpected_message: message type 0x10 is not allowed in state joined"},
      {"host gets JOIN_OK", [&] { return j.to_host(session_proto::JoinOk{}); },
       "unexpected_message: message type 0x03 is not allowed in state joined"},
      {"client gets ATTACH", [&] { return j.to_client(session_proto::Attach{"p1"}); },
       "unexpected_message: message type 0x06 is not allowed in state joined"},
      {"client gets HOST_CALL",
       [&] {
         return j.to_client(session_proto::HostCall{1, {}, "exec", {}});
       },
       "unexpected_message: message type 0x50 is not allowed in state joined"},
      {"RESYNC of an unknown pane",
       [&] {
         return j.to_client(session_proto::Resync{"zz", 1, 1, "", 1});
       },
       "pane_not_attached: pane zz is not attached"},
      {"ATTACH_OK with a bad snapshot",
       [&] {
         return j.to_client(session_proto::AttachOk{"p2", {}, 1, 1, "***", 1});
       },
       "bad_base64: ATTACH_OK.snapshot is not valid base64url"},
      {"RESYNC with a bad snapshot",
       [&] {
         return j.to_client(session_proto::Resync{"p1", 1, 1, "a", 1});
       },
       "bad_base64: RESYNC.snapshot is not valid base64url"},
      {"a closed session drops what opens",
       [&] {
         EXPECT_TRUE(e2e_send_message(*closed.p.client, session_proto::Ack{"p1", 0, 1}).ok());
         return e2e_receive_frame(*closed.p.host, closed.p.client->take_outbound().front());
       },
       "closed: session is closed"},
      // Operation guards.
      {"attach_ok on a client", [&] { return status_of(e2e_send_attach_ok(*j.p.client, "p", 1, 1, "", {})); },
       "wrong_role: operation is not available to a client session"},
      {"join on a host", [&] { return e2e_send_join(*j.p.host, std::nullopt); },
       "wrong_role: operation is not available to a host session"},
      {"join before the HELLO", [&] { return e2e_send_join(*fresh.client, std::nullopt); },
       "not_established: session is not established yet"},
      {"attach_ok before JOIN", [&] { return status_of(e2e_send_attach_ok(*fresh.host, "p", 1, 1, "", {})); },
       "not_established: session is not established yet"},
      {"attach_ok after BYE", [&] { return status_of(e2e_send_attach_ok(*closed.p.host, "p", 1, 1, "", {})); },
       "closed: session is closed"},
      {"resync of a pane never attached", [&] { return e2e_send_resync(*j.p.host, "p7", "", 1, 1, {}); },
       "pane_not_attached: pane p7 is not attached"},
      {"send before the keys", [&] { return e2e_send_message(*fresh.host, session_proto::PaneList{}); },
       "not_established: session is not established yet"},
      {"upload_done before the keys", [&] { return e2e_send_upload_done(*fresh.host, 1, {}, "x"); },
       "not_established: session is not established yet"},
      {"viewport on a host", [&] { return e2e_send_viewport(*j.p.host, "p1", 1, 1, true); },
       "wrong_role: operation is not available to a host session"},
      {"output of an unattached pane", [&] { return e2e_send_output(*j.p.host, "p5", "x"); },
       "pane_not_attached: pane p5 is not attached"},
      {"input on a host", [&] { return e2e_send_input(*j.p.host, "p1", "x"); },
       "wrong_role: operation is not available to a host session"},
      {"tunnel data for a closed id", [&] { return e2e_send_tunnel_data(*j.p.client, 77, "x"); },
       "tunnel_not_open: tunnel 77 is not open"},
      {"a local message sealed", [&] { return j.to_host(session_proto::DPing{}); },
       "unknown_message_type: unknown inner message type 0x76"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c.call()), c.want) << c.name;

  // A JOIN whose PIN proof is not base64 fails the call and costs no try.
  Peers pin;
  E2eOptions host = Peers::host_options();
  host.pin = "1";
  host.pin_required = true;
  E2eOptions client = Peers::client_options();
  client.auto_join = false;
  pin.join(host, client);
  ASSERT_TRUE(e2e_send_message(*pin.client, session_proto::Join{proof_text, {}}).ok());
  EXPECT_EQ(verdict(e2e_receive_frame(*pin.host, pin.client->take_outbound().front())),
            "bad_base64: JOIN.pin_proof is not valid base64url");
  EXPECT_EQ(pin.host->pin_tries_left(), 3u);

  Peers nopin;
  host.pin.reset();
  nopin.join(host, client);
  ASSERT_TRUE(e2e_send_join(*nopin.client, std::string("1")).ok());
  EXPECT_EQ(verdict(e2e_receive_frame(*nopin.host, nopin.client->take_outbound().front())),
            "no_pin_configured: host requires a PIN but none is configured");
}

// The first error text the client was answered with, or the event name.
std::string answer(E2eSession& client) {
  for (E2eEvent& e : client.take_events()) {
    if (auto* v = std::get_if<ev::PaneOpened>(&e)) return "PANE_OPENED " + v->error.value_or("-");
    if (auto* v = std::get_if<ev::PanePeeked>(&e)) return "PANE_PEEKED " + v->error.value_or("-");
    if (auto* v = std::get_if<ev::UploadDone>(&e)) return "UPLOAD_DONE " + v->error.value_or("-");
    if (auto* v = std::get_if<ev::HostReply>(&e)) return "HOST_REPLY " + v->error.value_or("-");
    if (auto* v = std::get_if<ev::TunnelOpened>(&e)) return "TUNNEL_OPENED " + v->error.value_or("-");
    if (auto* v = std::get_if<ev::JoinFailed>(&e))
      return std::string("JOIN_FAIL ") + std::string(session_proto::to_word(v->reason));
  }
  return "none";
}

// What the host engine made of a message: an event, a refusal, or nothing.
std::string outcome(E2eSession& host) {
  std::string out;
  for (E2eEvent& e : host.take_events()) {
    if (auto* v = std::get_if<ev::InputRefused>(&e))
      out += "refused " + v->reason;
    else if (auto* v = std::get_if<ev::Input>(&e))
      out += "input" + (v->seq ? " seq " + std::to_string(*v->seq) : std::string());
    else if (auto* v = std::get_if<ev::PanePeek>(&e))
      out += "peek " + std::to_string(v->cols) + "x" + std::to_string(v->rows);
    else if (auto* v = std::get_if<ev::Attach>(&e))
      out += std::string("attach") + (v->from ? " from" : "") + (v->input_seq ? " seq" : "");
    else
      out += "event " + std::to_string(e.index());
  }
  return out.empty() ? "nothing" : out;
}

TEST(SessionRefusals, AnsweredByTheHost) {
  auto view = [](E2eOptions& o) { o.permission = session_proto::Permission::View; };
  auto relay = [](E2eOptions& o) { o.relay_connection = true; };
  JsonValue long_id = JsonValue::object();
  long_id["session_id"] = std::string(1025, 'a');
  JsonValue good_id = JsonValue::object();
  good_id["session_id"] = "s";
  struct Case {
    const char* name;
    std::function<void(E2eOptions&)> adjust;
    std::vector<session_proto::Message> sent;
    const char* answer;
  };
  const Case cases[] = {
      {"PANE_OPEN without the capability",
       {},
       {session_proto::PaneOpen{1}},
       "PANE_OPENED this host does not open sessions for other devices"},
      {"PANE_OPEN view only",
       [](E2eOptions& o) {
         o.open_panes = true;
         o.permission = session_proto::Permission::View;
       },
       {session_proto::PaneOpen{1}},
       "PANE_OPENED this device may only view sessions here"},
      {"PANE_REOPEN without the capability",
       {},
       {session_proto::PaneReopen{1, "p1"}},
       "PANE_OPENED this host does not reopen closed sessions"},
      {"PANE_REOPEN view only",
       [](E2eOptions& o) {
         o.reopen_panes = true;
         o.permission = session_proto::Permission::View;
       },
       {session_proto::PaneReopen{1, "p1"}},
       "PANE_OPENED this device may only view sessions here"},
      {"PANE_PEEK without the capability", {}, {session_proto::PanePeek{1, "p1", 10, 10}}, "PANE_PEEKED unsupported"},
      {"UPLOAD view only",
       view,
       {session_proto::UploadBegin{1, "a", 1}},
       "UPLOAD_DONE this device may only view this session"},
      {"UPLOAD one byte over the relay limit",
       relay,
       {session_proto::UploadBegin{1, "a", kRelayUploadLimit + 1}},
       "UPLOAD_DONE the file is too large to send through the relay"},
      {"UPLOAD at the relay limit", relay, {session_proto::UploadBegin{1, "a", kRelayUploadLimit}}, "none"},
      {"UPLOAD over the direct limit",
       {},
       {session_proto::UploadBegin{1, "a", kDirectUploadLimit + 1}},
       "UPLOAD_DONE the file is too large to send this way"},
      {"UPLOAD of dots only", {}, {session_proto::UploadBegin{1, "...", 1}}, "UPLOAD_DONE the file needs a name"},
      {"UPLOAD of a path ending in a slash",
       {},
       {session_proto::UploadBegin{1, "dir/", 1}},
       "UPLOAD_DONE the file needs a name"},
      {"UPLOAD_DATA beyond the size",
       {},
       {session_proto::UploadBegin{1, "a", 2}, session_proto::UploadData{1, "abc"}},
       "UPLOAD_DONE the file did not match the size it announced"},
      {"UPLOAD_DATA after the refusal is dropped",
       {},
       {session_proto::UploadBegin{1, "a", 2}, session_proto::UploadData{1, "abc"}, session_proto::UploadData{1, "x"}},
       "UPLOAD_DONE the file did not match the size it announced"},
      {"HOST_CALL of a method not offered",
       [](E2eOptions& o) { o.host_calls = {"exec"}; },
       {session_proto::HostCall{1, "p1", "agent.outline", good_id}},
       "HOST_REPLY unsupported"},
      {"HOST_CALL with no methods offered",
       [](E2eOptions& o) { o.host_calls = {}; },
       {session_proto::HostCall{1, {}, "exec", {}}},
       "HOST_REPLY unsupported"},
      {"agent.outline without a pane",
       {},
       {session_proto::HostCall{1, {}, "agent.outline", good_id}},
       "HOST_REPLY not_attached"},
      {"agent.outline of a pane not attached",
       {},
       {session_proto::HostCall{1, "p4", "agent.outline", good_id}},
       "HOST_REPLY not_attached"},
      {"agent.outline with a long session id",
       {},
       {session_proto::HostCall{1, "p1", "agent.outline", long_id}},
       "HOST_REPLY bad_session_id"},
      {"agent.outline without a session id",
       {},
       {session_proto::HostCall{1, "p1", "agent.outline", JsonValue::object()}},
       "HOST_REPLY bad_session_id"},
      {"exec view only", view, {session_proto::HostCall{1, {}, "exec", {}}}, "HOST_REPLY read-only"},
      {"agent.outline view only is allowed",
       view,
       {session_proto::HostCall{1, "p1", "agent.outline", good_id}},
       "none"},
      {"TUNNEL_OPEN without the capability",
       [](E2eOptions& o) { o.tunnels = false; },
       {session_proto::TunnelOpen{1, 80}},
       "TUNNEL_OPENED unsupported"},
      {"TUNNEL_OPEN view only", view, {session_proto::TunnelOpen{1, 80}}, "TUNNEL_OPENED read-only"},
      {"TUNNEL_OPEN twice",
       {},
       {session_proto::TunnelOpen{1, 80}, session_proto::TunnelOpen{1, 81}},
       "TUNNEL_OPENED tunnel id in use"},
      {"JOIN while joins are off", [](E2eOptions& o) { o.accepting_joins = false; }, {}, "JOIN_FAIL disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "JOIN while joins are off") {
      Peers p;
      E2eOptions host = Peers::host_options();
      c.adjust(host);
      p.join(host);
      EXPECT_EQ(answer(*p.client), c.answer);
      EXPECT_EQ(p.host->take_join_refusal(), JoinRefusal::Disabled);
      EXPECT_FALSE(p.host->joined());
      continue;
    }
    Joined j(c.adjust);
    for (const session_proto::Message& m : c.sent) EXPECT_EQ(verdict(j.to_host(m)), "ok");
    j.p.pump();
    EXPECT_EQ(answer(*j.p.client), c.answer);
  }
}

TEST(SessionRefusals, HostEventsAndSilences) {
  auto view = [](E2eOptions& o) { o.permission = session_proto::Permission::View; };
  auto no_resume = [](E2eOptions& o) { o.resume = false; };
  auto sizing_host = [](E2eOptions& o) { o.sizing = session_proto::Sizing::Host; };
  auto peek = [](E2eOptions& o) { o.peek = true; };
  struct Case {
    const char* name;
    std::function<void(E2eOptions&)> adjust;
    std::function<void(Joined&)> before;
    session_proto::Message sent;
    const char* outcome;
  };
  const Case cases[] = {
      {"INPUT view only", view, {}, session_proto::Input{0, "x"}, "refused view"},
      {"INPUT of a pane number never given", {}, {}, session_proto::Input{5, "x"}, "refused not-attached"},
      {"INPUT of a detached pane",
       {},
       [](Joined& j) {
         (void)j.to_host(session_proto::Detach{"p1", {}});
         j.p.host->take_events();
       },
       session_proto::Input{0, "x"},
       "refused not-attached"},
      {"INPUT_SEQ under resume", {}, {}, session_proto::InputSeq{0, 3, "x"}, "input seq 3"},
      {"INPUT_SEQ 0 under resume goes to the owner", {}, {}, session_proto::InputSeq{0, 0, "x"}, "input seq 0"},
      {"INPUT_SEQ without resume", no_resume, {}, session_proto::InputSeq{0, 3, "x"}, "input"},
      {"INPUT_SEQ 0 without resume is dropped", no_resume, {}, session_proto::InputSeq{0, 0, "x"}, "nothing"},
      {"INPUT_SEQ 0 without resume, view only",
       [](E2eOptions& o) {
         o.resume = false;
         o.permission = session_proto::Permission::View;
       },
       {},
       session_proto::InputSeq{0, 0, "x"},
       "refused view"},
      {"INPUT_SEQ view only", view, {}, session_proto::InputSeq{0, 1, "x"}, "refused view"},
      {"ATTACH without resume", no_resume, {}, session_proto::Attach{"p1", 5, 6}, "attach"},
      {"ATTACH with resume", {}, {}, session_proto::Attach{"p1", 5, 6}, "attach from seq"},
      {"VIEWPORT with host sizing", sizing_host, {}, session_proto::Viewport{"p1", 80, 24, true}, "nothing"},
      {"SIZE_CLAIM with host sizing", sizing_host, {}, session_proto::SizeClaim{"p1", false}, "nothing"},
      {"PANE_PEEK capped", peek, {}, session_proto::PanePeek{1, "p1", 1000, 300}, "peek 120x300"},
      {"UPLOAD_DATA of an unknown transfer", {}, {}, session_proto::UploadData{42, "x"}, "nothing"},
      {"TUNNEL_DATA of a closed tunnel", {}, {}, session_proto::TunnelData{3, "x"}, "nothing"},
      {"TUNNEL_CLOSE of a closed tunnel", {}, {}, session_proto::TunnelClose{3}, "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Joined j(c.adjust);
    if (c.before) c.before(j);
    EXPECT_EQ(verdict(j.to_host(c.sent)), "ok");
    EXPECT_EQ(outcome(*j.p.host), c.outcome);
  }
}

TEST(SessionRefusals, UploadNames) {
  struct Case {
    std::string sent;
    std::string stored;
  };
  const Case cases[] = {
      {"../../.bashrc", "bashrc"},
      {"C:\\Users\\me\\report.pdf", "report.pdf"},
      {"  spaced name.txt  ", "spaced name.txt"},
      {"a\"b*c:d<e>f?g|h\x01i\x7fj", "abcdefghij"},
      {"\x01..hidden", "hidden"},  // a control character does not shield the dots
      {std::string(200, 'n'), std::string(120, 'n')},
      {"\u00e9t\u00e9.txt", "\u00e9t\u00e9.txt"},
  };
  for (const Case& c : cases) {
    Joined j;
    ASSERT_EQ(verdict(j.to_host(session_proto::UploadBegin{1, c.sent, 0})), "ok");
    auto done = events_of<ev::UploadComplete>(*j.p.host);
    ASSERT_EQ(done.size(), 1u) << c.sent;
    EXPECT_EQ(done[0].file_name, c.stored);
    EXPECT_EQ(done[0].data, "");
  }
}

TEST(SessionRefusals, PaneBookkeeping) {
  Joined j;
  // A, then B, then detach A and attach A again: A keeps number 0.
  auto b = e2e_send_attach_ok(*j.p.host, "p2", 1, 1, "", {});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, 1u);
  ASSERT_TRUE(e2e_send_detach(*j.p.host, "p1", "gone").ok());
  EXPECT_FALSE(j.p.host->pane_attached("p1"));
  EXPECT_TRUE(e2e_send_resync(*j.p.host, "p1", "", 1, 1, {}).ok());  // detached is still listed
  auto a = e2e_send_attach_ok(*j.p.host, "p1", 1, 1, "", {});
  EXPECT_EQ(*a, 0u);
  EXPECT_EQ(j.p.host->flow("p1")->epoch, 3u);  // attach, resync, attach
  EXPECT_TRUE(j.p.host->pane_attached("p1"));

  // A failed tunnel answer forgets the id, so its data is dropped.
  ASSERT_EQ(verdict(j.to_host(session_proto::TunnelOpen{8, 80})), "ok");
  ASSERT_TRUE(e2e_send_tunnel_opened(*j.p.host, 8, "connection refused").ok());
  j.p.host->take_events();
  ASSERT_EQ(verdict(j.to_host(session_proto::TunnelData{8, "x"})), "ok");
  EXPECT_TRUE(j.p.host->events.empty());

  // PANE_STATE: an empty optional text goes out as absent.
  session_proto::PaneState st;
  st.pane_id = "p1";
  st.cwd = "";
  ASSERT_TRUE(e2e_send_pane_state(*j.p.host, st).ok());
  j.p.pump();
  auto states = events_of<ev::PaneState>(*j.p.client);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_FALSE(states[0].cwd.has_value());
}

TEST(SessionRefusals, ViewportRules) {
  Joined shared;
  ASSERT_TRUE(e2e_send_viewport(*shared.p.client, "p1", 80, 24, true).ok());
  ASSERT_TRUE(e2e_send_viewport(*shared.p.client, "p1", 80, 24, true).ok());
  EXPECT_EQ(shared.p.client->outbound.size(), 1u);
  ASSERT_TRUE(e2e_send_viewport(*shared.p.client, "p1", 80, 25, true).ok());
  EXPECT_EQ(shared.p.client->outbound.size(), 2u);
  shared.p.pump();
  EXPECT_EQ(events_of<ev::Viewport>(*shared.p.host).size(), 2u);
  // A re-attach sends the wish again.
  ASSERT_TRUE(e2e_send_attach_ok(*shared.p.host, "p1", 80, 24, "", {}).ok());
  shared.p.pump();
  EXPECT_EQ(events_of<ev::Viewport>(*shared.p.host).size(), 1u);

  Joined host_sized([](E2eOptions& o) { o.sizing = session_proto::Sizing::Host; });
  ASSERT_TRUE(e2e_send_viewport(*host_sized.p.client, "p1", 80, 24, true).ok());
  EXPECT_TRUE(host_sized.p.client->outbound.empty());
  EXPECT_EQ(host_sized.p.client->wanted_viewport.at("p1"), (ViewportWish{80, 24, true}));
}

TEST(SessionRefusals, PeekedSnapshotThatDoesNotDecode) {
  Joined j([](E2eOptions& o) { o.peek = true; });
  ASSERT_EQ(verdict(j.to_client(session_proto::PanePeeked{1, "p1", 2, 2, "***", std::nullopt})), "ok");
  auto peeked = events_of<ev::PanePeeked>(*j.p.client);
  ASSERT_EQ(peeked.size(), 1u);
  EXPECT_FALSE(peeked[0].snapshot.has_value());
  EXPECT_EQ(peeked[0].error, "bad_snapshot");
}

}  // namespace
}  // namespace vorn::yonder
