// The worker's schedule and fallbacks on a fake environment with a manual
// clock: hours of retries and renewals run in milliseconds, nothing is sent.
#include "vorn/yonder_transport/port_mapping/worker.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>


namespace vorn::yonder_transport {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// One UPnP add_port call as FakeUpnp saw it: the fake clock's elapsed time, the external port
// asked for and the lease in seconds; the permanent-lease test compares these against an expected
// schedule.
struct AddCall {
  seconds at;
  std::uint16_t external;
  std::uint32_t lease;
};

// UPnP double. find_gateway hands back `gateway`, which is empty unless a test sets it, and
// external_ip always hands back `external`. add_port and delete_port log each call before
// answering, and the add paths defer to the replaceable `add` and `add_any` functions.
class FakeUpnp final : public UpnpClient {
 public:
  std::optional<UpnpGateway> gateway;
  Ipv4 external{198, 51, 100, 20};
  // Returns a UPnP error code, where 0 is success; by default every port and lease is accepted.
  std::function<int(std::uint16_t port, std::uint32_t lease)> add = [](auto, auto) { return 0; };
  // By default the router lacks AddAnyPortMapping, so upnp_add_any_port has to fall back to
  // add_port with ports of its own choosing.
  std::function<Result<std::uint16_t, int>(std::uint16_t, std::uint32_t)> add_any = [](auto, auto) {
    return Result<std::uint16_t, int>(upnp_invalid_action);
  };
  std::vector<AddCall> adds;
  std::vector<std::uint16_t> deletes;
  // Must be set before add_port runs. FakeEnv points it at its manual clock, and the standalone
  // UpnpAddAnyPort test pins it to zero.
  std::function<seconds()> elapsed;

  // The timeout is ignored: the answer comes at once and costs no fake time.
  std::optional<UpnpGateway> find_gateway(std::chrono::milliseconds) override { return gateway; }
  Result<Ipv4, int> external_ip(const UpnpGateway&) override { return external; }
  int add_port(const UpnpGateway&, std::uint16_t ext, std::uint16_t, const Ipv4&, std::uint32_t lease) override {
    adds.push_back({elapsed(), ext, lease});
    return add(ext, lease);
  }
  Result<std::uint16_t, int> add_any_port_action(const UpnpGateway&, std::uint16_t suggested, std::uint16_t,
                                                 const Ipv4&, std::uint32_t lease) override {
    return add_any(suggested, lease);
  }
  int delete_port(const UpnpGateway&, std::uint16_t ext) override {
    deletes.push_back(ext);
    return 0;
  }
};

// One PCP or NAT-PMP request, with the elapsed time at which the worker sent it.
struct PmpCall {
  seconds at;
  PmpRequest req;
};

// Sleeping moves the manual clock; past `run_for` the stop flag is set.
// `events` run once their time has come (e.g. a gateway change).
class FakeEnv final : public PortMapEnv {
 public:
  ManualClock clock;
  // Taken at construction; elapsed() and the run_for window are both measured from here.
  MonotonicTime start = clock.monotonic();
  // Once a wake would fall past start + run_for, sleep_until requests a stop instead, which is how
  // every worker run ends.
  seconds run_for{600};
  std::optional<Ipv4> gateway{Ipv4{192, 168, 1, 1}};
  std::optional<Ipv4> local{Ipv4{192, 168, 1, 23}};
  // Default: a silent gateway; the call lasts until its deadline.
  std::function<PmpResult(const PmpRequest&)> pmp = [this](const PmpRequest& r) -> PmpResult {
    // Moves the clock to the request's deadline, so a silent gateway costs the whole wait. That is
    // what makes the first test's deadlines come out at 1500 ms and 3000 ms from start.
    if (clock.monotonic() < r.deadline) clock.advance(r.deadline - clock.monotonic());
    return PmpError{PmpErrorKind::NoAnswer};
  };
  std::vector<PmpCall> pmp_calls;
  // Keyed by elapsed seconds; a multimap lets several events share one time, and they run in key
  // order.
  std::multimap<seconds, std::function<void()>> events;
  FakeUpnp fake_upnp;
  // random_bytes hands out 1, 2, 3 and so on, so nonces repeat from run to run; being a byte, the
  // counter wraps after 255.
  std::uint8_t next_random = 1;

  FakeEnv() {
    fake_upnp.elapsed = [this] { return elapsed(); };
  }
  seconds elapsed() const { return std::chrono::duration_cast<seconds>(clock.monotonic() - start); }

  MonotonicTime now() override { return clock.monotonic(); }
  void sleep_until(PortMapShared& shared, MonotonicTime until) override {
    // The clock is not advanced here, so anything done on stop happens at the last time reached,
    // e.g. the removal at 180 s in a 200 s run.
    if (until > start + run_for) {
      shared.request_stop();
      return;
    }
    // The clock only ever moves forward; a time already past leaves it as it is.
    if (until > clock.monotonic()) clock.advance(until - clock.monotonic());
    // Events run only after the clock has moved, so one keyed at 100 s fires on the first wake at
    // or after 100 s. Each is taken out and erased before it runs, so it may safely add new
    // events.
    while (!events.empty() && events.begin()->first <= elapsed()) {
      auto fn = std::move(events.begin()->second);
      events.erase(events.begin());
      fn();
    }
  }
  std::optional<Ipv4> default_gateway() override { return gateway; }
  std::optional<Ipv4> local_address_toward(const SocketAddress&) override { return local; }
  Status random_bytes(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_random++;
    return {};
  }
  PmpResult request_mapping(const PmpRequest& r) override {
    pmp_calls.push_back({elapsed(), r});
    return pmp(r);
  }
  UpnpClient& upnp() override { return fake_upnp; }
};

// One callback from the worker: when it came, the mapping (none on failure) and the text shown.
struct Report {
  seconds at;
  std::optional<PortMapping> mapping;
  std::string text;
};

// Builds a config around a FakeEnv and runs portmap_worker on the test thread until FakeEnv
// requests a stop.
struct WorkerRun {
  std::shared_ptr<FakeEnv> env = std::make_shared<FakeEnv>();
  std::vector<Report> reports;
  PortMapConfig config;

  WorkerRun() {
    config.internal_port = 40123;
    // UPnP is off unless a test turns it on, so by default only PCP and NAT-PMP are tried.
    config.try_upnp = false;
    config.env = env;
    config.shared = std::make_shared<PortMapShared>();
  }
  void go() {
    config.callback = [this](const std::optional<PortMapping>& m, const std::string& t) {
      reports.push_back({env->elapsed(), m, t});
    };
    // Returns only after the stop request; by then the shared state must be marked finished.
    portmap_worker(config);
    EXPECT_TRUE(config.shared->finished);
  }
  // Lists only PCP requests; NAT-PMP fallbacks are left out.
  std::vector<seconds> pcp_times() const {
    std::vector<seconds> out;
    for (auto& c : env->pmp_calls)
      if (c.req.variant == PmpVariant::Pcp) out.push_back(c.at);
    return out;
  }
};

// Echoes the suggested port and answers a lifetime-0 request with lifetime 0, so removals are
// granted as removals.
PmpResult grant(const PmpRequest& r, std::uint32_t lifetime, Ipv4 ip = {203, 0, 113, 7}) {
  return PmpGrant{ip, r.suggested_port, r.lifetime == 0 ? 0 : lifetime};
}

TEST(PortMapWorker, SilentNetworkIsReportedOnceAndRetriedOnTheGrowingDelay) {
  WorkerRun run;
  run.env->run_for = seconds(9000);
  run.go();
  // The gaps are 60, 120, 240, 480, 960, then 1800, 1800, 1800 s: the delay doubles from 60 s and
  // stops growing at 1800 s. The try at 7260 s is the last one before 9000 s.
  EXPECT_EQ(run.pcp_times(), (std::vector<seconds>{0s, 60s, 180s, 420s, 900s, 1860s, 3660s, 5460s, 7260s}));
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_EQ(run.reports[0].text, "no PCP, NAT-PMP or UPnP router answered");
  EXPECT_FALSE(run.reports[0].mapping);
  // Each PCP try took half the discovery window; NAT-PMP got the rest.
  ASSERT_GE(run.env->pmp_calls.size(), 2u);
  EXPECT_EQ(run.env->pmp_calls[1].req.variant, PmpVariant::NatPmp);
  EXPECT_EQ(run.env->pmp_calls[0].req.deadline - run.env->start, 1500ms);
  EXPECT_EQ(run.env->pmp_calls[1].req.deadline - run.env->start, 3000ms);
}

TEST(PortMapWorker, ShortLifetimeIsRenewedEverySixtySecondsWithTheSameNonceAndRemovedOnStop) {
  WorkerRun run;
  run.env->run_for = seconds(200);
  run.env->pmp = [](const PmpRequest& r) { return grant(r, 100); };
  run.go();
  // The last call is the removal when stopped.
  EXPECT_EQ(run.pcp_times(), (std::vector<seconds>{0s, 60s, 120s, 180s, 180s}));
  const auto& calls = run.env->pmp_calls;
  for (auto& c : calls) {
    EXPECT_EQ(c.req.nonce, calls[0].req.nonce);
    EXPECT_EQ(c.req.suggested_port, 40123);
  }
  EXPECT_EQ(calls.back().req.lifetime, 0u);  // the removal
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_EQ(run.reports[0].text, "PCP maps 203.0.113.7:40123 → 192.168.1.23:40123");
  // Half of 7200 is 3600. A granted lifetime of 0 gives the same 3600 as the 7200 s that was asked
  // for.
  EXPECT_EQ(renewal_delay(7200, 7200, 60s), 3600s);
  EXPECT_EQ(renewal_delay(0, 7200, 60s), 3600s);
}

TEST(PortMapWorker, RenewalThatMovesOrFailsIsReported) {
  WorkerRun run;
  run.env->run_for = seconds(8000);
  int n = 0;
  // n counts requests: 1 is the grant at 0 s, 2 is the renewal at 3600 s that comes back moved, 3
  // is the renewal at 7200 s refused with result code 2, and 4 is the new mapping made at once at
  // 7200 s.
  run.env->pmp = [&](const PmpRequest& r) -> PmpResult {
    ++n;
    if (n == 2) return PmpGrant{{203, 0, 113, 8}, 50001, 7200};  // first renewal: moved
    if (n == 3) return PmpError{PmpErrorKind::ResultCode, 2};     // second renewal: refused
    return grant(r, 7200);
  };
  run.go();
  std::vector<std::string> texts;
  for (auto& r : run.reports) texts.push_back(r.text);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "PCP maps 203.0.113.7:40123 → 192.168.1.23:40123", "PCP moved the mapping to 203.0.113.8:50001",
                       "renewal failed; mapping again", "PCP maps 203.0.113.7:40123 → 192.168.1.23:40123"}));
  EXPECT_EQ(run.reports[1].at, 3600s);
  EXPECT_EQ(run.reports[2].at, 7200s);
  EXPECT_EQ(run.reports[3].at, 7200s);
}

TEST(PortMapWorker, NetworkChangeWhileMappedMapsAgainWithinTheWakeLimit) {
  WorkerRun run;
  run.env->run_for = seconds(300);
  run.env->pmp = [](const PmpRequest& r) { return grant(r, 7200); };
  // At 100 s the default route moves to another gateway; the worker has to notice this on one of
  // its own wakes.
  run.env->events.emplace(seconds(100), [env = run.env.get()] { env->gateway = Ipv4{192, 168, 2, 1}; });
  run.go();
  ASSERT_GE(run.reports.size(), 3u);
  EXPECT_EQ(run.reports[1].text, "the network changed; mapping again");
  EXPECT_LE(run.reports[1].at, 130s);
  EXPECT_EQ(run.reports[2].at, run.reports[1].at);  // the new attempt at once
  // The deletion went to the old gateway, the new request to the new one.
  const auto& calls = run.env->pmp_calls;
  ASSERT_GE(calls.size(), 3u);
  // The removal of the old mapping comes first, before the request to the new gateway.
  EXPECT_EQ(calls[1].req.lifetime, 0u);
  EXPECT_EQ(calls[1].req.gateway, SocketAddress::v4({192, 168, 1, 1}, pmp_port));
  EXPECT_EQ(calls[2].req.gateway, SocketAddress::v4({192, 168, 2, 1}, pmp_port));
}

TEST(PortMapWorker, PermanentLeaseRouterGetsLeaseZeroRenewedEveryHourWithoutAGatewayRoute) {
  WorkerRun run;
  run.env->run_for = seconds(8000);
  // With no gateway address, no PCP or NAT-PMP request can be made at all.
  run.env->gateway.reset();  // no default route with the gateway flag: no PCP/NAT-PMP
  run.config.try_upnp = true;
  run.env->fake_upnp.gateway = UpnpGateway{"http://192.168.1.1:5000/ctl", "svc", Ipv4{192, 168, 1, 1}};
  // Any nonzero lease is refused, so the 7200 s try at 0 s fails and a lease-0 retry succeeds.
  // After that the mapping is renewed with lease 0 at 3600 s and 7200 s.
  run.env->fake_upnp.add = [](std::uint16_t, std::uint32_t lease) { return lease ? upnp_only_permanent_leases : 0; };
  run.go();
  EXPECT_TRUE(run.env->pmp_calls.empty());
  std::vector<std::pair<seconds, std::uint32_t>> adds;
  for (auto& a : run.env->fake_upnp.adds) adds.emplace_back(a.at, a.lease);
  EXPECT_EQ(adds, (std::vector<std::pair<seconds, std::uint32_t>>{{0s, 7200}, {0s, 0}, {3600s, 0}, {7200s, 0}}));
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_EQ(run.reports[0].text, "UPnP maps 198.51.100.20:40123 → 192.168.1.23:40123");
  EXPECT_EQ(run.env->fake_upnp.deletes, (std::vector<std::uint16_t>{40123}));  // removed on stop
}

TEST(PortMapWorker, PrivatePcpAddressFallsBackToUpnpAndReportsDoubleNat) {
  WorkerRun run;
  run.env->run_for = seconds(10);
  run.env->pmp = [](const PmpRequest& r) { return grant(r, 7200, {100, 64, 0, 9}); };
  run.go();
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_EQ(run.reports[0].text, "the router's public address is private (double NAT); no mapping");
  ASSERT_EQ(run.env->pmp_calls.size(), 2u);
  EXPECT_EQ(run.env->pmp_calls[1].req.lifetime, 0u);  // deleted again
}

TEST(UpnpAddAnyPort, RouterWithoutTheActionGetsRandomPortsTried) {
  FakeUpnp upnp;
  upnp.elapsed = [] { return 0s; };
  int tries = 0;
  // The first two add_port calls fail with 718 and the third succeeds.
  upnp.add = [&](std::uint16_t, std::uint32_t) { return ++tries < 3 ? 718 : 0; };
  std::uint16_t next = 40000;
  auto r = upnp_add_any_port(upnp, {}, 40123, {10, 0, 0, 2}, 7200, [&] { return next++; });
  ASSERT_TRUE(r.ok());
  // The suggestion to AddAnyPortMapping took 40000; add_port then tried 40001 and 40002 (both
  // refused) and got 40003.
  EXPECT_EQ(*r, 40003);  // 40000 went to the AddAnyPortMapping suggestion
  upnp.add = [](auto, auto) { return 718; };
  upnp.adds.clear();
  // With every add refused, 20 tries are made and the last error, 718, is returned.
  EXPECT_EQ(upnp_add_any_port(upnp, {}, 40123, {10, 0, 0, 2}, 7200, [&] { return next++; }).error(), 718);
  EXPECT_EQ(upnp.adds.size(), 20u);
}

}  // namespace
}  // namespace vorn::yonder_transport
