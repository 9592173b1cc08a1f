// FrameDecoder: any split of a stream gives the same messages; unassigned
// types are skipped, one bad frame is dropped, an over-long one poisons.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vorn/session_proto/codec.hpp"

namespace vorn::session_proto {
namespace {

std::string header(std::uint32_t n);

std::string frame(std::string_view payload) {
  return header(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

std::string frame_of(const Message& m) { return proto_encode_frame(m).value(); }

// A length prefix alone.
std::string header(std::uint32_t n) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  return out;
}

// Drains the decoder: messages as their tags, errors as their texts.
std::vector<std::string> drain(FrameDecoder& d) {
  std::vector<std::string> out;
  for (;;) {
    auto r = d.next();
    if (!r.ok()) {
      out.push_back("error: " + r.error().text());
      if (r.error().kind == PlainFrameError::Kind::FrameTooLarge) return out;
      continue;
    }
    if (!*r) return out;
    out.push_back(std::string(message_tag(**r)) + " " + proto_encode_message(**r).value());
  }
}

std::string sample_stream() {
  std::string s;
  s += frame_of(DHello{1, "attach", ClientPlatform::from_text("linux"), "id"});
  s += frame(std::string("\x0e{}", 3));  // unassigned: skipped
  s += frame_of(Output{1, std::string(70000, 'o')});
  s += frame("");                        // empty: one error, then on
  s += frame("\x15{\"pane_id\":1}");      // malformed ACK: one error, then on
  s += frame(std::string("\x10\x00", 2));  // short byte message
  s += frame_of(Ack{"p", 5, 1});
  s += frame(std::string(1, '\xff'));
  s += frame_of(DPing{});
  return s;
}

TEST(FrameDecoder, AnySplitGivesTheSameMessages) {
  const std::string stream = sample_stream();
  FrameDecoder whole;
  whole.push(stream);
  const auto expected = drain(whole);
  ASSERT_EQ(expected.size(), 7u);
  EXPECT_EQ(expected[0].rfind("D_HELLO ", 0), 0u);
  EXPECT_EQ(expected[2], "error: empty message");
  EXPECT_EQ(expected[3], "error: malformed ACK body: invalid type: integer `1`, expected a string at line 1 column 12");
  EXPECT_EQ(expected[4], "error: byte message shorter than its fixed header");
  EXPECT_EQ(expected[6], "D_PING \x76");
  EXPECT_EQ(whole.buffer_size(), 0u);

  FrameDecoder bytewise;
  std::vector<std::string> got;
  for (char c : stream) {
    bytewise.push(std::string_view(&c, 1));
    for (auto& m : drain(bytewise)) got.push_back(std::move(m));
  }
  EXPECT_EQ(got, expected);

  std::mt19937 rng(12345);
  for (int round = 0; round < 50; ++round) {
    FrameDecoder d;
    std::vector<std::string> chunks_got;
    std::size_t at = 0;
    while (at < stream.size()) {
      std::size_t n = std::uniform_int_distribution<std::size_t>(1, 9000)(rng);
      n = std::min(n, stream.size() - at);
      d.push(std::string_view(stream).substr(at, n));
      at += n;
      for (auto& m : drain(d)) chunks_got.push_back(std::move(m));
    }
    ASSERT_EQ(chunks_got, expected) << "round " << round;
    EXPECT_LE(d.buffer_size(), 4u + 70005u);
  }
}

TEST(FrameDecoder, IncompleteFramesWait) {
  FrameDecoder d;
  d.push(std::string("\x00\x00", 2));
  EXPECT_TRUE(drain(d).empty());
  d.push(std::string("\x00\x01", 2));
  EXPECT_TRUE(drain(d).empty());
  d.push("\x77");
  EXPECT_EQ(drain(d), std::vector<std::string>{"D_PONG \x77"});
  // An unassigned type is skipped inside the same call.
  d.push(frame(std::string("\x0e{}", 3)) + frame_of(Bye{"x"}));
  auto skipped = d.next();
  ASSERT_TRUE(skipped.ok() && *skipped);
  EXPECT_TRUE(std::holds_alternative<Bye>(**skipped));
  // Two frames in one chunk come out on consecutive calls, then nothing.
  d.push(frame_of(DPing{}) + frame_of(DPong{}));
  auto a = d.next();
  auto b = d.next();
  auto c = d.next();
  ASSERT_TRUE(a.ok() && *a && b.ok() && *b && c.ok());
  EXPECT_TRUE(std::holds_alternative<DPing>(**a));
  EXPECT_TRUE(std::holds_alternative<DPong>(**b));
  EXPECT_FALSE(*c);
}

TEST(FrameDecoder, LimitAndPoisoning) {
  FrameDecoder at_limit;
  at_limit.push(header(16777216));
  EXPECT_TRUE(drain(at_limit).empty());
  EXPECT_FALSE(at_limit.poisoned());

  FrameDecoder d;
  d.push(header(16777217));
  const std::string too_large = "error: plain frame of 16777217 bytes is over the 16777216 byte limit";
  EXPECT_EQ(drain(d), std::vector<std::string>{too_large});
  EXPECT_TRUE(d.poisoned());
  d.push(frame_of(DPing{}));
  EXPECT_EQ(drain(d), std::vector<std::string>{too_large});
  EXPECT_EQ(drain(d), std::vector<std::string>{too_large});

  // The frames before the bad header still come out first.
  FrameDecoder e;
  e.push(frame_of(DPing{}) + header(0xFFFFFFFFu));
  EXPECT_EQ(drain(e), (std::vector<std::string>{
                          "D_PING \x76", "error: plain frame of 4294967295 bytes is over the 16777216 byte limit"}));
}

TEST(FrameDecoder, CompactsOnlyWhenHalfIsConsumed) {
  struct Case {
    std::size_t consumed;  // bytes of whole frames before a partial one
    std::size_t total;
    bool compacts;
  };
  // 10 buffered: a 6-byte frame then 4 of a partial one, or a 4-byte frame then 6.
  const Case cases[] = {{6, 10, true}, {4, 10, false}, {50, 100, true}, {49, 100, false}};
  for (const auto& c : cases) {
    FrameDecoder d;
    std::string first = frame(std::string(c.consumed - 4, '\x76'));
    std::string rest = header(1000) + std::string(c.total - c.consumed - 4, 'x');
    d.push(first + rest);
    drain(d);
    ASSERT_EQ(d.read_pos(), c.consumed);
    d.push("y");
    EXPECT_EQ(d.read_pos() == 0, c.compacts) << c.consumed << "/" << c.total;
    EXPECT_EQ(d.buffered(), c.total - c.consumed + 1);
  }
  FrameDecoder fresh;
  fresh.push("ab");
  fresh.push("c");
  EXPECT_EQ(fresh.read_pos(), 0u);
  EXPECT_EQ(fresh.buffer_size(), 3u);
}

}  // namespace
}  // namespace vorn::session_proto
