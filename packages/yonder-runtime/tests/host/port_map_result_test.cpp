// The port-mapping worker's reports as hosting applies them: the current
// worker's mapped candidate lands in the direct offer and in the JOIN_OK of
// the next session; a replaced worker's report changes nothing. Here the
// worker thread is captured, never run, so nothing is sent anywhere; the last
// suite runs the real worker against the fake gateway in the tests' own
// network namespaces.
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "netns_fixture.hpp"
#include "vorn/base/format.hpp"
#include "vorn/base/thread.hpp"
#include "vorn/yonder/session/outbound.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/shared/hooks.hpp"

namespace vorn::yonder_runtime {
namespace {

using testing::Device;

struct PortMapHosting : testing::HostFixture {
  std::vector<std::string> started;
  Receiver<RuntimeMessage> inbox{make_channel<RuntimeMessage>().second};

  void SetUp() override {
    HostFixture::SetUp();
    auto [tx, rx] = make_channel<RuntimeMessage>();
    state->sender = tx;
    inbox = std::move(rx);
    state->options.port_mapping = true;
    state->options.include_loopback = true;
    state->deps.start_thread = [this](std::string name, std::function<void()>) -> Result<std::thread> {
      started.push_back(std::move(name));
      return std::thread();
    };
    restart_direct_listener(*state);
  }
  void TearDown() override { stop_hosting(*state, "stopped"); }

  static session_proto::Candidate mapped(std::string addr) {
    return session_proto::Candidate{session_proto::CandidateKind::Mapped, session_proto::CandidateProto::Tcp,
                                    std::move(addr), std::nullopt};
  }

  // The JOIN_OK a paired device gets from a session made now.
  session_proto::JoinOk join_ok() {
    Device d = pair_device("p-map", "Phone");
    auto keys = state_pair_keys_for_pair(state->store, "p-map");
    EXPECT_TRUE(keys);
    auto host = host_new_session(*state, false, 0, *keys);
    EXPECT_TRUE(host.ok());
    d.connect(state->identity);
    for (bool moved = true; moved;) {
      moved = false;
      for (const auto& f : d.session->take_outbound()) {
        moved = true;
        (void)yonder::e2e_receive_frame(*host, f);
      }
      for (const auto& f : host->take_outbound()) {
        moved = true;
        (void)yonder::e2e_receive_frame(*d.session, f);
      }
    }
    EXPECT_TRUE(d.session->join_ok);
    return d.session->join_ok.value_or(session_proto::JoinOk{});
  }
};

TEST_F(PortMapHosting, TheCurrentWorkersCandidateReachesJoinOk) {
  ASSERT_TRUE(state->host.direct.listener);
  EXPECT_EQ(std::count(started.begin(), started.end(), "yonder-portmap"), 1);
  const std::uint64_t token = state->host.portmap_token;
  handle_message(*state, msg::PortMapResult{mapped("203.0.113.5:40000"), token});
  ASSERT_TRUE(state->host.direct.info);
  EXPECT_EQ(state->host.direct.info->candidates, std::vector<session_proto::Candidate>{mapped("203.0.113.5:40000")});
  EXPECT_TRUE(state->status_changed);

  // A new mapping replaces the old candidate; a stale worker's is ignored.
  handle_message(*state, msg::PortMapResult{mapped("203.0.113.5:40001"), token});
  handle_message(*state, msg::PortMapResult{mapped("198.51.100.1:1"), token - 1});
  EXPECT_EQ(state->host.direct.info->candidates, std::vector<session_proto::Candidate>{mapped("203.0.113.5:40001")});

  session_proto::JoinOk ok = join_ok();
  ASSERT_TRUE(ok.direct);
  EXPECT_EQ(ok.direct->port, state->host.direct.listener->port());
  EXPECT_EQ(ok.direct->candidates, std::vector<session_proto::Candidate>{mapped("203.0.113.5:40001")});

  // A report without a mapping drops the candidate.
  handle_message(*state, msg::PortMapResult{std::nullopt, token});
  EXPECT_TRUE(state->host.direct.info->candidates.empty());
}

TEST_F(PortMapHosting, AConnectionOpenedBeforeTheMappingOffersItInItsJoinOk) {
  Device d = pair_device("p-early", "Phone");
  testing::Wire wire = testing::Wire::make();
  d.connect(state->identity);
  d.session->options.auto_join = false;
  yonder_transport::DirectOpened opened{1, "127.0.0.1:5000", wire.socket};
  handle_direct_opened(*state, opened);
  exchange_direct(1, wire, d);
  ASSERT_EQ(state->host.connections.size(), 1u);

  handle_message(*state, msg::PortMapResult{mapped("203.0.113.5:40000"), state->host.portmap_token});
  ASSERT_TRUE(yonder::e2e_send_join(*d.session, std::nullopt).ok());
  exchange_direct(1, wire, d);
  ASSERT_TRUE(d.session->join_ok);
  ASSERT_TRUE(d.session->join_ok->direct);
  EXPECT_EQ(d.session->join_ok->direct->candidates, std::vector<session_proto::Candidate>{mapped("203.0.113.5:40000")});
}

TEST_F(PortMapHosting, NoListenerNoWorkerNoCandidate) {
  const std::uint64_t token = state->host.portmap_token;
  stop_hosting(*state, "disabled");
  EXPECT_FALSE(state->host.portmap);
  EXPECT_FALSE(state->host.direct.info);
  handle_message(*state, msg::PortMapResult{mapped("203.0.113.5:40000"), token});
  EXPECT_FALSE(state->host.direct.info);
}

// The real worker, started by hosting on this thread's namespace, with the
// discovery window and wake-ups shortened through the runtime's deps.
struct PortMapInNamespace : PortMapHosting, vorn::testing::TestNetwork {
  void SetUp() override {
    testing::HostFixture::SetUp();
    if (auto skip = network_up()) GTEST_SKIP() << *skip;
    if (HasFailure()) return;
    start_gateway({});
    auto [tx, rx] = make_channel<RuntimeMessage>();
    state->sender = tx;
    inbox = std::move(rx);
    state->options.port_mapping = true;
    state->deps.portmap.discovery_time = std::chrono::milliseconds(1500);
    state->deps.portmap.try_upnp = false;
    state->deps.portmap.timers.wake_limit = std::chrono::milliseconds(100);
    state->deps.start_thread = [](std::string name, std::function<void()> body) {
      return spawn_named_thread(std::move(name), std::move(body));
    };
    restart_direct_listener(*state);
  }
  void TearDown() override {
    if (state && state->hosting) stop_hosting(*state, "stopped");
    network_down();
  }

  // Hands the worker's messages to the runtime until `done` holds.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      auto m = inbox.recv_timeout(std::chrono::milliseconds(50));
      if (m.ok()) handle_message(*state, *m.value);
    }
    return true;
  }
};

TEST_F(PortMapInNamespace, TheRoutersMappingIsOfferedInJoinOkAndDeletedWhenHostingStops) {
  ASSERT_TRUE(state->host.direct.listener);
  const std::uint16_t port = state->host.direct.listener->port();
  const auto want = mapped(vorn::format("203.0.113.7:{}", port));
  ASSERT_TRUE(run_until(
      [&] {
        auto& info = state->host.direct.info;
        return info && std::find(info->candidates.begin(), info->candidates.end(), want) != info->candidates.end();
      },
      std::chrono::seconds(5)))
      << "no mapped candidate";
  EXPECT_TRUE(logged(vorn::format("port mapping: PCP maps 203.0.113.7:{} → 10.27.0.10:{}", port, port)));
  session_proto::JoinOk ok = join_ok();
  ASSERT_TRUE(ok.direct);
  EXPECT_EQ(std::count(ok.direct->candidates.begin(), ok.direct->candidates.end(), want), 1);

  // Hosting stops: the candidate goes at once, the worker deletes the mapping.
  auto worker = state->host.portmap;
  stop_hosting(*state, "disabled");
  EXPECT_FALSE(state->host.portmap);
  ASSERT_TRUE(worker && worker->wait_finished(std::chrono::seconds(5)));
  auto pcp = entries("pcp");
  ASSERT_EQ(pcp.size(), 2u);
  EXPECT_EQ(pcp_lifetime(text(pcp[0], "hex")), 7200u);
  EXPECT_EQ(pcp_lifetime(text(pcp[1], "hex")), 0u);
}

}  // namespace
}  // namespace vorn::yonder_runtime
