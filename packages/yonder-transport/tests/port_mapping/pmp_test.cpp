// PCP and NAT-PMP messages, reply checks and the exchange schedule, on a
// scripted link and a manual clock: nothing is sent.
#include "vorn/yonder_transport/port_mapping/pmp.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "vorn/base/hex.hpp"

namespace vorn::yonder_transport {
namespace {

using namespace std::chrono_literals;

// The fields are easy to spot in hex: distinct internal and suggested ports, and nonce bytes
// counting up from 0xA0. The deadline is relative to the given clock.
PmpRequest sample_request(const ManualClock& clock, std::chrono::milliseconds until = 1500ms) {
  PmpRequest r;
  r.gateway = SocketAddress::v4({192, 168, 1, 1}, pmp_port);
  r.local = {192, 168, 1, 23};
  r.internal_port = 0xABCD;
  r.suggested_port = 0x1234;
  r.lifetime = 7200;
  for (int i = 0; i < 12; ++i) r.nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  r.deadline = clock.monotonic() + until;
  return r;
}

TEST(PmpMessages, PcpMapRequestIsTheSixtyBytesOfTheTable) {
  ManualClock clock;
  auto m = pcp_map_request(sample_request(clock));
  EXPECT_EQ(to_hex(m),
            "02010000"
            "00001c20"                          // version, MAP, lifetime 7200
            "00000000000000000000ffffc0a80117"             // ::ffff:192.168.1.23
            "a0a1a2a3a4a5a6a7a8a9aaab"                     // nonce
            "06000000"
            "abcd"
            "1234"                       // TCP, ports
            "00000000000000000000ffff00000000");           // ::ffff:0.0.0.0
  auto r = sample_request(clock);
  // A lifetime beyond 32 bits is clamped to 0xffffffff rather than cut, and UDP puts 17 in the
  // protocol byte at offset 36.
  r.lifetime = 1ull << 40;
  r.proto = MapProto::Udp;
  m = pcp_map_request(r);
  EXPECT_EQ(to_hex(std::span(m).subspan(4, 4)), "ffffffff");
  EXPECT_EQ(m[36], 17);
}

TEST(PmpMessages, NatPmpRequests) {
  ManualClock clock;
  auto r = sample_request(clock);
  EXPECT_EQ(to_hex(natpmp_address_request()), "0000");
  // Opcode 2 is TCP and 1 is UDP. Then come the internal port, the suggested port and the
  // lifetime. Lifetime 0 asks for deletion.
  EXPECT_EQ(to_hex(natpmp_map_request(r)), "00020000abcd123400001c20");
  r.proto = MapProto::Udp;
  r.lifetime = 0;
  EXPECT_EQ(to_hex(natpmp_map_request(r)), "00010000abcd123400000000");
}

// This turns a request into a gateway's reply. Byte 1 becomes 0x81 and byte 3 the result. The
// lifetime becomes 3600 s, bytes 42–43 the external port and the last four bytes the IPv4 part of
// the external address. Nonce and protocol still match the request.
std::vector<std::uint8_t> pcp_reply(const PmpRequest& req, std::uint8_t result = 0) {
  auto m = pcp_map_request(req);
  std::vector<std::uint8_t> r(m.begin(), m.end());
  r[1] = 0x81;
  r[3] = result;
  r[4] = 0, r[5] = 0, r[6] = 0x0e, r[7] = 0x10;  // 3600 s granted
  r[42] = 0xC3, r[43] = 0x50;                    // port 50000
  r[56] = 203, r[57] = 0, r[58] = 113, r[59] = 7;
  return r;
}

TEST(PmpMessages, PcpReplyChecks) {
  ManualClock clock;
  const auto req = sample_request(clock);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> reply;
    PmpVerdict::Kind kind;
    PmpErrorKind error;
  };
  // This starts from a good reply and applies one edit, so each case breaks exactly one thing.
  auto with = [&](auto edit) {
    auto r = pcp_reply(req);
    edit(r);
    return r;
  };
  // r[30] lies inside the nonce (bytes 24–35). r[44] starts the external address, and r[54] breaks
  // its ::ffff marker. A four-byte reply with result 1 ends with UnsupportedVersion whether its
  // version is 0 or 2, yet a good reply one byte short is ignored.
  const Case cases[] = {
      {"three bytes", {2, 0x81, 0}, PmpVerdict::Ignore, {}},
      {"nat-pmp unsupported version", {0, 0x81, 0, 1}, PmpVerdict::Done, PmpErrorKind::UnsupportedVersion},
      {"not a MAP reply", with([](auto& r) { r[1] = 0x82; }), PmpVerdict::Ignore, {}},
      {"pcp unsupported version", {2, 0x81, 0, 1}, PmpVerdict::Done, PmpErrorKind::UnsupportedVersion},
      {"short", with([](auto& r) { r.resize(59); }), PmpVerdict::Ignore, {}},
      {"version 3", with([](auto& r) { r[0] = 3; }), PmpVerdict::Ignore, {}},
      {"other nonce", with([](auto& r) { r[30] ^= 1; }), PmpVerdict::Ignore, {}},
      {"other protocol", with([](auto& r) { r[36] = 17; }), PmpVerdict::Ignore, {}},
      {"result code 8", with([](auto& r) { r[3] = 8; }), PmpVerdict::Done, PmpErrorKind::ResultCode},
      {"ipv6 external", with([](auto& r) { r[44] = 0x20; }), PmpVerdict::Ignore, {}},
      {"not v4-mapped", with([](auto& r) { r[54] = 0; }), PmpVerdict::Ignore, {}},
  };
  // Ignore means the reply is not taken as an answer to this request. Done ends the exchange with
  // a grant or an error.
  for (const auto& c : cases) {
    auto v = pcp_check_reply(c.reply, req);
    EXPECT_EQ(v.kind, c.kind) << c.name;
    if (c.kind == PmpVerdict::Done) {
      ASSERT_FALSE(v.result.ok()) << c.name;
      EXPECT_EQ(v.result.error().kind, c.error) << c.name;
    }
  }
  auto bad = pcp_check_reply(with([](auto& r) { r[3] = 8; }), req);
  // The numeric result code is kept in the error.
  EXPECT_EQ(bad.result.error().code, 8);

  auto good = pcp_check_reply(pcp_reply(req), req);
  ASSERT_EQ(good.kind, PmpVerdict::Done);
  ASSERT_TRUE(good.result.ok());
  EXPECT_EQ(*good.result, (PmpGrant{{203, 0, 113, 7}, 50000, 3600}));
}

TEST(PmpMessages, NatPmpReplyChecks) {
  // This is an address reply: version 0, opcode 128, result 0, four bytes of epoch, then the
  // public address.
  const std::vector<std::uint8_t> address{0, 128, 0, 0, 0, 0, 0, 9, 198, 51, 100, 4};
  auto v = natpmp_check_reply(address, 0);
  ASSERT_EQ(v.kind, PmpVerdict::Done);
  EXPECT_EQ(v.result->public_ip, (Ipv4{198, 51, 100, 4}));
  EXPECT_EQ(natpmp_check_reply(std::span(address).first(11), 0).kind, PmpVerdict::Ignore);
  // The second argument is the opcode that was sent, so an address reply checked against a map
  // request is ignored.
  EXPECT_EQ(natpmp_check_reply(address, 2).kind, PmpVerdict::Ignore);  // wrong opcode

  // Opcode 130 answers a TCP map request. After the epoch come the internal port, the external
  // port 0xC350 (50000) and the lifetime.
  const std::vector<std::uint8_t> map{0, 130, 0, 0, 0, 0, 0, 9, 0xab, 0xcd, 0xc3, 0x50, 0, 0, 0x1c, 0x20};
  v = natpmp_check_reply(map, 2);
  ASSERT_EQ(v.kind, PmpVerdict::Done);
  EXPECT_EQ(v.result->external_port, 50000);
  EXPECT_EQ(v.result->lifetime, 7200u);
  EXPECT_EQ(natpmp_check_reply(std::span(map).first(15), 2).kind, PmpVerdict::Ignore);
  // A refusal needs only the four header bytes to end with its result code.
  const std::vector<std::uint8_t> refused{0, 130, 0, 3};
  v = natpmp_check_reply(refused, 2);
  ASSERT_EQ(v.kind, PmpVerdict::Done);
  EXPECT_EQ(v.result.error(), (PmpError{PmpErrorKind::ResultCode, 3}));
  // A version byte other than 0 is ignored.
  EXPECT_EQ(natpmp_check_reply(std::vector<std::uint8_t>{1, 130, 0, 0}, 2).kind, PmpVerdict::Ignore);
}

// Replies are handed out by the number of requests sent so far; an empty
// queue makes a receive time out after moving the clock by its time-out.
class ScriptedLink final : public PmpLink {
 public:
  explicit ScriptedLink(ManualClock& clock) : clock_(clock) {}
  std::vector<std::chrono::milliseconds> sent_at;
  std::vector<std::vector<std::uint8_t>> sent;
  std::deque<std::pair<std::size_t, std::vector<std::uint8_t>>> replies;  // (after send n, bytes)
  bool fail_send = false;

  bool send(std::span<const std::uint8_t> b) override {
    if (fail_send) return false;
    sent_at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonic() - start_));
    sent.emplace_back(b.begin(), b.end());
    return true;
  }
  Recv recv(std::chrono::microseconds timeout, std::span<std::uint8_t> buf, std::size_t& got) override {
    // The exchange must never wait with a zero time-out.
    EXPECT_GE(timeout.count(), 1);
    // A reply is released only once its send count is reached, so it never arrives before the
    // request it answers.
    if (!replies.empty() && replies.front().first <= sent.size()) {
      auto r = std::move(replies.front().second);
      replies.pop_front();
      std::copy(r.begin(), r.end(), buf.begin());
      got = r.size();
      return Recv::Datagram;
    }
    // Time moves only here, so sent_at measures the exchange's own schedule exactly.
    clock_.advance(timeout);
    return Recv::TimedOut;
  }

 private:
  ManualClock& clock_;
  // start_ is declared after clock_, so clock_ is already bound when this runs. sent_at is
  // measured from this point.
  MonotonicTime start_ = clock_.monotonic();
};

TEST(PmpExchange, SilentGatewayIsAskedAtTheDoublingScheduleUntilTheDeadline) {
  ManualClock clock;
  ScriptedLink link(clock);
  const auto req = sample_request(clock, 1500ms);
  auto r = pmp_exchange(req, link, clock);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, PmpErrorKind::NoAnswer);
  // Tries start at 0, 250 and 750 ms. The third is cut at the 1500 ms deadline, so the clock ends
  // exactly there. pmp_try_length(3) being 2000 ms fits 250 ms doubled three times.
  EXPECT_EQ(link.sent_at, (std::vector<std::chrono::milliseconds>{0ms, 250ms, 750ms}));
  EXPECT_EQ(clock.monotonic(), req.deadline);
  for (const auto& s : link.sent) EXPECT_EQ(s.size(), 60u);
  EXPECT_EQ(pmp_try_length(3), 2000ms);
}

TEST(PmpExchange, OtherNonceIsIgnoredAndTheRequestSentAgain) {
  ManualClock clock;
  ScriptedLink link(clock);
  const auto req = sample_request(clock);
  auto stale = pcp_reply(req);
  // Byte 24 is the first nonce byte, so this reply answers some other request.
  stale[24] ^= 0xFF;
  link.replies.push_back({1, stale});
  link.replies.push_back({2, pcp_reply(req)});
  auto r = pmp_exchange(req, link, clock);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->external_port, 50000);
  // The ignored reply causes no early resend: the second request goes out on schedule at 250 ms.
  EXPECT_EQ(link.sent_at, (std::vector<std::chrono::milliseconds>{0ms, 250ms}));
}

TEST(PmpExchange, NatPmpGatewayAnsweringPcpGivesUnsupportedAtOnce) {
  ManualClock clock;
  ScriptedLink link(clock);
  const auto req = sample_request(clock);
  // Version 0 with result 1 is how a NAT-PMP gateway answers PCP.
  link.replies.push_back({1, {0, 0x81, 0, 1}});
  auto r = pmp_exchange(req, link, clock);
  EXPECT_EQ(r.error().kind, PmpErrorKind::UnsupportedVersion);
  EXPECT_EQ(link.sent.size(), 1u);
  // The exchange stops at that first reply instead of waiting out the deadline.
  EXPECT_LT(clock.monotonic(), req.deadline);
}

TEST(PmpExchange, NatPmpAsksForTheAddressFirstButADeletionSendsOnlyTheMapping) {
  ManualClock clock;
  ScriptedLink link(clock);
  auto req = sample_request(clock);
  req.variant = PmpVariant::NatPmp;
  // The address reply comes after the first send and the map reply after the second. The grant
  // takes its public IP from one and its port and lifetime from the other.
  link.replies.push_back({1, {0, 128, 0, 0, 0, 0, 0, 1, 198, 51, 100, 4}});
  link.replies.push_back({2, {0, 130, 0, 0, 0, 0, 0, 1, 0xab, 0xcd, 0x12, 0x34, 0, 0, 0x1c, 0x20}});
  auto r = pmp_exchange(req, link, clock);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (PmpGrant{{198, 51, 100, 4}, 0x1234, 7200}));
  ASSERT_EQ(link.sent.size(), 2u);
  // The first request is the two-byte address request.
  EXPECT_EQ(link.sent[0].size(), 2u);

  ScriptedLink del(clock);
  // Lifetime 0 is a deletion, so no address is asked for this time.
  req.lifetime = 0;
  req.suggested_port = 0;
  req.deadline = clock.monotonic() + 1s;
  del.replies.push_back({1, {0, 130, 0, 0, 0, 0, 0, 1, 0xab, 0xcd, 0, 0, 0, 0, 0, 0}});
  EXPECT_TRUE(pmp_exchange(req, del, clock).ok());
  ASSERT_EQ(del.sent.size(), 1u);
  EXPECT_EQ(to_hex(del.sent[0]), "00020000abcd000000000000");
}

TEST(PmpExchange, FailedSendIsNoAnswer) {
  ManualClock clock;
  ScriptedLink link(clock);
  link.fail_send = true;
  // A send that fails counts as no answer, the same error as a silent gateway.
  EXPECT_EQ(pmp_exchange(sample_request(clock), link, clock).error().kind, PmpErrorKind::NoAnswer);
}

}  // namespace
}  // namespace vorn::yonder_transport
