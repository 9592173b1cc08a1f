// Hosting started and stopped with the settings (a real direct listener on
// loopback, no port mapping), account loss reported once, and pruning of
// expired shares and guests no share holds.
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "vorn/yonder_runtime/relay/offline.hpp"
#include "vorn/yonder_runtime/shared/hooks.hpp"

namespace vorn::yonder_runtime {
namespace {

using testing::HostFixture;

struct HostSettingsTest : HostFixture {
  void SetUp() override {
    HostFixture::SetUp();
    state->hosting = false;
    state->options.enabled = true;
    state->options.keep_relay = false;
    state->options.port_mapping = false;
    state->options.include_loopback = true;
    state->relay = std::make_shared<OfflineRelayClient>();
    // Workers run inline; the inbox thread is never wanted here.
    state->deps.start_thread = [](std::string, std::function<void()> body) -> Result<std::thread> {
      return std::thread(std::move(body));
    };
  }
  void TearDown() override { stop_hosting(*state, "stopped"); }
};

TEST_F(HostSettingsTest, HostingStartsWithTheListenerAndStopsWhenTakeoverGoesOff) {
  state->options.takeover = Takeover::Always;
  state->options.keep_relay = false;
  apply_hosting_settings(*state);
  ASSERT_TRUE(state->hosting);
  ASSERT_NE(state->host.direct.listener, nullptr);
  EXPECT_NE(state->direct_port, 0);
  EXPECT_EQ(state->host.portmap, nullptr);  // switched off
  EXPECT_TRUE(logged("hosting: device " + yonder_transport::short_id(state->device_id) + " takeover always"));

  // Applying the same settings again changes nothing.
  events.clear();
  apply_hosting_settings(*state);
  EXPECT_FALSE(logged("hosting:"));

  state->options.takeover = Takeover::Off;
  apply_hosting_settings(*state);
  EXPECT_FALSE(state->hosting);
  EXPECT_EQ(state->host.direct.listener, nullptr);
  EXPECT_EQ(state->direct_port, 0);
  EXPECT_TRUE(logged("hosting stopped (disabled)"));
}

TEST_F(HostSettingsTest, AccountLossIsReportedOncePerState) {
  auto losses = [&] {
    int n = 0;
    for (const auto& e : events) n += std::holds_alternative<ev::AccountLost>(e);
    return n;
  };
  runtime_on_account_lost(*state, true, "not_trusted");
  runtime_on_account_lost(*state, true, "not_trusted");
  runtime_on_account_lost(*state, false, "removed");
  EXPECT_EQ(losses(), 1);
  EXPECT_EQ(state_get_kv(state->store, kKeyWipePending), "1");
  EXPECT_TRUE(logged("account lost (not_trusted); the host is asked to wipe sync data"));

  // A fresh state: a loss without wipe, then one with wipe, are both told;
  // an unknown reason is reported as "removed".
  state->host.account_lost = AccountLostMark::NotReported;
  events.clear();
  runtime_on_account_lost(*state, false, "odd");
  runtime_on_account_lost(*state, true, "removed");
  ASSERT_EQ(losses(), 2);
  for (const auto& e : events)
    if (auto* l = std::get_if<ev::AccountLost>(&e)) {
      EXPECT_EQ(l->reason, "removed");
    }
  EXPECT_TRUE(logged("account lost (odd)"));
}

TEST_F(HostSettingsTest, GuestsNoShareListsAreUnpairedAndClosed) {
  Share share;
  share.code = "SHARE-1";
  share.pane_id = "s1";
  share.pair_ids = {"g-kept"};
  ASSERT_TRUE(state_put_shares(state->store, {share}).ok());
  for (std::string id : {"g-kept", "g-gone"}) {
    PairView guest;
    guest.pair_id = id;
    guest.peer_device_id = "dev-" + id;
    guest.peer_sign_pk = std::string(43, 'A');
    guest.peer_kx_pk = std::string(43, 'A');
    guest.kind = PairKind::Guest;
    ASSERT_TRUE(state_write_pair_with_secret(state->store, guest, Key32{}));
  }
  prune_shares_and_guests(*state, false);
  EXPECT_TRUE(state_get_pair(state->store, "g-kept").has_value());
  EXPECT_FALSE(state_get_pair(state->store, "g-gone").has_value());
  auto pending = state_get_kv(state->store, kKeyPendingUnpair);
  ASSERT_TRUE(pending.has_value());
  EXPECT_NE(pending->find("g-gone"), std::string::npos);
}

}  // namespace
}  // namespace vorn::yonder_runtime
