// Port mapping against the fake gateway inside the tests' own network
// namespaces: real sockets, real SSDP multicast and SOAP over HTTP, none of
// it leaving the namespaces. The worker runs on its own thread as in the
// runtime; the runtime's side (the candidate in DirectInfo and JOIN_OK) is
// tested with the runtime.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "netns_fixture.hpp"
#include "vorn/base/hex.hpp"
#include "vorn/yonder_transport/port_mapping/pmp.hpp"
#include "vorn/yonder_transport/port_mapping/worker.hpp"

namespace vorn::yonder_transport {
namespace {

using namespace std::chrono_literals;
using vorn::testing::NetnsTest;

// This is the internal port every mapping asks for. The fake gateway gives back the same number as
// the external port.
constexpr std::uint16_t listener_port = 40123;

// One "yonder-portmap" worker and what it reported, in order.
struct Worker {
  // This guards lines and reports. The worker thread appends to them through the callback while
  // the test thread reads them.
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::optional<PortMapping>> reports;
  // The same object goes to the worker through config.shared, and stop() raises its flag.
  std::shared_ptr<PortMapShared> shared = std::make_shared<PortMapShared>();
  std::thread thread;

  // The callback captures this, so a Worker must stay in place while its thread runs. config is
  // moved into the thread, which owns it from then on.
  explicit Worker(PortMapConfig config) {
    config.shared = shared;
    config.callback = [this](const std::optional<PortMapping>& m, const std::string& text) {
      std::lock_guard lock(mu);
      lines.push_back(text);
      reports.push_back(m);
    };
    thread = std::thread([config = std::move(config)]() mutable { portmap_worker(std::move(config)); });
  }
  // Stopping here joins the thread even when an assertion returns early, because destroying a
  // joinable std::thread calls std::terminate.
  ~Worker() { stop(); }

  // The runtime's stop: the flag only; then waits until the mapping is gone.
  void stop() {
    shared->request_stop();
    if (thread.joinable()) thread.join();
  }
  bool has_line(const std::string& want) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), want) != lines.end();
  }
  // This empties the list, so the next call sees only what was reported after this one.
  std::vector<std::optional<PortMapping>> take_reports() {
    std::lock_guard lock(mu);
    return std::exchange(reports, {});
  }
  std::string dump() {
    std::lock_guard lock(mu);
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
  }
};

// try_pmp and try_upnp choose the protocols. env comes from the system, so the worker reads the
// namespace's real route table.
PortMapConfig quick_config(bool pmp, bool upnp) {
  PortMapConfig c;
  c.internal_port = listener_port;
  c.discovery_time = 1500ms;
  c.try_pmp = pmp;
  c.try_upnp = upnp;
  c.timers.wake_limit = 100ms;
  c.env = system_portmap_env();
  return c;
}

TEST_F(NetnsTest, PcpRequestIsSixtyExactBytesSentOnTheDoublingSchedule) {
  // The gateway drops the first two PCP requests, so only the third try is answered.
  start_gateway({"--pcp-drop", "2"});
  PmpRequest req;
  req.gateway = SocketAddress::v4({10, 27, 0, 1}, pmp_port);
  req.local = {10, 27, 0, 10};
  req.internal_port = listener_port;
  req.suggested_port = listener_port;
  req.lifetime = 7200;
  // A fixed nonce makes the bytes on the wire predictable for the hex comparison below.
  for (int i = 0; i < 12; ++i) req.nonce[i] = static_cast<std::uint8_t>(i + 1);
  req.deadline = system_clock().monotonic() + 5s;
  auto r = pmp_request_mapping(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (PmpGrant{{203, 0, 113, 7}, listener_port, 7200}));

  auto sent = entries("pcp");
  ASSERT_EQ(sent.size(), 3u);  // two dropped, the third answered
  const std::string want =
      "02010000"
      "00001c20"
      "00000000000000000000ffff0a1b000a"
      "0102030405060708090a0b0c"
      "06000000"
      "9cbb"
      "9cbb"
      "00000000000000000000ffff00000000";
  // Each retry resends identical bytes, nonce included.
  for (const auto& e : sent) EXPECT_EQ(text(e, "hex"), want);
  const double t0 = time_of(sent[0]);
  // The gaps follow a first try of 250 ms doubled each time, with slack for real timers.
  EXPECT_NEAR(time_of(sent[1]) - t0, 0.25, 0.15);
  EXPECT_NEAR(time_of(sent[2]) - t0, 0.75, 0.3);
}

TEST_F(NetnsTest, NatPmpRouterGetsItsMappingInTheSameAttemptAndLosesItOnStop) {
  // The gateway answers PCP as a NAT-PMP-only router, so the worker must fall back within the same
  // attempt.
  start_gateway({"--pcp", "natpmp-only"});
  Worker worker(quick_config(true, false));
  ASSERT_TRUE(wait_for([&] { return worker.has_line("NAT-PMP maps 203.0.113.7:40123 → 10.27.0.10:40123"); }, 5s))
      << worker.dump();
  auto reports = worker.take_reports();
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_TRUE(reports[0]);
  EXPECT_EQ(mapped_candidate(*reports[0]),
            (session_proto::Candidate{session_proto::CandidateKind::Mapped, session_proto::CandidateProto::Tcp,
                                      "203.0.113.7:40123", std::nullopt}));

  // There is one PCP request, then the NAT-PMP address request, then the TCP map request for 7200
  // s.
  ASSERT_EQ(entries("pcp").size(), 1u);
  auto natpmp = entries("natpmp");
  ASSERT_EQ(natpmp.size(), 2u);
  EXPECT_EQ(text(natpmp[0], "hex"), "0000");
  EXPECT_EQ(text(natpmp[1], "hex"), "000200009cbb9cbb00001c20");

  // Stopped, the worker deletes the mapping and reports nothing more.
  worker.stop();
  natpmp = entries("natpmp");
  ASSERT_EQ(natpmp.size(), 3u);
  // The deletion is the map request again with suggested port and lifetime zero, and no address
  // request goes before it.
  EXPECT_EQ(text(natpmp[2], "hex"), "000200009cbb000000000000");
  EXPECT_TRUE(worker.take_reports().empty());
}

TEST_F(NetnsTest, UpnpRouterWithOnlyPermanentLeasesGivesALeaseZeroMapping) {
  // A permanent-only router refuses the timed lease, so the worker asks a second time with lease
  // 0.
  start_gateway({"--pcp", "off", "--upnp", "on", "--upnp-permanent-only"});
  Worker worker(quick_config(true, true));
  ASSERT_TRUE(wait_for([&] { return worker.has_line("UPnP maps 198.51.100.20:40123 → 10.27.0.10:40123"); }, 10s))
      << worker.dump();
  EXPECT_FALSE(entries("ssdp").empty());  // found by multicast search

  std::vector<JsonValue> adds;
  for (auto& e : entries("soap"))
    if (text(e, "action") == "AddPortMapping") adds.push_back(e);
  ASSERT_EQ(adds.size(), 2u);
  auto arg = [&](const JsonValue& e, const char* k) { return text(*e.get("args"), k); };
  EXPECT_EQ(arg(adds[0], "NewLeaseDuration"), "7200");
  EXPECT_EQ(arg(adds[1], "NewLeaseDuration"), "0");
  // Apart from the lease the two requests are identical. An empty NewRemoteHost means any remote
  // host.
  for (const auto& a : adds) {
    EXPECT_EQ(arg(a, "NewRemoteHost"), "");
    EXPECT_EQ(arg(a, "NewExternalPort"), "40123");
    EXPECT_EQ(arg(a, "NewProtocol"), "TCP");
    EXPECT_EQ(arg(a, "NewInternalPort"), "40123");
    EXPECT_EQ(arg(a, "NewInternalClient"), "10.27.0.10");
    EXPECT_EQ(arg(a, "NewEnabled"), "1");
    EXPECT_EQ(arg(a, "NewPortMappingDescription"), "Vorn Remote Access");
  }
  worker.stop();
}

TEST_F(NetnsTest, UpnpCarrierGradeNatAddressIsDoubleNatAndTheMappingIsDeleted) {
  start_gateway({"--pcp", "off", "--upnp", "on", "--upnp-external", "100.64.3.4"});
  auto config = quick_config(false, true);
  // The description URL given directly: no SSDP.
  config.env = system_portmap_env({"/proc/net/route", {"http://10.27.0.1:5000/rootDesc.xml"}});
  Worker worker(config);
  ASSERT_TRUE(
      wait_for([&] { return worker.has_line("the router's public address is private (double NAT); no mapping"); }, 10s))
      << worker.dump();
  auto results = worker.take_reports();
  ASSERT_EQ(results.size(), 1u);
  // The double NAT is reported once, as an empty mapping.
  EXPECT_FALSE(results[0]);
  EXPECT_TRUE(entries("ssdp").empty());
  std::vector<std::string> actions;
  for (auto& e : entries("soap")) actions.push_back(text(e, "action"));
  ASSERT_FALSE(actions.empty());
  // After the private address is seen, the last SOAP action sent is the removal of the mapping.
  EXPECT_EQ(actions.back(), "DeletePortMapping") << ::testing::PrintToString(actions);
  worker.stop();
}

TEST_F(NetnsTest, PcpMappingIsRenewedAtHalfItsLifetimeWithTheSameNonce) {
  // The gateway grants only 2 s, so renewals come every second. Each request still asks for 7200
  // s.
  start_gateway({"--lifetime", "2"});
  auto config = quick_config(true, false);
  config.timers.renewal_floor = 200ms;
  Worker worker(config);
  ASSERT_TRUE(wait_for([&] { return entries("pcp").size() >= 3; }, 6s)) << worker.dump();
  auto pcp = entries("pcp");
  // Nonce, protocol and ports stay; each renewal one second (half of 2 s) later.
  for (const auto& e : pcp) {
    // From hex offset 48 (byte 24), the request from the nonce onward is the same every time.
    EXPECT_EQ(text(e, "hex").substr(48), text(pcp[0], "hex").substr(48));
    EXPECT_EQ(pcp_lifetime(text(e, "hex")), 7200u);
  }
  EXPECT_NEAR(time_of(pcp[1]) - time_of(pcp[0]), 1.0, 0.4);
  EXPECT_NEAR(time_of(pcp[2]) - time_of(pcp[1]), 1.0, 0.4);
  // The same mapping again is not reported again.
  EXPECT_EQ(worker.take_reports().size(), 1u);
  worker.stop();
}

TEST_F(NetnsTest, GatewayChangeRemovesTheMappingAndMapsAgainAtTheNewGateway) {
  start_gateway({});
  Worker worker(quick_config(true, false));
  ASSERT_TRUE(wait_for([&] { return worker.has_line("PCP maps 203.0.113.7:40123 → 10.27.0.10:40123"); }, 5s))
      << worker.dump();
  ASSERT_TRUE(sh("ip route replace default via 10.27.0.2"));
  ASSERT_TRUE(wait_for([&] { return worker.has_line("the network changed; mapping again"); }, 5s)) << worker.dump();
  ASSERT_TRUE(wait_for([&] { return entries("pcp").size() >= 3; }, 5s));
  auto pcp = entries("pcp");
  EXPECT_EQ(text(pcp[0], "dst"), "10.27.0.1");
  // The old mapping is removed with a lifetime-0 request before anything is sent to the new
  // gateway.
  EXPECT_EQ(text(pcp[1], "dst"), "10.27.0.1");  // the deletion, at the old gateway
  EXPECT_EQ(pcp_lifetime(text(pcp[1], "hex")), 0u);
  EXPECT_EQ(text(pcp[2], "dst"), "10.27.0.2");
  // Hex characters 48 to 72 hold the twelve-byte nonce, which is fresh for the new gateway.
  EXPECT_NE(text(pcp[2], "hex").substr(48, 24), text(pcp[0], "hex").substr(48, 24));  // a new nonce
  ASSERT_TRUE(wait_for([&] { return worker.take_reports().size() >= 1; }, 5s));
  worker.stop();
}

}  // namespace
}  // namespace vorn::yonder_transport
