// Frame classification, CONTROL messages, the outgoing queue and the small
// texts of relay connections.
#include "vorn/yonder_transport/relay/socket.hpp"

#include <gtest/gtest.h>

#include "vorn/yonder_transport/relay/connection.hpp"

namespace vorn::yonder_transport {
namespace {

// Each int is narrowed to char, so values above 127, such as 0xff, become that same raw byte in
// the string.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Returns the Undecodable error text, or a fixed marker when the frame decoded to something else,
// so a wrong variant fails EXPECT_EQ with a readable value.
std::string undecodable_text(const RelayEvent& e) {
  auto* u = std::get_if<RelayEvent::Undecodable>(&e.v);
  return u ? u->error : "(not undecodable)";
}

// A frame has a 6-byte header: byte 0 is the version (only 1 is accepted), byte 1 is the kind (1
// is CONTROL and 2 is a binary frame) and bytes 2 to 5 are the stream id. Each refusal is checked
// in that order.
TEST(RelayFrame, ClassifiesBinaryMessages) {
  EXPECT_EQ(undecodable_text(relay_decode_frame(bytes({1, 2, 0, 0, 0}))),
            "undecodable frame: frame is shorter than the 6-byte header (5 bytes)");
  EXPECT_EQ(undecodable_text(relay_decode_frame(bytes({2, 2, 0, 0, 0, 0}))),
            "undecodable frame: unsupported frame version 0x02");
  EXPECT_EQ(undecodable_text(relay_decode_frame(bytes({1, 0x7f, 0, 0, 0, 0}))),
            "undecodable frame: unknown frame kind 0x7f");

  // A binary frame keeps the whole input, header included, as its frame. Four 0xff id bytes give
  // the largest 32-bit stream id.
  auto frame = relay_decode_frame(bytes({1, 2, 0xff, 0xff, 0xff, 0xff, 'x'}));
  auto* f = std::get_if<RelayEvent::Frame>(&frame.v);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->stream_id, 0xffffffffu);
  EXPECT_EQ(f->frame, bytes({1, 2, 0xff, 0xff, 0xff, 0xff, 'x'}));

  auto zero = relay_decode_frame(bytes({1, 2, 0, 0, 0, 0}));
  ASSERT_TRUE(std::get_if<RelayEvent::Frame>(&zero.v));
  EXPECT_EQ(std::get<RelayEvent::Frame>(zero.v).stream_id, 0u);

  // A CONTROL payload is the JSON after the header. A trailing newline is accepted, but "{}x" is
  // refused for its trailing characters. Nonzero stream id bytes do not stop a CONTROL frame from
  // decoding.
  auto control = relay_decode_frame(bytes({1, 1, 9, 9, 9, 9}) + "{\"t\":\"x\"}\n");
  auto* c = std::get_if<RelayEvent::Control>(&control.v);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->value.get("t")->as_string(), "x");
  EXPECT_TRUE(undecodable_text(relay_decode_frame(bytes({1, 1, 0, 0, 0, 0}) + "{}x"))
                  .starts_with("CONTROL payload is not JSON: trailing characters"));
}

TEST(RelayFrame, ControlMessagesHaveTheirExactBytes) {
  // control_frame_bytes writes version 1, kind 1 and stream id 0, then compact JSON with no
  // trailing newline.
  const std::string head = bytes({1, 1, 0, 0, 0, 0});
  // A kick with a stream id leaves out "all" when it is false. A kick with no id and all=true
  // writes only "all".
  EXPECT_EQ(control_frame_bytes({ControlMessage::Kick{7, false}}), head + R"({"t":"kick","stream_id":7})");
  EXPECT_EQ(control_frame_bytes({ControlMessage::Kick{std::nullopt, true}}), head + R"({"t":"kick","all":true})");
  EXPECT_EQ(control_frame_bytes({ControlMessage::Ping{}}), head + R"({"t":"ping"})");
  // The payloads are given as b then a and come out as a then b, so they serialise in key order.
  // NeedsInput is written as "needs-input".
  ControlMessage::Notify n{{{"b", "2"}, {"a", "1"}}, ControlMessage::NotifyKind::NeedsInput};
  EXPECT_EQ(control_frame_bytes({n}), head + R"({"t":"notify","payloads":{"a":"1","b":"2"},"kind":"needs-input"})");
}

TEST(RelaySocket, CountsBytesAndRefusesOnceTheLoopIsGone) {
  // 18 bytes are the 6-byte header plus the 12 bytes of {"t":"ping"}. in_flight counts them as
  // soon as the message is queued.
  auto [socket, outbox] = relay_outbox_new();
  relay_send_control(socket, {ControlMessage::Ping{}});
  EXPECT_EQ(socket.in_flight(), 18u);
  auto got = outbox.rx.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->data.size(), 18u);
  // Replacing the outbox drops its receiver. push then returns false, and in_flight reads 0
  // afterwards.
  outbox = RelayOutbox{};
  EXPECT_FALSE(socket.push(RelayOutgoing::binary("abc")));
  EXPECT_EQ(socket.in_flight(), 0u);
  // With no socket, relay_send_control does nothing.
  relay_send_control(std::nullopt, {ControlMessage::Ping{}});  // no socket: dropped
}

TEST(RelayTexts, ShortIdsUrlsAndKeys) {
  // short_id keeps at most 8 characters and always appends an ellipsis, even to an empty id. It
  // counts code points, not bytes: nine é (18 bytes in UTF-8) keep eight.
  EXPECT_EQ(short_id("abcdefghij"), "abcdefgh\u2026");
  EXPECT_EQ(short_id("abc"), "abc\u2026");
  EXPECT_EQ(short_id(""), "\u2026");
  EXPECT_EQ(short_id("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u2026");
  // Only https and http are rewritten, to wss and ws. Any other scheme passes through unchanged.
  EXPECT_EQ(relay_ws_url("https://r.example/base"), "wss://r.example/base");
  EXPECT_EQ(relay_ws_url("http://127.0.0.1:1"), "ws://127.0.0.1:1");
  EXPECT_EQ(relay_ws_url("wss://r"), "wss://r");
  EXPECT_EQ(relay_ws_url("ftp://r"), "ftp://r");
  // The largest 32-bit and 64-bit ids print in full, so the texts are not truncated.
  EXPECT_EQ(relay_conn_text(4294967295u), "relay/4294967295");
  EXPECT_EQ(direct_conn_text(18446744073709551615ull), "direct/18446744073709551615");
}

TEST(RelayUpgradeError, ReadsTheRefusal) {
  // A JSON object supplies "error" as the code (an empty string is kept as an empty code) and
  // "message" as the message. Any other body, including a JSON array, becomes the message after
  // trimming, including U+3000 and U+00A0, and the code is "upgrade_failed".
  struct Case {
    uint16_t status;
    std::string body;
    std::string code, message;
  } cases[] = {
      {401, R"({"error":"unauthorized","message":"bad token"})", "unauthorized", "bad token"},
      {502, " \t bad gateway \n", "upgrade_failed", "bad gateway"},
      {403, R"({"error":"","message":"m"})", "", "m"},
      {404, R"({"message":"gone"})", "upgrade_failed", "gone"},
      {400, R"(["x"])", "upgrade_failed", R"(["x"])"},
      {500, "", "upgrade_failed", ""},
      {503, "\u3000wide space\u00a0", "upgrade_failed", "wide space"},
  };
  for (const auto& c : cases) {
    RelayConnectError e{io_error(IoKind::Other, "HTTP error"), WsRejected{c.status, c.body}};
    auto up = parse_relay_error(e);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, c.status);
    EXPECT_EQ(up->code, c.code) << c.body;
    EXPECT_EQ(up->message, c.message) << c.body;
  }
  // Without a WsRejected part there is no HTTP refusal to read, so the result is empty.
  EXPECT_FALSE(parse_relay_error(RelayConnectError{io_error(IoKind::TimedOut, "handshake interrupted"), {}}));
}

}  // namespace
}  // namespace vorn::yonder_transport
