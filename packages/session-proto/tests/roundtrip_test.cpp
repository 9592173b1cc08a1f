// Every kind survives encode then decode unchanged, and the bytes the wire
// fixes come out exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/session_proto/codec.hpp"

namespace vorn::session_proto {
namespace {

// Renders bytes as lowercase two-digit hex pairs separated by single spaces, the format of the
// golden frames below; for example, the bytes 0x00 0xff give "00 ff". Reading through unsigned
// char keeps bytes above 0x7f from giving a negative shift result or index.
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Fills every optional field of a pane and uses edge values. cols is 65535 and percent is 255, the
// tops of their ranges. The title holds a quote, a tab and non-ASCII UTF-8 bytes, so the JSON
// escaping has to survive a round trip.
PaneInfo full_pane() {
  PaneInfo p;
  p.pane_id = "0123456789abcdef";
  p.tab_index = 3;
  p.tab_title = "tab";
  p.title = "vim \"x\"\t\xc3\xa9";
  p.cwd = "/home/u";
  p.group = "g";
  p.sidebar = PaneSidebar{"sec", {{"m1", "k", "t"}}, {{"m2", "k2", "t2"}}};
  p.cols = 65535;
  p.rows = 24;
  p.agent = AgentInfo{"claude", AgentState::AwaitingInput, "s1"};
  p.unread = "2";
  p.activity = PaneActivity{"text", "prompt", TaskCount{1, 2}, PaneProgress{"run", 0},
                            PaneProgramStatus{"busy", "k", 255, "app", "title", "msg"}};
  p.icon = "i";
  p.host_icon = "h";
  p.shareable = true;
  return p;
}

// Builds at least one message of each kind, often a filled one next to a default-constructed one,
// so both present and omitted fields are covered. Ids and sequence numbers use the largest 32- and
// 64-bit values, and one Output carries a zero byte and a 0xff byte.
std::vector<Message> every_kind() {
  std::vector<Message> m;
  Candidate c1{CandidateKind::Reflexive, CandidateProto::Udp, "1.2.3.4:5", 7};
  Candidate c2{CandidateKind::Relay, CandidateProto::Tcp, "r", std::nullopt};
  m.push_back(Hello{"pk", "nonce", "sig", 2});
  m.push_back(Join{"proof", {c1, c2}});
  m.push_back(Join{});
  m.push_back(JoinOk{Permission::Type,
                     "host",
                     {full_pane(), PaneInfo{}},
                     DirectInfo{443, {"a", "b"}, {c1}},
                     Approval::Ask,
                     Sizing::Shared,
                     true,
                     true,
                     true,
                     {"daemon.info"},
                     true,
                     true});
  m.push_back(JoinOk{});
  m.push_back(JoinFail{JoinFailReason::NotPaired, 0});
  m.push_back(PaneList{{full_pane()}});
  m.push_back(PaneList{});
  m.push_back(Attach{"w", 18446744073709551615u, 0});
  m.push_back(AttachOk{"p", Permission::View, 80, 24, "c25hcA==", 4294967295u, SizeMode::Extended, "me", 9, true, 3});
  m.push_back(AttachOk{});
  m.push_back(Detach{"p", "gone"});
  m.push_back(PaneOpen{4294967295u});
  m.push_back(PaneOpened{7, "p", "err"});
  m.push_back(PanePeek{3, "7", 24, 80});
  m.push_back(PanePeeked{3, "p", 80, 24, "snap", "e"});
  m.push_back(PanePeeked{3, "p"});
  m.push_back(PaneReopen{1, "p"});
  m.push_back(Output{1, "hi"});
  m.push_back(Output{0xFFFFFFFFu, std::string("\0\xff", 2)});
  m.push_back(Input{2, ""});
  m.push_back(Resize{"p", 80, 24, SizeMode::Fit, "client"});
  m.push_back(Resync{"p", 80, 24, "s", 1, SizeMode::Host, std::nullopt, 18446744073709551615u});
  m.push_back(ResyncRequest{"p"});
  m.push_back(Ack{"7", 1000, 2});
  m.push_back(Viewport{"p", 80, 24, true});
  m.push_back(SizeClaim{"p", true});
  m.push_back(InputSeq{2, 5, "a"});
  m.push_back(InputAck{"p", 18446744073709551615u});
  m.push_back(PaneState{"p", AgentInfo{"a", AgentState::Completed, std::nullopt}, "t", "/", PaneActivity{}});
  m.push_back(PaneState{"p", std::nullopt, "t", std::nullopt, std::nullopt});
  m.push_back(Bye{"switched"});
  m.push_back(Punch{{c1}, 500, "tok"});
  m.push_back(Punch{});
  m.push_back(UploadBegin{1, "f.txt", 18446744073709551615u});
  m.push_back(UploadData{1, "data"});
  m.push_back(UploadDone{1, "/tmp/f", std::nullopt});
  // params is shared by a HostCall and a HostReply; its keys are added z before a, and its array
  // mixes a negative fraction with a string.
  JsonValue params;
  params["z"] = 1;
  params["a"] = JsonValue::array();
  params["a"].push_back(-2.5);
  params["a"].push_back("x");
  m.push_back(HostCall{5, "p", "daemon.info", params});
  m.push_back(HostCall{5, std::nullopt, "daemon.info", JsonValue()});
  m.push_back(HostReply{5, true, params, std::nullopt});
  m.push_back(HostReply{5, false, std::nullopt, "no"});
  m.push_back(TunnelOpen{1, 65535});
  m.push_back(TunnelOpened{1, false, "refused"});
  m.push_back(TunnelData{1, "bytes"});
  m.push_back(TunnelClose{1});
  // The two DHello messages differ only in their platform text, so more than one platform value
  // has to round-trip.
  m.push_back(DHello{1, "attach", ClientPlatform::from_text("freebsd"), "id"});
  m.push_back(DHello{1, "attach", ClientPlatform::from_text("linux"), "id"});
  m.push_back(DWelcome{1, "0.6.0", "host", "linux", "x86_64", "me", {"queue"}});
  m.push_back(DWelcome{});
  m.push_back(DError{"bad_hello", "the first message must be D_HELLO"});
  m.push_back(SessionNew{1,
                         "work",
                         IfExists::Attach,
                         80,
                         24,
                         "xterm",
                         "/",
                         "ls",
                         {{"B", "1"}, {"A", "2"}},
                         {{4352, 4447}, {0, 0x10FFFF}},
                         false});
  m.push_back(SessionNew{});
  m.push_back(SessionKill{"p"});
  m.push_back(SessionExit{"p", -1});
  m.push_back(SessionExit{"p", std::nullopt});
  m.push_back(DPing{});
  m.push_back(DPong{});
  m.push_back(AgentHint{"p", AgentHintState::Awaiting, "claude"});
  return m;
}

TEST(ProtoRoundTrip, EveryKindDecodesToWhatWasEncoded) {
  // One slot per possible type byte; each message marks its own, so the final check counts
  // distinct type bytes reached.
  std::vector<bool> seen(256, false);
  for (const Message& msg : every_kind()) {
    auto payload = proto_encode_message(msg);
    ASSERT_TRUE(payload.ok());
    // The encoded payload has no length prefix: its first byte is the message type, as the golden
    // frames below show after their four length bytes.
    EXPECT_EQ(static_cast<std::uint8_t>((*payload)[0]), static_cast<std::uint8_t>(message_type(msg)));
    seen[static_cast<std::uint8_t>(message_type(msg))] = true;
    auto back = proto_decode_message(*payload);
    // On failure this prints the kind's tag, the decoder's error text and the raw payload.
    ASSERT_TRUE(back.ok()) << message_tag(msg) << ": " << back.error().text() << " in " << *payload;
    EXPECT_TRUE(*back == msg) << message_tag(msg) << ": " << *payload;
    // Encoding the decoded message again gives the same bytes.
    EXPECT_EQ(proto_encode_message(*back).value(), *payload);
  }
  // Several entries share a kind, so this counts distinct type bytes rather than messages;
  // dropping every entry of one kind lowers it below 44.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 44);
}

// A whole frame is a four-byte big-endian payload length, then the type byte, then the body.
// Output{1, "hi"} gives length 7, from 1 type byte plus 4 bytes for the first field plus 2 data
// bytes. That field is a big-endian u32, so 0x01020304 comes out as 01 02 03 04. InputSeq adds a
// big-endian u64, making 1 + 4 + 8 + 1 = 14, written 0e.
TEST(ProtoEncode, GoldenFrames) {
  struct Case {
    Message msg;
    std::string bytes;
  };
  const Case cases[] = {
      {DPong{}, "00 00 00 01 77"},
      {DPing{}, "00 00 00 01 76"},
      {Output{1, "hi"}, "00 00 00 07 10 00 00 00 01 68 69"},
      {Output{1, ""}, "00 00 00 05 10 00 00 00 01"},
      {InputSeq{2, 5, "a"}, "00 00 00 0e 18 00 00 00 02 00 00 00 00 00 00 00 05 61"},
      {UploadData{0x01020304, "x"}, "00 00 00 06 41 01 02 03 04 78"},
      {TunnelData{258, ""}, "00 00 00 05 62 00 00 01 02"},
  };
  for (const auto& c : cases) {
    auto frame = proto_encode_frame(c.msg);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(hex(*frame), c.bytes) << message_tag(c.msg);
  }
}

// Compares the JSON body after the type byte against the exact text expected.
TEST(ProtoEncode, JsonBodiesAsWritten) {
  struct Case {
    Message msg;
    std::string body;
  };
  PaneInfo minimal;
  minimal.pane_id = "p";
  minimal.cols = 80;
  minimal.rows = 24;
  const Case cases[] = {
      {PanePeek{3, "7", 24, 80}, R"({"request_id":3,"pane_id":"7","rows":24,"cols":80})"},
      {AttachOk{"p", std::nullopt, 80, 24, "", 0}, R"({"pane_id":"p","cols":80,"rows":24,"snapshot":"","epoch":0})"},
      {SessionNew{1, std::nullopt, IfExists::Error, 80, 24, {}, {}, {}, {{"B", "1"}, {"A", "2"}}},
       R"({"request_id":1,"if_exists":"error","cols":80,"rows":24,"env":{"A":"2","B":"1"}})"},
      {SessionNew{1, "w", IfExists::Attach, 80, 24},
       R"({"request_id":1,"name":"w","if_exists":"attach","cols":80,"rows":24})"},
      {SessionExit{"p", -1}, R"({"pane_id":"p","code":-1})"},
      {SessionExit{"p"}, R"({"pane_id":"p"})"},
      {DWelcome{1, "v", "h", "o", "a", "u", {}},
       R"({"proto":1,"version":"v","hostname":"h","os":"o","arch":"a","user":"u","caps":[]})"},
      {DHello{1, "c", ClientPlatform::from_text("freebsd"), "i"},
       R"({"proto":1,"client":"c","platform":"freebsd","client_id":"i"})"},
      {PaneList{{minimal}},
       R"({"panes":[{"pane_id":"p","tab_index":0,"tab_title":"","title":"","cols":80,"rows":24,"agent":null,"shareable":false}]})"},
      {PaneList{}, R"({"panes":[]})"},
      {PaneState{"p", std::nullopt, "t"}, R"({"pane_id":"p","agent":null,"title":"t"})"},
      {PaneState{"p", std::nullopt, "t", std::nullopt, PaneActivity{}},
       R"({"pane_id":"p","agent":null,"title":"t","activity":{}})"},
      {Join{}, "{}"},
      {JoinOk{Permission::View, "h"}, R"({"permission":"view","host_name":"h","panes":[],"direct":null})"},
      {JoinOk{Permission::View, "h", {}, DirectInfo{22, {}, {}}},
       R"({"permission":"view","host_name":"h","panes":[],"direct":{"port":22,"addrs":[]}})"},
      {Punch{}, R"({"candidates":[],"window_ms":0,"token":""})"},
      {JoinFail{JoinFailReason::Pin, 3}, R"({"reason":"pin","tries_left":3})"},
      {JoinFail{JoinFailReason::Disabled}, R"({"reason":"disabled"})"},
      {HostCall{1, std::nullopt, "m"}, R"({"request_id":1,"method":"m","params":null})"},
      {HostReply{1, true, JsonValue()}, R"({"request_id":1,"ok":true,"result":null})"},
      {Resize{"p", 80, 24, SizeMode::Host}, R"({"pane_id":"p","cols":80,"rows":24})"},
      {PanePeeked{1, "p"}, R"({"request_id":1,"pane_id":"p","cols":0,"rows":0})"},
      {Bye{std::string("a\tb\x01\"c\xc3\xa9/")}, "{\"reason\":\"a\\tb\\u0001\\\"c\xc3\xa9/\"}"},
      {PaneState{"p", AgentInfo{"a", AgentState::AwaitingInput}, "t", std::nullopt,
                 PaneActivity{std::nullopt, std::nullopt, std::nullopt, PaneProgress{"x", 0}}},
       R"({"pane_id":"p","agent":{"name":"a","state":"awaiting-input"},"title":"t","activity":{"progress":{"state":"x","percent":0}}})"},
  };
  for (const auto& c : cases) {
    auto payload = proto_encode_message(c.msg);
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(payload->substr(1), c.body) << message_tag(c.msg);
  }
}

// A payload may be at most PLAIN_FRAME_LIMIT bytes, and Output adds 5 bytes (type byte and 4-byte
// id) to its data. So LIMIT - 5 data bytes make a payload of exactly LIMIT and a frame of LIMIT +
// 4 with the prefix. One more data byte makes a payload of 16777217, which is refused as
// FrameTooLarge.
TEST(ProtoEncode, FrameLimit) {
  Output at_limit{1, std::string(PLAIN_FRAME_LIMIT - 5, 'x')};
  auto ok = proto_encode_frame(at_limit);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), PLAIN_FRAME_LIMIT + 4);
  Output over{1, std::string(PLAIN_FRAME_LIMIT - 4, 'x')};
  auto too_big = proto_encode_frame(over);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().kind, PlainFrameError::Kind::FrameTooLarge);
  EXPECT_EQ(too_big.error().text(), "plain frame of 16777217 bytes is over the 16777216 byte limit");
  EXPECT_EQ(too_big.error().debug_text(), "FrameTooLarge(16777217)");
}

// proto_frame_around_snapshot returns the bytes before and after a snapshot of the given length.
// head + snapshot + tail must equal the frame encoded whole; the comparison is done in hex so a
// mismatch is readable.
TEST(FrameAroundSnapshot, TheTwoPartsAroundTheTextAreTheFrame) {
  const std::string text = "c25hcHNob3QgdGV4dA==";
  std::vector<Message> m;
  m.push_back(
      AttachOk{"p", Permission::View, 80, 24, text, 4294967295u, SizeMode::Extended, "\"snapshot\":\"", 9, true, 3});
  m.push_back(AttachOk{"p", std::nullopt, 80, 24, text, 0});
  m.push_back(Resync{"p", 80, 24, text, 1, SizeMode::Host, std::nullopt, 18446744073709551615u});
  for (const Message& msg : m) {
    auto whole = proto_encode_frame(msg);
    ASSERT_TRUE(whole.ok());
    auto parts = std::visit(
        [&](const auto& r) -> ProtoResult<FrameAround> {
          if constexpr (requires { proto_frame_around_snapshot(r, text.size()); })
            return proto_frame_around_snapshot(r, text.size());
          return PlainFrameError::frame_too_large(0);
        },
        msg);
    ASSERT_TRUE(parts.ok());
    EXPECT_EQ(hex(parts->head + text + parts->tail), hex(*whole));
  }
  // A snapshot of LIMIT bytes cannot fit alongside the rest of the payload, so the split is
  // refused.
  auto big = proto_frame_around_snapshot(AttachOk{}, PLAIN_FRAME_LIMIT);
  EXPECT_FALSE(big.ok());
}

}  // namespace
}  // namespace vorn::session_proto
