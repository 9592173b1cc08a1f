// Approvals, host settings, pane-open deadlines, sealed requests and tunnel
// windows where they meet live connections: devices joined over direct
// sockets, both ends on one thread.
#include <gtest/gtest.h>

#include "../host/host_fixture.hpp"
#include "../host/pane_fixture.hpp"
#include "../state/state_fixture.hpp"
#include "vorn/yonder/session/outbound.hpp"
#include "vorn/yonder_runtime/host/host_hooks.hpp"
#include "vorn/yonder_runtime/shared/hooks.hpp"
#include "vorn/yonder_runtime/pairing/pairing.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/tasks/tasks.hpp"

namespace vorn::yonder_runtime {
namespace {

using testing::Device;
using testing::Wire;

struct HostTasks : testing::HostFixture {
  void SetUp() override {
    HostFixture::SetUp();
    state->options.takeover = Takeover::Ask;
    state->options.relay_approvals = false;  // approval events reach the sink
    runtime_apply_host_settings(*state);
  }

  void attach(std::uint64_t number, Wire& wire, Device& d, const std::string& pane) {
    ASSERT_TRUE(yonder::e2e_send_message(*d.session, session_proto::Attach{pane, std::nullopt, std::nullopt}).ok());
    exchange_direct(number, wire, d);
  }
  // The attach went ahead: the host asked the daemon for the pane's snapshot.
  bool attaching(std::uint64_t number, const std::string& pane) const {
    for (const auto& [id, w] : state->host_panes.snapshot_waiters)
      if (w.conn == ConnId::direct(number) && w.pane_id == pane) return true;
    return false;
  }
  template <class T>
  int count(const Device& d) const {
    int n = 0;
    for (const auto& e : d.events) n += std::holds_alternative<T>(e);
    return n;
  }
  std::vector<std::string> outcomes() {
    settle_pending(*state);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (auto* r = std::get_if<ev::ApprovalResolved>(&e)) out.push_back(r->outcome);
    return out;
  }
};

TEST_F(HostTasks, TakeoverChangeReachesTheLiveSessionsAndWhatWaits) {
  struct Case {
    Takeover next;
    std::vector<std::string> outcomes;
    bool attached;
    std::optional<std::string> detach;
    session_proto::Approval flag;
    int pane_lists;
  };
  const Case cases[] = {
      {Takeover::Always, {"allowed"}, true, std::nullopt, session_proto::Approval::Always, 1},
      {Takeover::Off, {"cancelled"}, false, "disabled", session_proto::Approval::Always, 1},
      {Takeover::Ask, {}, false, std::nullopt, session_proto::Approval::Ask, 0},  // unchanged: nothing happens
  };
  for (const auto& c : cases) {
    events.clear();
    controllers.clear();
    SetUp();
    Device phone = pair_device("p-phone", "Phone");
    Wire wire = Wire::make();
    open_direct(1, wire, phone);
    ASSERT_EQ(phone.event<yonder::ev::JoinOk>()->approval, session_proto::Approval::Ask);
    attach(1, wire, phone, "s1");
    ASSERT_EQ(state->tasks.approvals.pending.size(), 1u);
    ASSERT_FALSE(attaching(1, "s1"));
    phone.events.clear();

    state->options.takeover = c.next;
    runtime_apply_host_settings(*state);
    phone.receive(wire);
    const auto mode = takeover_word(c.next);
    EXPECT_EQ(outcomes(), c.outcomes) << mode;
    EXPECT_EQ(attaching(1, "s1"), c.attached) << mode;
    const auto* detach = phone.event<yonder::ev::Detach>();
    EXPECT_EQ(detach ? detach->reason : std::nullopt, c.detach) << mode;
    EXPECT_EQ(host_connection(*state, ConnId::direct(1))->session.options.approval, c.flag) << mode;
    // Every joined device hears the panes its mode allows.
    EXPECT_EQ(count<yonder::ev::PaneList>(phone), c.pane_lists) << mode;
  }
}

TEST_F(HostTasks, ApprovedPanesAttachAtOnceAndAMoveBackToAskAsksAgain) {
  Device phone = pair_device("p-phone", "Phone");
  Wire w1 = Wire::make();
  open_direct(1, w1, phone);
  attach(1, w1, phone, "s1");
  ASSERT_EQ(state->tasks.approvals.pending.size(), 1u);
  ASSERT_TRUE(runtime_decide_approval(*state, state->tasks.approvals.pending.begin()->first, true));
  EXPECT_TRUE(attaching(1, "s1"));

  // The remembered grant lets the device's next ATTACH of the pane through.
  Wire w3 = Wire::make();
  open_direct(3, w3, phone);
  attach(3, w3, phone, "s1");
  EXPECT_TRUE(attaching(3, "s1"));
  EXPECT_TRUE(state->tasks.approvals.pending.empty());

  // Under always nobody asks; back under ask a live session asks again.
  Device tablet = pair_device("p-tablet", "Tablet");
  Wire w2 = Wire::make();
  open_direct(2, w2, tablet);
  state->options.takeover = Takeover::Always;
  runtime_apply_host_settings(*state);
  attach(2, w2, tablet, "s2");
  EXPECT_TRUE(attaching(2, "s2"));
  state->options.takeover = Takeover::Ask;
  runtime_apply_host_settings(*state);
  EXPECT_TRUE(state->tasks.approvals.pending.empty());
  attach(2, w2, tablet, "s1");
  EXPECT_FALSE(attaching(2, "s1"));
  EXPECT_EQ(state->tasks.approvals.pending.size(), 1u);
  EXPECT_EQ(count<yonder::ev::PaneList>(tablet), 2);
}

TEST_F(HostTasks, EndOfHostingCancelsWhatWaitsAndTheSizeTableKnowsTheHostName) {
  state->options.device_name = "desk";
  runtime_apply_host_settings(*state);
  EXPECT_EQ(state->tasks.sizes.host_name, "desk");
  state->tasks.approvals.pending.emplace(7,
                                         PendingApproval<ConnId>{7, "dev", "s1", {ConnId::direct(9)}, state->now_mono});
  state->hosting = false;
  host_hosting_stopped(*state);
  EXPECT_EQ(outcomes(), std::vector<std::string>{"cancelled"});
  EXPECT_TRUE(state->tasks.approvals.pending.empty());
}

TEST_F(HostTasks, PermissionChangeReachesTheLiveSessionsOfThatPairOnly) {
  Device phone = pair_device("p-phone", "Phone", false);
  Device tablet = pair_device("p-tablet", "Tablet", false);
  Wire w1 = Wire::make(), w2 = Wire::make();
  open_direct(1, w1, phone);
  open_direct(2, w2, tablet);
  pairing_set_live_permission(*state, "p-phone", true);
  EXPECT_EQ(host_connection(*state, ConnId::direct(1))->session.options.permission, session_proto::Permission::Type);
  EXPECT_EQ(host_connection(*state, ConnId::direct(2))->session.options.permission, session_proto::Permission::View);
  // Nothing is sent: the device learns it from its next ATTACH_OK.
  phone.events.clear();
  phone.receive(w1);
  EXPECT_TRUE(phone.events.empty());
}

TEST_F(HostTasks, UnansweredPaneOpenTimesOutWithALogLineAndTheDevicesError) {
  Device phone = pair_device("p-phone", "Phone");
  Wire wire = Wire::make();
  open_direct(1, wire, phone);
  host_open_pane_request(*state, ConnId::direct(1), 42, state->now_mono);
  state->now_mono += std::chrono::seconds(14);
  tasks_tick(*state);
  EXPECT_EQ(state->tasks.pane_opens.size(), 1u);
  state->now_mono += std::chrono::seconds(1);
  tasks_tick(*state);
  EXPECT_TRUE(state->tasks.pane_opens.empty());
  EXPECT_TRUE(logged("direct/1: pane request 1 was not answered in time"));
  phone.receive(wire);
  const auto* opened = phone.event<yonder::ev::PaneOpened>();
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->request_id, 42u);
  EXPECT_EQ(opened->error, std::optional<std::string>("The host did not open the session in time."));
}

TEST_F(HostTasks, TickResolvesExpiredSealedRequestsAndForgetsOldResolvedKeys) {
  state->now_unix = 1000;
  auto request = [](std::string host, std::uint64_t id, std::string token, std::optional<JsonValue> expires) {
    JsonValue p = JsonValue::object();
    p["hostDeviceId"] = host;
    p["requestId"] = id;
    p["token"] = token;
    if (expires) p["expiresAt"] = *expires;
    return p;
  };
  auto& pending = state->tasks.sealed_requests;
  pending[format_colon_triple("h", 1, "past")] = request("h", 1, "past", JsonValue(999));
  pending[format_colon_triple("h", 2, "now")] = request("h", 2, "now", JsonValue(1000));
  pending[format_colon_triple("h", 3, "later")] = request("h", 3, "later", JsonValue(1001));
  pending[format_colon_triple("h", 4, "none")] = request("h", 4, "none", std::nullopt);
  pending[format_colon_triple("h", 5, "neg")] = request("h", 5, "neg", JsonValue(-5));
  pending[format_colon_triple("h", 6, "float")] = request("h", 6, "float", JsonValue(2000.5));
  // A payload that does not name its own key still goes.
  pending["odd:7:key"] = JsonValue::object();
  state->tasks.resolved_requests = {{"gone", 1000}, {"kept", 1001}};

  prune_sealed_requests(*state);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending.contains(format_colon_triple("h", 3, "later")));
  std::vector<std::uint64_t> ids;
  settle_pending(*state);
  for (const auto& e : events)
    if (auto* r = std::get_if<ev::RequestResolved>(&e)) {
      EXPECT_EQ(r->outcome, "timeout");
      ids.push_back(r->request_id);
    }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 4, 5, 6}));
  // Resolved keys are kept until their expiresAt (or this second), so the
  // ones just resolved are forgotten by the same step; "kept" stays.
  EXPECT_EQ(state->tasks.resolved_requests.size(), 1u);
  EXPECT_TRUE(state->tasks.resolved_requests.contains("kept"));
  state->now_unix = 1001;
  prune_sealed_requests(*state);
  EXPECT_TRUE(state->tasks.resolved_requests.empty());
  EXPECT_TRUE(pending.empty());
}

// Size decisions reach the devices as RESIZE only when the daemon's pane
// list has the pane at that size: before, a device would lay its screen out
// at a size the output does not have yet.
struct HostSizes : pane_testing::PaneFixture {
  void SetUp() override {
    PaneFixture::SetUp();
    state->hosting = true;
    runtime_apply_host_settings(*state);  // the size table learns the host name
  }
  using Seen = std::vector<std::tuple<std::string, int, int, session_proto::SizeMode, std::optional<std::string>>>;
  using Resized = std::vector<std::tuple<std::string, int, int>>;
  // RESIZE the device got since the last look.
  Seen resizes(pane_testing::Device& d) {
    to_device(d);
    Seen out;
    for (auto& r : device_events<yonder::ev::Resize>(d))
      out.emplace_back(r.pane_id, r.cols, r.rows, r.size_mode, r.size_by);
    return out;
  }
  void viewport(pane_testing::Device& d, std::string pane, std::uint16_t cols, std::uint16_t rows,
                bool visible = true) {
    ASSERT_TRUE(
        yonder::e2e_send_message(*d.session, session_proto::Viewport{std::move(pane), cols, rows, visible}).ok());
    to_host(d);
  }
  // The daemon resized the pane and lists it so.
  void list_p1_at(std::uint16_t cols, std::uint16_t rows) {
    auto p1 = pane_testing::pane_info("p1");
    p1.cols = cols;
    p1.rows = rows;
    publish({p1, pane_testing::pane_info("p2", 1)});
  }
  Resized daemon_resizes() {
    Resized out;
    for (auto& r : daemon_events<ev::ResizePane>()) out.emplace_back(r.pane_id, r.cols, r.rows);
    return out;
  }
};

TEST_F(HostSizes, ANewSizeIsToldOnceTheDaemonListsThePaneAtIt) {
  pane_testing::Device tablet = connect("Tablet");
  pane_testing::Device phone = connect("Phone");
  pane_testing::Device other = connect("Other");
  attach(tablet, "p1");
  attach(phone, "p1");
  attach(other, "p2");
  const Seen fit{{"p1", 60, 20, session_proto::SizeMode::Fit, "Phone"}};

  viewport(tablet, "p1", 120, 40);
  viewport(phone, "p1", 60, 20);
  EXPECT_EQ(daemon_resizes(), (Resized{{"p1", 60, 20}}));
  EXPECT_EQ(logs(LogLevel::Info).back(), "pane p1 size → 60x20 (fit by Phone)");
  EXPECT_EQ(resizes(tablet), Seen{});
  EXPECT_EQ(resizes(phone), Seen{});

  // Another size in the list (a local client's, say) is not the decision.
  list_p1_at(100, 30);
  EXPECT_EQ(resizes(tablet), Seen{});
  list_p1_at(60, 20);
  EXPECT_EQ(resizes(tablet), fit);
  EXPECT_EQ(resizes(phone), fit);
  EXPECT_EQ(resizes(other), Seen{});
  list_p1_at(60, 20);  // the same size again: told already
  EXPECT_EQ(resizes(tablet), Seen{});

  // Hidden, the phone counts for 15 s more; then the pane grows back to the
  // host's size, told without a claimant once listed.
  viewport(phone, "p1", 60, 20, false);
  advance(std::chrono::milliseconds(15'001));
  tasks_tick(*state);
  EXPECT_EQ(logs(LogLevel::Info).back(), "pane p1 size → 80x24 (host)");
  EXPECT_EQ(resizes(tablet), Seen{});
  list_p1_at(80, 24);
  EXPECT_EQ(resizes(tablet), (Seen{{"p1", 80, 24, session_proto::SizeMode::Host, std::nullopt}}));
}

TEST_F(HostSizes, ASizeTheListAlreadyHoldsIsToldAtOnce) {
  pane_testing::Device tablet = connect("Tablet");
  attach(tablet, "p1");
  // The host's own claim keeps the pane's size and only changes who sets it.
  EXPECT_TRUE(runtime_host_size_claim(*state, "p1", true));
  EXPECT_EQ(resizes(tablet), (Seen{{"p1", 80, 24, session_proto::SizeMode::Extended, "box"}}));
  EXPECT_EQ(logs(LogLevel::Info).back(), "pane p1 size → 80x24 (extended by box)");
  EXPECT_EQ(daemon_resizes(), (Resized{{"p1", 80, 24}}));

  // A pane no device has attached is still logged and still resized.
  EXPECT_TRUE(runtime_host_size_claim(*state, "p2", true));
  EXPECT_EQ(logs(LogLevel::Info).back(), "pane p2 size → 80x24 (extended by box)");
  EXPECT_EQ(daemon_resizes(), (Resized{{"p2", 80, 24}}));
  EXPECT_EQ(resizes(tablet), Seen{});
  // Back to the host's size: the entry goes, so the device is told "host".
  EXPECT_TRUE(runtime_host_size_claim(*state, "p1", false));
  EXPECT_EQ(resizes(tablet), (Seen{{"p1", 80, 24, session_proto::SizeMode::Host, std::nullopt}}));
  EXPECT_FALSE(host_connection(*state, tablet.conn)->session.sizing.contains("p1"));
}

struct TunnelWindows : testing::StoreFixture {};

// A drained writer must let a paused reader go on at once: waiting for the
// tick would hold a tunnel to about one window a second.
TEST_F(TunnelWindows, ADrainedWriterReleasesWhatWasHandedOn) {
  RuntimeState state(std::move(*store));
  auto window = std::make_shared<TunnelWindow>();
  window->add(1'200'000);
  auto [tx, rx] = make_channel<TunnelCommand>();
  // The connection is gone, so nothing of it is still in flight.
  state.tasks.tunnels.push_back(TunnelEntry{ConnId::direct(7), 1, tx, window, 1'200'000});

  handle_output_drained(state);
  EXPECT_EQ(window->in_flight(), 0u);
  EXPECT_EQ(state.tasks.tunnels[0].sent, 0u);
  handle_output_drained(state);  // nothing more to release: harmless
  EXPECT_EQ(window->in_flight(), 0u);
}

}  // namespace
}  // namespace vorn::yonder_runtime
