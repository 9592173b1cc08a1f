// Malformed bodies: each gives BadJson under its kind's tag with the exact
// JSON error text and position.
#include <gtest/gtest.h>

#include <string>

#include "vorn/session_proto/codec.hpp"

namespace vorn::session_proto {
namespace {

// One body decoded under one type byte. error holds only the JSON part of the message; the loop
// adds the "malformed TAG body: " prefix before comparing.
struct Case {
  MessageType type;
  std::string body;
  std::string error;  // the JSON error's text; empty when the body decodes
};

// Builds balanced brackets for the nesting cases, e.g. nested(2) is "[[]]"; 126 and 127 levels sit
// either side of the recursion limit.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A payload is the type byte followed by the body, with no length prefix, which is the form
// proto_decode_message takes.
std::string payload_of(MessageType t, const std::string& body) { return std::string(1, static_cast<char>(t)) + body; }

// Checks that each body gives BadJson with the exact JSON error text and position.
TEST(ProtoMalformed, ErrorTextsAndPositions) {
  using T = MessageType;
  // hello is 44 characters long and stops right after "proto":, so each case appends only the
  // proto value. hello + "2}" is a whole, valid Hello. For "\"2\"" the string fills columns 45 to
  // 47 and the error reports 47; for -1 it reports 46. Either way the column is the last character
  // of the offending value.
  const std::string hello = R"({"eph_pk":"a","nonce":"b","sig":"c","proto":)";
  // pane is a pane record without its closing brace and without shareable, 72 characters long.
  // With the 10-character "{\"panes\":[" before it, the "}" that closes it lands at column 83,
  // where the missing-field error is reported.
  const std::string pane = R"({"pane_id":"p","tab_index":0,"tab_title":"","title":"","cols":1,"rows":1)";
  const Case cases[] = {
      // Empty bodies and blanks.
      {T::PaneOpen, "", "EOF while parsing a value at line 1 column 0"},
      {T::JoinFail, " \t", "EOF while parsing a value at line 1 column 2"},
      {T::SessionNew, "\n\n", "EOF while parsing a value at line 3 column 0"},
      {T::Bye, "\r\n x", "expected value at line 2 column 2"},
      // Object and array forms.
      {T::PaneOpen, "{}", "missing field `request_id` at line 1 column 2"},
      {T::PaneOpen, "[]", "invalid length 0, expected struct PaneOpen with 1 element at line 1 column 2"},
      {T::PaneOpen, "[7,8]", "trailing characters at line 1 column 4"},
      {T::PaneOpen, "[7,]", "trailing comma at line 1 column 4"},
      {T::PaneOpen, R"({"request_id":1,})", "trailing comma at line 1 column 17"},
      {T::PaneOpen, R"({"request_id":1} {})", "trailing characters at line 1 column 18"},
      {T::PaneOpen, "{\"request_id\":1} \n", ""},
      {T::PaneOpen, R"({"request_id":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {T::PaneOpen, "5", "invalid type: integer `5`, expected struct PaneOpen at line 1 column 1"},
      {T::PaneOpen, "null", "invalid type: null, expected struct PaneOpen at line 1 column 4"},
      {T::PaneOpen, "\"x\"", "invalid type: string \"x\", expected struct PaneOpen at line 1 column 3"},
      {T::PaneOpen, "x", "expected value at line 1 column 1"},
      {T::Hello, R"({"eph_pk":"a","sig":"c"})", "missing field `nonce` at line 1 column 24"},
      {T::Hello, R"(["a","b","c"])", "invalid length 3, expected struct Hello with 4 elements at line 1 column 13"},
      {T::Hello, hello + "2}", ""},
      {T::Hello, hello + "\"2\"}", "invalid type: string \"2\", expected u32 at line 1 column 47"},
      {T::Hello, hello + "2.0}", "invalid type: floating point `2.0`, expected u32 at line 1 column 47"},
      {T::Hello, hello + "-1}", "invalid value: integer `-1`, expected u32 at line 1 column 46"},
      {T::Hello, hello + "2,\"x\":{\"deep\":[null,{}]}}", ""},
      // Repeated members, also after a null.
      {T::PaneOpened, R"({"pane_id":null,"pane_id":"x","request_id":1})",
       "duplicate field `pane_id` at line 1 column 25"},
      {T::SessionKill, R"({"pane_id":"a", "pane_id" :"a"})", "duplicate field `pane_id` at line 1 column 26"},
      // Optional and defaulted members.
      {T::Join, R"({"candidates":null})", "invalid type: null, expected a sequence at line 1 column 18"},
      {T::Join, R"([[],"x"])", "invalid type: sequence, expected a string at line 1 column 1"},
      {T::Join, R"({"pin_proof":null})", ""},
      {T::JoinOk, R"({"permission":"admin","host_name":"h","panes":[]})",
       "unknown variant `admin`, expected `view` or `type` at line 1 column 21"},
      {T::JoinOk, R"({"permission":{"type":null},"host_name":"h","panes":[]})", ""},
      {T::JoinOk, R"({"permission":"view","host_name":"h","panes":[],"sizing":"Shared"})",
       "unknown variant `Shared`, expected `host` or `shared` at line 1 column 65"},
      {T::JoinOk, R"({"permission":"view","host_name":"h","panes":[],"peek":null})",
       "invalid type: null, expected a boolean at line 1 column 59"},
      {T::JoinOk, R"({"permission":"view","host_name":"h","panes":[],"direct":{"addrs":[]}})",
       "missing field `port` at line 1 column 69"},
      {T::JoinOk, R"(["view","h"])", "invalid length 2, expected struct JoinOk with 12 elements at line 1 column 12"},
      {T::JoinFail, "[3]", "expected value at line 1 column 2"},
      {T::JoinFail, "{}", "missing field `reason` at line 1 column 2"},
      {T::PaneList, R"({"panes":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {T::PaneList, "[]", "invalid length 0, expected struct PaneList with 1 element at line 1 column 2"},
      {T::PaneList, "[[]]", ""},
      {T::PaneList, "{\"panes\":[" + pane + "}]}", "missing field `shareable` at line 1 column 83"},
      {T::PaneList, "{\"panes\":[" + pane + ",\"shareable\":true,\"cols\":2}]}",
       "duplicate field `cols` at line 1 column 106"},
      {T::PaneList, R"({"panes":[["p",0,"","",null,null,null,65536]]})",
       "invalid value: integer `65536`, expected u16 at line 1 column 43"},
      {T::Attach, R"({"pane_id":"w","from":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {T::Attach, R"({"pane_id":"w","from":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 25"},
      {T::Attach, R"({"pane_id":"w","from":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 42"},
      {T::AttachOk, R"(["p",80,24,"",0])", "expected value at line 1 column 6"},
      {T::AttachOk, R"(["p",null,80,24,"",0])", ""},
      {T::AttachOk, R"({"pane_id":"p","cols":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 27"},
      {T::AttachOk, R"({"pane_id":"p","rows":1})", "missing field `cols` at line 1 column 24"},
      {T::Resize, R"({"pane_id":"p","cols":1,"rows":1,"size_mode":null})", "expected value at line 1 column 46"},
      {T::Resize, R"({"pane_id":"p","cols":1,"rows":1,"size_mode":"Fit"})",
       "unknown variant `Fit`, expected one of `host`, `fit`, `extended` at line 1 column 50"},
      {T::Resize, R"({"pane_id":"p","cols":1,"rows":1,"size_mode":{"extended":null}})", ""},
      {T::Resize, R"({"pane_id":"p"})", "missing field `cols` at line 1 column 15"},
      {T::Resync, R"(["p",80,24,"s"])", "invalid length 4, expected struct Resync with 8 elements at line 1 column 15"},
      {T::Resync, R"(["p",80,24,"s","fit"])", "invalid type: string \"fit\", expected u32 at line 1 column 20"},
      {T::Resync, R"(["p",80,24,"s",1,"fit"])", ""},
      {T::Ack, R"({"pane_id":"p","received":1e3,"epoch":0})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 29"},
      {T::Viewport, R"(["p",true,80,24])", "invalid type: boolean `true`, expected u16 at line 1 column 9"},
      {T::Viewport, R"({"pane_id":"p","cols":1,"rows":1,"visible":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 44"},
      {T::SizeClaim, R"({"pane_id":"p"})", "missing field `extend` at line 1 column 15"},
      {T::ResyncRequest, R"(["p","q"])", "trailing characters at line 1 column 6"},
      {T::PanePeek, R"({"request_id":1,"pane_id":"p"})", "missing field `rows` at line 1 column 30"},
      {T::PanePeeked, "[3]", "invalid length 1, expected struct PanePeeked with 6 elements at line 1 column 3"},
      {T::PanePeeked, R"({"request_id":3,"pane_id":"p","snapshot":null})",
       "invalid type: null, expected a string at line 1 column 45"},
      {T::PaneReopen, R"({"request_id":1.0,"pane_id":"p"})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 17"},
      {T::PaneState, R"(["p","t"])", "invalid type: string \"t\", expected struct AgentInfo at line 1 column 8"},
      {T::PaneState, R"(["p"])", "invalid length 2, expected struct PaneState with 5 elements at line 1 column 5"},
      {T::PaneState, R"({"pane_id":"p","title":"t","agent":{"name":"a","state":"busy"}})",
       "unknown variant `busy`, expected one of `idle`, `processing`, `awaiting-input`, `completed` at line 1 column "
       "61"},
      {T::PaneState, R"({"pane_id":"p","title":"t","agent":{"name":"a"}})",
       "missing field `state` at line 1 column 47"},
      {T::PaneState, R"({"pane_id":"p","title":"t","activity":{"tasks":{"done":1,"x":[]}}})",
       "missing field `total` at line 1 column 64"},
      {T::Bye, R"({"reason":null})", "invalid type: null, expected a string at line 1 column 14"},
      {T::Punch, R"([500,[],"t"])", "invalid type: integer `500`, expected a sequence at line 1 column 4"},
      {T::Punch, R"({"window_ms":1})", "missing field `candidates` at line 1 column 15"},
      {T::Punch, R"({"candidates":[["host","tcp"]],"window_ms":1,"token":""})",
       "invalid length 2, expected struct Candidate with 4 elements at line 1 column 29"},
      {T::Punch, R"({"candidates":[["tcp","host","a"]]})",
       "unknown variant `tcp`, expected one of `host`, `mapped`, `reflexive`, `relay` at line 1 column 21"},
      {T::Punch, R"({"candidates":[{"kind":"host","kind":"host"}]})", "duplicate field `kind` at line 1 column 36"},
      {T::Punch, R"({"candidates":[["host","tcp","a",4294967296]]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 43"},
      {T::HostReply, R"({"request_id":1,"ok":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 27"},
      {T::TunnelOpen, R"({"tunnel_id":1,"port":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 27"},
      {T::InputAck, R"({"pane_id":5,"seq":1})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {T::DHello, R"({"proto":1,"client":"c","platform":5,"client_id":"i"})",
       "invalid type: integer `5`, expected a string at line 1 column 36"},
      {T::DWelcome, R"({"proto":1,"version":"","hostname":"","os":"","arch":"","user":"","caps":null})",
       "invalid type: null, expected a sequence at line 1 column 77"},
      {T::SessionNew, R"({"request_id":1,"cols":80,"rows":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 38"},
      {T::SessionNew, R"([1])", "invalid length 3, expected struct SessionNew with 11 elements at line 1 column 3"},
      {T::SessionNew, R"({"request_id":1,"cols":80,"rows":24,"if_exists":"Attach"})",
       "unknown variant `Attach`, expected `attach` or `error` at line 1 column 56"},
      {T::SessionNew, R"({"request_id":1,"cols":80,"rows":24,"widen_ambiguous":[[4352,4447],[8986]]})",
       "invalid length 1, expected an array of length 2 at line 1 column 73"},
      {T::SessionNew, R"({"request_id":1,"cols":80,"rows":24,"widen_ambiguous":[[1,2,3]]})",
       "trailing characters at line 1 column 61"},
      {T::SessionNew, R"({"request_id":1,"cols":80,"rows":24,"env":{"A":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 48"},
      {T::SessionNew, R"({"request_id":1,"cols":80,"rows":24,"env":null})",
       "invalid type: null, expected a map at line 1 column 46"},
      {T::SessionExit, R"({"pane_id":"p","code":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 32"},
      {T::SessionExit, R"({"pane_id":"p","code":-2147483648})", ""},
      {T::AgentHint, R"({"pane_id":"p","state":"processing"})",
       "unknown variant `processing`, expected one of `idle`, `busy`, `awaiting` at line 1 column 35"},
      {T::AgentHint, R"({"pane_id":"p","state":{"idle":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 32"},
      // Syntax inside a body.
      {T::Bye, R"({"reason":"a\x"})", "invalid escape at line 1 column 14"},
      {T::Bye, R"({"reason" "a"})", "expected `:` at line 1 column 11"},
      {T::Bye, R"({reason:"a"})", "key must be a string at line 1 column 2"},
      {T::Bye, R"({"reason":"a")", "EOF while parsing an object at line 1 column 13"},
      {T::Bye, R"({"reason":"a" "x":1})", "expected `,` or `}` at line 1 column 15"},
      {T::Bye, R"({"reason":"a","x":tru})", "expected ident at line 1 column 22"},
      {T::Bye, "{\"reason\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {T::Bye, R"({"reason":"\ud83d\ude00"})", ""},
      {T::Bye, R"({"x":01,"reason":"a"})", "invalid number at line 1 column 7"},
      // Nesting: the record's own brace is the first of 127 levels.
      {T::HostCall, R"({"request_id":1,"method":"m","params":)" + nested(126) + "}", ""},
      {T::HostCall, R"({"request_id":1,"method":"m","params":)" + nested(127) + "}",
       "recursion limit exceeded at line 1 column 165"},
      {T::Bye, R"({"reason":"a","skip":)" + nested(127) + "}", "recursion limit exceeded at line 1 column 148"},
  };
  // The tag comes from the raw type byte through message_tag_of, so the expected tag does not
  // depend on whether decoding succeeded.
  for (const auto& c : cases) {
    auto r = proto_decode_message(payload_of(c.type, c.body));
    std::string tag(message_tag_of(static_cast<std::uint8_t>(c.type)));
    // An empty error means the body must decode. On an unexpected failure, the actual error text
    // is printed next to the body.
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << tag << " " << c.body << ": " << (r.ok() ? "" : r.error().text());
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below read r.error(), which needs a failed
    // result.
    ASSERT_FALSE(r.ok()) << tag << " " << c.body;
    // Every case in the table must fail as BadJson and not as an unknown type or a short byte
    // message, and the error's tag must match the type byte.
    EXPECT_EQ(r.error().kind, PlainFrameError::Kind::BadJson);
    EXPECT_EQ(r.error().tag, tag);
    EXPECT_EQ(r.error().text(), "malformed " + tag + " body: " + c.error) << c.body;
  }
}

// Shows the values that absent members take, and the forms that decode where a stricter reading
// might refuse them.
TEST(ProtoMalformed, DefaultsAndForms) {
  // An Attach array holding only the pane id decodes, and both trailing members come out as
  // nullopt.
  auto attach = proto_decode_message(payload_of(MessageType::Attach, R"(["w"])"));
  ASSERT_TRUE(attach.ok());
  EXPECT_EQ(std::get<Attach>(*attach), (Attach{"w", std::nullopt, std::nullopt}));

  // A JoinOk with only its three required members gets approval Always and sizing Host, and every
  // optional or flag member stays empty or false.
  auto ok = proto_decode_message(
      payload_of(MessageType::JoinOk, R"({"permission":"view","host_name":"h","panes":[]})"));
  ASSERT_TRUE(ok.ok());
  const auto& j = std::get<JoinOk>(*ok);
  EXPECT_EQ(j.approval, Approval::Always);
  EXPECT_EQ(j.sizing, Sizing::Host);
  EXPECT_FALSE(j.direct || j.open_panes || j.peek || j.reopen_panes || j.tunnels || j.resume);

  // Repeated keys inside the env map are not an error, unlike repeated struct fields: the later
  // value wins, so {"A":"1","A":"2"} gives A = "2". An absent if_exists gives Error.
  auto sn = proto_decode_message(
      payload_of(MessageType::SessionNew, R"({"request_id":1,"cols":80,"rows":24,"env":{"A":"1","A":"2"}})"));
  ASSERT_TRUE(sn.ok());
  const auto& s = std::get<SessionNew>(*sn);
  EXPECT_EQ(s.if_exists, IfExists::Error);
  EXPECT_EQ(s.env, (std::map<std::string, std::string>{{"A", "2"}}));

  // The array [3,"p",80] decodes, and its three missing trailing members take 0, "" and nullopt.
  // The table shows that "[3]" alone is still refused.
  auto peeked = proto_decode_message(payload_of(MessageType::PanePeeked, R"([3,"p",80])"));
  ASSERT_TRUE(peeked.ok());
  EXPECT_EQ(std::get<PanePeeked>(*peeked), (PanePeeked{3, "p", 80, 0, "", std::nullopt}));

  // In array form, a null params stays a held JSON null rather than failing; the order is
  // request_id, params, method.
  auto hc = proto_decode_message(payload_of(MessageType::HostCall, R"([5,null,"daemon.info"])"));
  ASSERT_TRUE(hc.ok());
  EXPECT_TRUE(std::get<HostCall>(*hc).params.is_null());

  // A null result in HostReply leaves the optional empty instead of holding a JSON null.
  auto hr = proto_decode_message(payload_of(MessageType::HostReply, R"({"request_id":1,"ok":false,"result":null})"));
  ASSERT_TRUE(hr.ok());
  EXPECT_FALSE(std::get<HostReply>(*hr).result.has_value());

  // Platform words match case-sensitively: "Linux" is not "linux", so it becomes Kind::Other and
  // keeps its text as given.
  auto dh = proto_decode_message(
      payload_of(MessageType::DHello, R"({"proto":1,"client":"c","platform":"Linux","client_id":"i"})"));
  ASSERT_TRUE(dh.ok());
  EXPECT_EQ(std::get<DHello>(*dh).platform.kind, ClientPlatform::Kind::Other);
  EXPECT_EQ(std::get<DHello>(*dh).platform.text(), "Linux");

  // Repeated keys inside params keep the last value, and dump() writes the keys in order, so
  // {"b":1,"a":2,"a":3} prints as {"a":3,"b":1}.
  auto params = proto_decode_message(
      payload_of(MessageType::HostCall, R"({"request_id":1,"method":"m","params":{"b":1,"a":2,"a":3}})"));
  ASSERT_TRUE(params.ok());
  EXPECT_EQ(std::get<HostCall>(*params).params.dump(), R"({"a":3,"b":1})");
}

// Byte messages have a fixed binary header after the type byte. For 0x10 the four bytes 00 00 01
// 02 read big-endian give 258, and the data is empty; with only three of those bytes the result is
// ShortByteMessage. InputSeq (0x18) needs 12 header bytes, so 11 fail and 12 pass with empty data.
// Type 0x11 already decodes with 11 bytes. DPing (0x76) ignores the trailing "zz".
TEST(ProtoPayload, ByteAndUnitMessagesAndCodecErrors) {
  auto out = proto_decode_message(std::string("\x10\x00\x00\x01\x02", 5));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(std::get<Output>(*out), (Output{258, ""}));
  auto short_out = proto_decode_message(std::string("\x10\x00\x00\x01", 4));
  ASSERT_FALSE(short_out.ok());
  EXPECT_EQ(short_out.error().text(), "byte message shorter than its fixed header");
  EXPECT_EQ(short_out.error().debug_text(), "ShortByteMessage");
  auto short_seq = proto_decode_message(std::string("\x18") + std::string(11, '\0'));
  EXPECT_EQ(short_seq.error().kind, PlainFrameError::Kind::ShortByteMessage);
  auto input12 = proto_decode_message(std::string("\x11") + std::string(11, 'x'));
  EXPECT_TRUE(input12.ok());
  auto seq13 = proto_decode_message(std::string("\x18") + std::string(12, '\0'));
  ASSERT_TRUE(seq13.ok());
  EXPECT_EQ(std::get<InputSeq>(*seq13).data, "");
  auto ping = proto_decode_message("\x76zz");
  ASSERT_TRUE(ping.ok());
  EXPECT_TRUE(std::holds_alternative<DPing>(*ping));

  // A payload with no type byte at all gives EmptyMessage, which is a different kind from an empty
  // body after a type byte.
  auto empty = proto_decode_message("");
  EXPECT_EQ(empty.error().text(), "empty message");
  EXPECT_EQ(empty.error().debug_text(), "EmptyMessage");
  // Unassigned bytes give UnknownMessageType, written as lowercase two-digit hex (200 becomes
  // 0xc8), while debug_text shows the decimal value (14).
  for (auto [code, text] : {std::pair<int, const char*>{14, "unknown inner message type 0x0e"},
                            {0, "unknown inner message type 0x00"},
                            {200, "unknown inner message type 0xc8"},
                            {255, "unknown inner message type 0xff"}}) {
    auto r = proto_decode_message(std::string(1, static_cast<char>(code)) + "{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, PlainFrameError::Kind::UnknownMessageType);
    EXPECT_EQ(r.error().text(), text);
  }
  EXPECT_EQ(proto_decode_message("\x0e").error().debug_text(), "UnknownMessageType(14)");

  // The type byte 0x04 with no body counts as an empty JSON body for JOIN_FAIL, so the error is
  // the same EOF text. debug_text spells out the kind, line and column separately.
  auto bad = proto_decode_message("\x04");
  EXPECT_EQ(bad.error().text(), "malformed JOIN_FAIL body: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(bad.error().debug_text(),
            "BadJson { kind: \"JOIN_FAIL\", source: Error(\"EOF while parsing a value\", line: 1, column: 0) }");
  // Converting the codec error into an I/O error keeps its text unchanged.
  EXPECT_EQ(plain_frame_error_into_io(bad.error()).text, bad.error().text());
}

}  // namespace
}  // namespace vorn::session_proto
