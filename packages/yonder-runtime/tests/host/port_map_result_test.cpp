// The port-mapping worker's reports as hosting applies them: the current
// worker's mapped candidate lands in the direct offer and in the JOIN_OK of
// the next session; a replaced worker's report changes nothing. The worker
// thread is captured, never run, so nothing is sent anywhere.
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "vorn/yonder_runtime/runtime/hooks.hpp"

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

  static proto::Candidate mapped(std::string addr) {
    return proto::Candidate{proto::CandidateKind::Mapped, proto::CandidateProto::Tcp, std::move(addr), std::nullopt};
  }

  // The JOIN_OK a paired device gets from a session made now.
  proto::JoinOk join_ok() {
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
    return d.session->join_ok.value_or(proto::JoinOk{});
  }
};

TEST_F(PortMapHosting, TheCurrentWorkersCandidateReachesJoinOk) {
  ASSERT_TRUE(state->host.direct.listener);
  EXPECT_EQ(std::count(started.begin(), started.end(), "yonder-portmap"), 1);
  const std::uint64_t token = state->host.portmap_token;
  handle_message(*state, msg::PortMapResult{mapped("203.0.113.5:40000"), token});
  ASSERT_TRUE(state->host.direct.info);
  EXPECT_EQ(state->host.direct.info->candidates, std::vector<proto::Candidate>{mapped("203.0.113.5:40000")});
  EXPECT_TRUE(state->status_changed);

  // A new mapping replaces the old candidate; a stale worker's is ignored.
  handle_message(*state, msg::PortMapResult{mapped("203.0.113.5:40001"), token});
  handle_message(*state, msg::PortMapResult{mapped("198.51.100.1:1"), token - 1});
  EXPECT_EQ(state->host.direct.info->candidates, std::vector<proto::Candidate>{mapped("203.0.113.5:40001")});

  proto::JoinOk ok = join_ok();
  ASSERT_TRUE(ok.direct);
  EXPECT_EQ(ok.direct->port, state->host.direct.listener->port());
  EXPECT_EQ(ok.direct->candidates, std::vector<proto::Candidate>{mapped("203.0.113.5:40001")});

  // A report without a mapping drops the candidate.
  handle_message(*state, msg::PortMapResult{std::nullopt, token});
  EXPECT_TRUE(state->host.direct.info->candidates.empty());
}

TEST_F(PortMapHosting, NoListenerNoWorkerNoCandidate) {
  const std::uint64_t token = state->host.portmap_token;
  stop_hosting(*state, "disabled");
  EXPECT_FALSE(state->host.portmap);
  EXPECT_FALSE(state->host.direct.info);
  handle_message(*state, msg::PortMapResult{mapped("203.0.113.5:40000"), token});
  EXPECT_FALSE(state->host.direct.info);
}

}  // namespace
}  // namespace vorn::yonder_runtime
