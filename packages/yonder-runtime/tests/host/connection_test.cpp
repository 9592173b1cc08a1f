// Host connections end to end on one thread: a direct peer authenticating
// against the known pairs, the drop and refuse policy, relay streams arriving
// and going, and how connections close.
#include "vorn/yonder_runtime/host/connection.hpp"

#include <gtest/gtest.h>

#include <set>

#include "host_fixture.hpp"
#include "vorn/yonder_runtime/host/device_requests.hpp"
#include "vorn/yonder_runtime/host/host_hooks.hpp"
#include "vorn/base/json.hpp"

namespace vorn::yonder_runtime {
namespace {

namespace yt = yonder_transport;
using testing::Device;
using testing::HostFixture;
using testing::Wire;
using Kind = yt::RelayOutgoing::Kind;

// True when any queued outgoing item asks the socket to close.
bool has_close(const std::vector<yt::RelayOutgoing>& items) {
  for (const auto& i : items)
    if (i.kind == Kind::Close) return true;
  return false;
}

// The kick control messages on the inbox writer, as JSON.
std::vector<JsonValue> kicks(Wire& inbox) {
  std::vector<JsonValue> out;
  for (auto& item : inbox.drain()) {
    // Only binary items of at least six bytes whose byte at index 1 is 1 are read; their JSON
    // starts after the six-byte header.
    if (item.kind != Kind::Binary || item.data.size() < 6 || item.data[1] != 1) continue;
    auto v = JsonValue::parse(std::string_view(item.data).substr(6));
    // Keeps only parsed objects whose t field is kick, ignoring other control messages.
    if (v && v->get("t") && *v->get("t")->as_string() == "kick") out.push_back(*v);
  }
  return out;
}

using HostConnectionTest = HostFixture;

// Two pairs exist, so the phone's HELLO has to be matched to its own pair. The other device never
// connects and never gets a session.
TEST_F(HostConnectionTest, DirectPeerAuthenticatesAgainstItsOwnPairAndJoins) {
  Device other = pair_device("p-other", "Other");
  Device phone = pair_device("p-phone", "Phone");
  Wire wire = Wire::make();
  open_direct(7, wire, phone);

  auto* conn = host_connection(*state, ConnId::direct(7));
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->pair_id, "p-phone");
  EXPECT_EQ(conn->peer_name, "Phone");
  EXPECT_TRUE(conn->is_direct());
  EXPECT_EQ(conn->peer_address, "127.0.0.1:5000");
  // Once authenticated, the socket no longer waits in pending_direct.
  EXPECT_TRUE(state->host.pending_direct.empty());
  EXPECT_TRUE(state->host.connected_devices.contains(phone.identity.device_id()));
  EXPECT_TRUE(
      logged("direct/7: 127.0.0.1:5000 authenticated as " + yt::short_id(phone.identity.device_id()) + " (Phone)"));

  // The device joined and was offered the daemon's sessions.
  EXPECT_TRUE(phone.session->joined());
  auto* ok = phone.event<yonder::ev::JoinOk>();
  ASSERT_NE(ok, nullptr);
  ASSERT_EQ(ok->panes.size(), 2u);
  EXPECT_EQ(ok->panes[0].pane_id, "s1");
  EXPECT_EQ(ok->host_name, "host-one");
  EXPECT_EQ(ok->permission, session_proto::Permission::Type);
  // The other pair's device never opened a socket, so it has no session.
  EXPECT_EQ(other.session, std::nullopt);
}

TEST_F(HostConnectionTest, FirstFrameNoPairVerifiesIsRefusedNamingEveryPairTried) {
  struct Case {
    int pairs;
    std::string line;
  };
  // Pairs are added from case to case.
  for (const Case& c :
       {Case{0, "direct/3: 10.0.0.9:41000: HELLO did not verify against any of the 0 known pair(s); refusing"},
        Case{2, "direct/3: 10.0.0.9:41000: HELLO did not verify against any of the 2 known pair(s); refusing"}}) {
    events.clear();
    // Past the refusal lines' window, so each case's line is told.
    state->now_mono += std::chrono::seconds(10);
    // Pairs accumulate across cases: the first adds none, and the second adds two, giving the
    // count of 2 in its line.
    for (int i = 0; i < c.pairs; ++i) pair_device("p" + std::to_string(i), "D");
    Wire wire = Wire::make();
    yt::DirectOpened opened{3, "10.0.0.9:41000", wire.socket};
    handle_direct_opened(*state, opened);
    // The length 13 is given because the literal holds NUL bytes; without it the string would stop
    // after two bytes.
    yt::DirectEvent garbage{3, yt::RelayEvent{yt::RelayEvent::Frame{0, std::string("\x01\x02\0\0\0\0garbage", 13)}}};
    handle_direct_event(*state, garbage);
    EXPECT_TRUE(logged(c.line)) << c.pairs;
    // A refused HELLO closes the socket and leaves no connection or pending entry behind.
    EXPECT_TRUE(has_close(wire.drain()));
    EXPECT_TRUE(state->host.connections.empty());
    EXPECT_TRUE(state->host.pending_direct.empty());
  }
}

TEST_F(HostConnectionTest, FrameForAnUnknownDirectConnectionIsDropped) {
  // No socket 9 was ever opened, so the host has no record for this frame.
  yt::DirectEvent e{9, yt::RelayEvent{yt::RelayEvent::Frame{0, "\x01\x02\0\0\0\0x"}}};
  handle_direct_event(*state, e);
  EXPECT_TRUE(logged("direct/9: frame for an unknown connection"));
}

TEST_F(HostConnectionTest, ReplayedFrameDropsTheConnectionWithoutBye) {
  Device phone = pair_device("p-phone", "Phone");
  Wire wire = Wire::make();
  open_direct(1, wire, phone);
  ASSERT_TRUE(phone.session->joined());

  yt::DirectEvent again{
      1, yt::RelayEvent{yt::RelayEvent::Frame{0, std::string(phone.sent.back().begin(), phone.sent.back().end())}}};
  handle_direct_event(*state, again);
  EXPECT_EQ(host_connection(*state, ConnId::direct(1)), nullptr);
  EXPECT_TRUE(logged("direct/1: dropping the connection: replayed_frame"));
  EXPECT_TRUE(logged("direct/1: Phone [" + yt::short_id(phone.identity.device_id()) +
                     "] gone (replayed_frame); was attached to []"));
  auto rest = phone.receive(wire);
  EXPECT_TRUE(has_close(rest));  // a direct socket is always told to close
  // A replay closes the socket without a BYE to the peer, unlike a close with notify.
  EXPECT_EQ(phone.event<yonder::ev::Bye>(), nullptr);
}

TEST_F(HostConnectionTest, TamperedFrameIsRefusedAndTheConnectionStays) {
  Device phone = pair_device("p-phone", "Phone");
  Wire wire = Wire::make();
  open_direct(1, wire, phone);
  ASSERT_TRUE(yonder::e2e_send_message(*phone.session, session_proto::Ack{"s1", 0, 0}).ok());
  auto frame = phone.take_frames().back();
  // Flipping a bit of the last byte makes the frame fail to open. Unlike a replay, the frame is
  // refused and the connection stays.
  frame.back() ^= 1;
  yt::DirectEvent bad{1, yt::RelayEvent{yt::RelayEvent::Frame{0, std::string(frame.begin(), frame.end())}}};
  handle_direct_event(*state, bad);
  EXPECT_NE(host_connection(*state, ConnId::direct(1)), nullptr);
  EXPECT_TRUE(logged("direct/1: refused a frame: "));
}

TEST_F(HostConnectionTest, PlaintextHelloAfterTheHandshakeDropsTheConnection) {
  Device phone = pair_device("p-phone", "Phone");
  Wire wire = Wire::make();
  open_direct(1, wire, phone);
  // The first frame the phone sent is its plaintext HELLO; sending it again after the handshake
  // ends the connection.
  const Bytes& hello = phone.sent.front();
  yt::DirectEvent plain{1, yt::RelayEvent{yt::RelayEvent::Frame{0, std::string(hello.begin(), hello.end())}}};
  handle_direct_event(*state, plain);
  EXPECT_EQ(host_connection(*state, ConnId::direct(1)), nullptr);
  EXPECT_TRUE(logged("dropping the connection: unexpected_plaintext"));
}

TEST_F(HostConnectionTest, TakeoverOffRefusesTheJoinAsDisabledAndCloses) {
  // With takeover off the HELLO still authenticates, but the JOIN is answered with JoinFailed and
  // a BYE, and the connection is removed.
  state->options.takeover = Takeover::Off;
  Device phone = pair_device("p-phone", "Phone");
  Wire wire = Wire::make();
  open_direct(1, wire, phone);
  EXPECT_EQ(host_connection(*state, ConnId::direct(1)), nullptr);
  EXPECT_TRUE(logged("direct/1: JOIN refused (disabled); closing"));
  EXPECT_TRUE(logged("gone (disabled)"));
  EXPECT_NE(phone.event<yonder::ev::JoinFailed>(), nullptr);
  EXPECT_NE(phone.event<yonder::ev::Bye>(), nullptr);
}

TEST_F(HostConnectionTest, RelayStreamOfAPairedDeviceJoins) {
  // false gives this pair View permission, shown in the log and in JoinOk, unlike the Type
  // permission of the default pair.
  Device phone = pair_device("p-phone", "Phone", false);
  Wire inbox = Wire::make();
  // A relay socket must be set first; without one, client.attached only logs, as the next-but-one
  // test shows.
  host_set_relay_socket(*state, inbox.socket);
  attach_relay(5, phone);
  auto* conn = host_connection(*state, ConnId::relay(5));
  ASSERT_NE(conn, nullptr);
  EXPECT_FALSE(conn->is_direct());
  EXPECT_TRUE(logged("relay/5: session for Phone (ios) — permission View"));
  // The pair's last-seen time was stamped.
  EXPECT_TRUE(state_get_pair(state->store, "p-phone")->last_seen_at.has_value());

  phone.connect(state->identity);
  // The phone's handshake frames go to the host over relay stream 5, and the replies come back on
  // the inbox.
  feed_relay(5, phone, inbox);
  EXPECT_TRUE(phone.session->joined());
  ASSERT_NE(phone.event<yonder::ev::JoinOk>(), nullptr);
  EXPECT_EQ(phone.event<yonder::ev::JoinOk>()->permission, session_proto::Permission::View);
}

TEST_F(HostConnectionTest, RelayStreamOfAnUnpairedDeviceIsKicked) {
  Device stranger;
  stranger.identity = *yonder::DeviceIdentity::generate();
  Wire inbox = Wire::make();
  host_set_relay_socket(*state, inbox.socket);
  attach_relay(6, stranger);
  EXPECT_TRUE(state->host.connections.empty());
  EXPECT_TRUE(
      logged("relay/6: " + yt::short_id(stranger.identity.device_id()) + " is not in this host's pair list; kicking"));
  auto k = kicks(inbox);
  ASSERT_EQ(k.size(), 1u);
  // The kick names stream 6 and carries no all field, so only that stream is ended.
  EXPECT_EQ(k[0].get("stream_id")->as_u64(), 6u);
  EXPECT_EQ(k[0].get("all"), nullptr);
}

TEST_F(HostConnectionTest, ClientAttachedWithoutARelaySocketOnlyLogs) {
  Device phone = pair_device("p-phone", "Phone");
  attach_relay(5, phone);
  EXPECT_TRUE(state->host.connections.empty());
  EXPECT_TRUE(logged("relay/5: client.attached with no relay socket"));
}

TEST_F(HostConnectionTest, ManagedHostWithoutATrustedAccountAdmitsNobody) {
  // Clearing the account makes this host managed without a trusted account; the relay stream is
  // kicked and a direct HELLO finds 0 pairs.
  ASSERT_TRUE(state_put_kv(state->store, kKeyAccount, std::nullopt).ok());
  Device phone = pair_device("p-phone", "Phone");
  Wire inbox = Wire::make();
  host_set_relay_socket(*state, inbox.socket);
  attach_relay(5, phone);
  EXPECT_TRUE(state->host.connections.empty());
  EXPECT_EQ(kicks(inbox).size(), 1u);

  Wire wire = Wire::make();
  open_direct(2, wire, phone);
  EXPECT_TRUE(state->host.connections.empty());
  EXPECT_TRUE(logged("against any of the 0 known pair(s)"));
}

TEST_F(HostConnectionTest, GuestRowsNeedATrustedAccountOnlyOnAManagedHost) {
  ASSERT_TRUE(state_put_kv(state->store, kKeyAccount, std::nullopt).ok());
  PairView guest;
  guest.pair_id = "g1";
  guest.peer_device_id = "guest-device";
  guest.peer_sign_pk = std::string(43, 'A');
  guest.peer_kx_pk = std::string(43, 'A');
  guest.kind = PairKind::Guest;
  ASSERT_TRUE(state_write_pair_with_secret(state->store, guest, Key32{}));
  // With the second argument false the guest row counts. With true it is dropped, because the
  // store has no trusted account.
  EXPECT_EQ(relay_session_pair_keys(state_list_pair_keys(state->store), false, state->store).size(), 1u);
  EXPECT_TRUE(relay_session_pair_keys(state_list_pair_keys(state->store), true, state->store).empty());
}

TEST_F(HostConnectionTest, SecondAttachOnTheSameStreamReplacesTheFirstWithoutBye) {
  Device phone = pair_device("p-phone", "Phone");
  Wire inbox = Wire::make();
  host_set_relay_socket(*state, inbox.socket);
  attach_relay(5, phone);
  phone.connect(state->identity);
  feed_relay(5, phone, inbox);
  // A second client.attached on stream 5 replaces the first record; no BYE or kick goes out, and a
  // connection for stream 5 still exists.
  attach_relay(5, phone);
  EXPECT_TRUE(logged("gone (replaced)"));
  phone.receive(inbox);
  EXPECT_EQ(phone.event<yonder::ev::Bye>(), nullptr);
  EXPECT_TRUE(kicks(inbox).empty());
  EXPECT_NE(host_connection(*state, ConnId::relay(5)), nullptr);
}

TEST_F(HostConnectionTest, RelayLossEndsRelayStreamsOnlyAndTheOtherLegOfTheDeviceStays) {
  Device phone = pair_device("p-phone", "Phone");
  Wire inbox = Wire::make();
  host_set_relay_socket(*state, inbox.socket);
  attach_relay(5, phone);
  // A copy of the phone with its own session gives the device a second, direct leg.
  Device phone_direct = phone;
  Wire wire = Wire::make();
  open_direct(1, wire, phone_direct);
  ASSERT_EQ(state->host.connections.size(), 2u);

  host_set_relay_socket(*state, inbox.socket);  // a new socket closes nothing
  EXPECT_EQ(state->host.connections.size(), 2u);
  // With no relay socket, only relay connections end; no kick is queued, and the direct leg stays.
  host_set_relay_socket(*state, std::nullopt);
  EXPECT_EQ(host_connection(*state, ConnId::relay(5)), nullptr);
  EXPECT_NE(host_connection(*state, ConnId::direct(1)), nullptr);
  EXPECT_TRUE(logged("relay/5: Phone [" + yt::short_id(phone.identity.device_id()) + "] gone (relay connection lost)"));
  EXPECT_TRUE(kicks(inbox).empty());
}

TEST_F(HostConnectionTest, ClosingTheDirectLegLeavesTheRelayLeg) {
  Device phone = pair_device("p-phone", "Phone");
  Wire inbox = Wire::make();
  host_set_relay_socket(*state, inbox.socket);
  attach_relay(5, phone);
  Device phone_direct = phone;
  Wire wire = Wire::make();
  open_direct(1, wire, phone_direct);

  // Close code 1001 and its reason appear together in the gone line.
  yt::DirectEvent closed{1, yt::RelayEvent{yt::RelayEvent::Closed{1001, "going away"}}};
  handle_direct_event(*state, closed);
  EXPECT_EQ(host_connection(*state, ConnId::direct(1)), nullptr);
  EXPECT_NE(host_connection(*state, ConnId::relay(5)), nullptr);
  EXPECT_TRUE(logged("gone ((1001) going away)"));

  yt::RelayEvent detached{
      yt::RelayEvent::Control{JsonValue(JsonValue::Object{{"t", "client.detached"}, {"stream_id", 5}})}};
  // The inbox handler returns true for client.detached and drops the relay leg, leaving no
  // connections.
  EXPECT_TRUE(host_handle_inbox_event(*state, detached));
  EXPECT_TRUE(state->host.connections.empty());
  EXPECT_TRUE(logged("relay/5: Phone [" + yt::short_id(phone.identity.device_id()) + "] gone (detached)"));
}

TEST_F(HostConnectionTest, DirectSocketClosingDuringItsHandshakeLeavesNothing) {
  Wire wire = Wire::make();
  yt::DirectOpened opened{4, "127.0.0.1:1", wire.socket};
  handle_direct_opened(*state, opened);
  yt::DirectEvent closed{4, yt::RelayEvent{yt::RelayEvent::Closed{std::nullopt, "eof"}}};
  // A socket that closes before its HELLO is only removed from pending_direct; no connection was
  // ever made.
  handle_direct_event(*state, closed);
  EXPECT_TRUE(state->host.pending_direct.empty());
  EXPECT_TRUE(state->host.connections.empty());
}

TEST_F(HostConnectionTest, DirectSocketWhileNotHostingIsClosedAtOnce) {
  // When not hosting, a new direct socket is closed at once and never waits in pending_direct.
  state->hosting = false;
  Wire wire = Wire::make();
  yt::DirectOpened opened{4, "127.0.0.1:1", wire.socket};
  handle_direct_opened(*state, opened);
  EXPECT_TRUE(state->host.pending_direct.empty());
  EXPECT_TRUE(has_close(wire.drain()));
}

TEST_F(HostConnectionTest, CloseNotifiesAsTheTransportAllows) {
  Device a = pair_device("p-a", "A");
  Device b = pair_device("p-b", "B");
  Wire inbox = Wire::make();
  host_set_relay_socket(*state, inbox.socket);
  attach_relay(5, a);
  a.connect(state->identity);
  feed_relay(5, a, inbox);
  attach_relay(6, b);
  b.connect(state->identity);
  feed_relay(6, b, inbox);

  // Without notify a relay stream is only forgotten.
  runtime_close_connection(*state, ConnId::relay(5), "detached", false);
  // Closing without notify sends nothing on the relay inbox: no BYE and no kick.
  a.receive(inbox);
  EXPECT_EQ(a.event<yonder::ev::Bye>(), nullptr);
  EXPECT_TRUE(kicks(inbox).empty());

  // With notify: BYE with the reason, then a kick of that stream alone.
  runtime_close_connection(*state, ConnId::relay(6), "unpaired", true);
  // The BYE frame for b comes first and the kick second.
  auto items = inbox.drain();
  ASSERT_GE(items.size(), 2u);
  (void)yonder::e2e_receive_frame(*b.session, yonder::bytes_of(items[0].data));
  auto bye_events = b.session->take_events();
  ASSERT_EQ(bye_events.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<yonder::ev::Bye>(bye_events[0]));
  EXPECT_EQ(std::get<yonder::ev::Bye>(bye_events[0]).reason, "unpaired");
  // Skips the six-byte header, the same one kicks() skips, to parse the kick JSON.
  auto k = JsonValue::parse(std::string_view(items[1].data).substr(6));
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(*k->get("t")->as_string(), "kick");
  EXPECT_EQ(k->get("stream_id")->as_u64(), 6u);

  // A second close of the same connection does nothing.
  logs();
  events.clear();
  // The connection is already gone, so a second close sends nothing and logs no gone line.
  runtime_close_connection(*state, ConnId::relay(6), "unpaired", true);
  EXPECT_TRUE(inbox.drain().empty());
  EXPECT_FALSE(logged("gone"));
}

TEST_F(HostConnectionTest, EventsThatNeedNoRecordAreActedOnAfterTheirConnectionWent) {
  Device phone = pair_device("p-phone", "Phone");
  Wire wire = Wire::make();
  open_direct(1, wire, phone);
  HostConnection* c = host_connection(*state, ConnId::direct(1));
  ASSERT_NE(c, nullptr);
  c->attached = {"s1"};
  // The BYE comes first; what its session reported after it still counts,
  // except what needs the connection's record.
  c->session.events.push_back(yonder::ev::Bye{"leaving"});
  c->session.events.push_back(yonder::ev::InputRefused{0, "view"});
  c->session.events.push_back(yonder::ev::PinLocked{});
  c->session.events.push_back(yonder::ev::Detach{"s1", std::nullopt});
  c->session.events.push_back(yonder::ev::Joined{});
  logs();
  events.clear();
  settle(*state, now);
  EXPECT_EQ(host_connection(*state, ConnId::direct(1)), nullptr);
  EXPECT_TRUE(
      logged("direct/1: Phone [" + yonder_transport::short_id(phone.identity.device_id()) + "] gone (leaving)"));
  EXPECT_TRUE(logged("direct/1: dropped input (view)"));
  EXPECT_TRUE(logged("direct/1: no PIN tries left on this connection"));
  EXPECT_FALSE(logged("joined with permission"));

  // Handed over directly, for a connection that never was, the same.
  events.clear();
  // Relay 4 never existed: PinLocked is still logged, while the BYE finds no record and logs no
  // gone line.
  host_handle_session_event(*state, ConnId::relay(4), yonder::ev::PinLocked{}, now);
  host_handle_session_event(*state, ConnId::relay(4), yonder::ev::Bye{"gone"}, now);
  EXPECT_TRUE(logged("relay/4: no PIN tries left on this connection"));
  EXPECT_FALSE(logged("relay/4: Phone"));
}

// Both pairs belong to devices named Phone; closing by pair id ends only the connection of p-one
// and sends it a BYE with the reason.
TEST_F(HostConnectionTest, ClosePairConnectionsLeavesTheDevicesOtherPairing) {
  Device phone = pair_device("p-one", "Phone");
  Device again = pair_device("p-two", "Phone");
  Wire w1 = Wire::make(), w2 = Wire::make();
  open_direct(1, w1, phone);
  open_direct(2, w2, again);
  ASSERT_EQ(state->host.connections.size(), 2u);
  runtime_close_pair_connections(*state, "p-one", "unpaired");
  EXPECT_EQ(host_connection(*state, ConnId::direct(1)), nullptr);
  EXPECT_NE(host_connection(*state, ConnId::direct(2)), nullptr);
  phone.receive(w1);
  ASSERT_NE(phone.event<yonder::ev::Bye>(), nullptr);
  EXPECT_EQ(phone.event<yonder::ev::Bye>()->reason, "unpaired");
}

TEST_F(HostConnectionTest, CloseListsTheAttachedPanes) {
  Device phone = pair_device("p-phone", "Phone");
  Wire wire = Wire::make();
  open_direct(1, wire, phone);
  host_connection(*state, ConnId::direct(1))->attached = {"s1", "s2"};
  runtime_close_connection(*state, ConnId::direct(1), "timeout", true);
  // The close line lists the attached pane ids, quoted.
  EXPECT_TRUE(logged("gone (timeout); was attached to [\"s1\", \"s2\"]"));
}

TEST_F(HostConnectionTest, ADeviceBackOnEitherTransportKeepsItsApprovedPanes) {
  Device phone = pair_device("p-phone", "Phone");
  const std::string id = phone.identity.device_id();
  // The device starts with s1 approved. Each close moves it into grace, and its return removes it
  // from grace while the approval stays.
  state->tasks.approvals.approved[id] = {"s1"};
  Wire inbox = Wire::make();
  host_set_relay_socket(*state, inbox.socket);
  for (int again = 0; again < 2; ++again) {
    Wire wire = Wire::make();
    open_direct(1 + again, wire, phone);
    // Round 0 returns by a direct HELLO on id 5, round 1 by a relay client.attached on stream 9.
    runtime_close_connection(*state, ConnId::direct(1 + again), "timeout", true);
    ASSERT_TRUE(state->tasks.approvals.grace.contains(id)) << again;
    if (again == 0) {
      Wire next = Wire::make();
      open_direct(5, next, phone);  // a direct HELLO
      EXPECT_FALSE(state->tasks.approvals.grace.contains(id));
      runtime_close_connection(*state, ConnId::direct(5), "timeout", true);
    } else {
      attach_relay(9, phone);  // client.attached
      EXPECT_FALSE(state->tasks.approvals.grace.contains(id));
    }
  }
  EXPECT_TRUE(state->tasks.approvals.approved.contains(id));
}

TEST_F(HostConnectionTest, CloseForgetsThePaneOpensTheConnectionAskedFor) {
  Device a = pair_device("p-a", "A");
  Device b = pair_device("p-b", "B");
  Wire w1 = Wire::make(), w2 = Wire::make();
  open_direct(1, w1, a);
  open_direct(2, w2, b);
  // Requests 7 and 8 are pending pane opens. Closing connection 1 leaves only the one asked for by
  // connection 2.
  host_open_pane_request(*state, ConnId::direct(1), 7, state->now_mono);
  host_open_pane_request(*state, ConnId::direct(2), 8, state->now_mono);
  runtime_close_connection(*state, ConnId::direct(1), "timeout", true);
  ASSERT_EQ(state->tasks.pane_opens.size(), 1u);
  EXPECT_EQ(state->tasks.pane_opens.begin()->second.conn, ConnId::direct(2));
}

TEST_F(HostConnectionTest, StoppingRemoteViewingOfAPaneDetachesItsViewersOnly) {
  Device phone = pair_device("p-phone", "Phone");
  Device tablet = pair_device("p-tablet", "Tablet");
  Wire w1 = Wire::make(), w2 = Wire::make();
  open_direct(1, w1, phone);
  open_direct(2, w2, tablet);
  // The phone views s1 and s2 and the tablet views s2 only, so stopping s1 should reach the phone
  // alone.
  host_connection(*state, ConnId::direct(1))->attached = {"s1", "s2"};
  host_connection(*state, ConnId::direct(2))->attached = {"s2"};
  const std::string phone_id = host_connection(*state, ConnId::direct(1))->peer_device_id;
  state->tasks.approvals.approved[phone_id] = {"s1"};
  // Handovers for s1 and s2; stopping s1 drops only its handover.
  state->tasks.handovers.push_back({"p-phone", "s1", state->now_mono});
  state->tasks.handovers.push_back({"p-phone", "s2", state->now_mono});

  runtime_stop_remote_viewing(*state, "s1");
  phone.receive(w1);
  const auto* detach = phone.event<yonder::ev::Detach>();
  ASSERT_NE(detach, nullptr);
  EXPECT_EQ(detach->pane_id, "s1");
  EXPECT_EQ(detach->reason, std::optional<std::string>("stopped"));
  EXPECT_EQ(host_connection(*state, ConnId::direct(1))->attached, std::vector<std::string>{"s2"});
  EXPECT_EQ(host_connection(*state, ConnId::direct(2))->attached, std::vector<std::string>{"s2"});
  // The phone's approval covered only s1, so the entry for its device id goes entirely.
  EXPECT_FALSE(state->tasks.approvals.approved.contains(phone_id));
  ASSERT_EQ(state->tasks.handovers.size(), 1u);
  EXPECT_EQ(state->tasks.handovers[0].pane_id, "s2");
  tablet.receive(w2);
  EXPECT_EQ(tablet.event<yonder::ev::Detach>(), nullptr);

  // Without a pane every connection ends and nothing approved is left.
  runtime_stop_remote_viewing(*state, std::nullopt);
  // Stopping without a pane closes every connection, with BYE reason stopped, and clears all
  // handovers.
  EXPECT_TRUE(state->host.connections.empty());
  EXPECT_TRUE(state->tasks.handovers.empty());
  tablet.receive(w2);
  ASSERT_NE(tablet.event<yonder::ev::Bye>(), nullptr);
  EXPECT_EQ(tablet.event<yonder::ev::Bye>()->reason, "stopped");
}

TEST_F(HostConnectionTest, FlushToAGoneWriterResetsInFlightAndKeepsTheFrames) {
  Device phone = pair_device("p-phone", "Phone");
  Wire wire = Wire::make();
  open_direct(1, wire, phone);
  auto* conn = host_connection(*state, ConnId::direct(1));
  ASSERT_TRUE(host_send(*state, ConnId::direct(1), session_proto::Bye{"one"}));
  EXPECT_GT(conn->writer.in_flight(), 0u);
  // A fresh receiver replaces the one the writer delivered to, so later sends have nowhere to go.
  wire.outbox.rx = Receiver<yt::RelayOutgoing>();  // the writer's loop is gone
  ASSERT_TRUE(yonder::e2e_send_message(conn->session, session_proto::PaneList{}).ok());
  ASSERT_TRUE(yonder::e2e_send_message(conn->session, session_proto::PaneList{}).ok());
  // The flush cannot hand frames over. It resets in_flight to zero and leaves the two queued
  // PaneList frames in session.outbound.
  conn_flush_outbox(*conn);
  EXPECT_EQ(conn->writer.in_flight(), 0u);
  EXPECT_EQ(conn->session.outbound.size(), 2u);
}

TEST_F(HostConnectionTest, CloseAllEndsConnectionsAndWaitingSockets) {
  Device phone = pair_device("p-phone", "Phone");
  Wire open = Wire::make(), waiting = Wire::make();
  open_direct(1, open, phone);
  yt::DirectOpened opened{2, "127.0.0.1:2", waiting.socket};
  handle_direct_opened(*state, opened);

  // Ends both the joined connection, with a BYE and a close, and the socket still waiting for its
  // HELLO, with a close only.
  runtime_close_all_connections(*state, "signed out");
  EXPECT_TRUE(state->host.connections.empty());
  EXPECT_TRUE(state->host.pending_direct.empty());
  EXPECT_TRUE(has_close(waiting.drain()));
  auto rest = phone.receive(open);
  EXPECT_TRUE(has_close(rest));
  ASSERT_NE(phone.event<yonder::ev::Bye>(), nullptr);
  EXPECT_EQ(phone.event<yonder::ev::Bye>()->reason, "signed out");
}

TEST_F(HostConnectionTest, StopHostingOnceClosesEverythingAndLogs) {
  Device phone = pair_device("p-phone", "Phone");
  Wire wire = Wire::make();
  open_direct(1, wire, phone);
  stop_hosting(*state, "disabled");
  EXPECT_FALSE(state->hosting);
  EXPECT_TRUE(state->host.connections.empty());
  EXPECT_TRUE(logged("hosting stopped (disabled)"));
  phone.receive(wire);
  ASSERT_NE(phone.event<yonder::ev::Bye>(), nullptr);
  EXPECT_EQ(phone.event<yonder::ev::Bye>()->reason, "disabled");

  events.clear();
  // hosting is already false, so the second call logs nothing.
  stop_hosting(*state, "disabled");
  EXPECT_FALSE(logged("hosting stopped"));
}

// Only a sealed frame of the peer lifts the listener's limits: a replayed
// HELLO authenticates a pair but never gets that far.
TEST_F(HostConnectionTest, TheListenerAdmitsADirectPeerOnlyOnceASealedFrameOpened) {
  Device phone = pair_device("p-phone", "Phone");
  Wire wire = Wire::make();
  int admitted = 0;
  // The fourth field is a callback the host calls when it admits the peer; it counts calls here.
  yt::DirectOpened opened{4, "127.0.0.1:5000", wire.socket, [&] { ++admitted; }};
  handle_direct_opened(*state, opened);
  phone.connect(state->identity);
  auto hello = phone.take_frames();
  ASSERT_EQ(hello.size(), 1u);
  yt::DirectEvent first{4, yt::RelayEvent{yt::RelayEvent::Frame{0, std::string(hello[0].begin(), hello[0].end())}}};
  // The HELLO alone authenticates the pair and creates the connection, yet admitted stays 0.
  handle_direct_event(*state, first);
  ASSERT_NE(host_connection(*state, ConnId::direct(4)), nullptr);
  EXPECT_EQ(admitted, 0);
  phone.receive(wire);
  // Completing the handshake opens the peer's first sealed frame, and only then is the callback
  // called, once.
  exchange_direct(4, wire, phone);
  EXPECT_TRUE(phone.session->joined());
  EXPECT_EQ(admitted, 1);
}

// First frames cost a signature check per pair from a budget of the
// runtime's clock; what the budget cannot take yet waits for a later tick.
TEST_F(HostConnectionTest, StrangersFirstFramesWaitForTheTrialBudget) {
  for (int i = 0; i < 4; ++i) pair_device("p" + std::to_string(i), "D");
  Device stranger;
  stranger.identity = *yonder::DeviceIdentity::generate();
  ASSERT_TRUE(yonder::random_bytes(stranger.secret).ok());
  stranger.connect(state->identity);
  auto hello = stranger.take_frames();
  ASSERT_EQ(hello.size(), 1u);
  const std::string frame(hello[0].begin(), hello[0].end());
  // Each frame costs four trials: the budget takes a quarter of its size.
  const std::size_t frames = kTrialsPerSecond / 4 + 3;
  std::vector<Wire> wires;
  for (std::size_t n = 1; n <= frames; ++n) {
    wires.push_back(Wire::make());
    yt::DirectOpened opened{n, "10.0.0.9:1", wires.back().socket};
    handle_direct_opened(*state, opened);
    yt::DirectEvent e{n, yt::RelayEvent{yt::RelayEvent::Frame{0, frame}}};
    handle_direct_event(*state, e);
  }
  EXPECT_EQ(state->host.first_frames.size(), 3u);
  // The last socket's frame is still queued, so nothing has closed it yet.
  EXPECT_FALSE(has_close(wires.back().drain()));
  // A socket that ends while it waits leaves the queue.
  yt::DirectEvent gone{frames - 2, yt::RelayEvent{yt::RelayEvent::Closed{std::nullopt, "closed"}}};
  handle_direct_event(*state, gone);
  EXPECT_EQ(state->host.first_frames.size(), 2u);
  // A second later the budget has refilled. The queued frames are checked, fail against every
  // pair, and their sockets close.
  state->now_mono += std::chrono::seconds(1);
  host_tick_connections(*state, state->now_mono);
  EXPECT_TRUE(state->host.first_frames.empty());
  EXPECT_TRUE(has_close(wires.back().drain()));
  EXPECT_TRUE(state->host.connections.empty());
}

// One refusal line a window; the rest come as one count at a later tick.
TEST_F(HostConnectionTest, RepeatedRefusalsAreCountedIntoOneLine) {
  pair_device("p0", "D");
  // Five identical refusals; each socket closes, but only the first writes a refusal line.
  for (std::uint64_t n = 1; n <= 5; ++n) {
    Wire wire = Wire::make();
    yt::DirectOpened opened{n, "10.0.0.9:1", wire.socket};
    handle_direct_opened(*state, opened);
    yt::DirectEvent garbage{n, yt::RelayEvent{yt::RelayEvent::Frame{0, std::string("\x01\x02\0\0\0\0x", 7)}}};
    handle_direct_event(*state, garbage);
    EXPECT_TRUE(has_close(wire.drain())) << n;
  }
  auto refusals = [&] {
    std::size_t n = 0;
    for (const auto& l : logs()) n += l.find("HELLO did not verify") != std::string::npos;
    return n;
  };
  EXPECT_EQ(refusals(), 1u);
  // Five seconds is still inside the window, so no summary line yet.
  host_tick_connections(*state, state->now_mono + std::chrono::seconds(5));
  EXPECT_FALSE(logged("more refusal(s)"));
  host_tick_connections(*state, state->now_mono + std::chrono::seconds(10));
  // At ten seconds the four refusals after the first are reported in one line, and no further
  // refusal line is written.
  EXPECT_TRUE(logged("direct: 4 more refusal(s) like the last in 10 s"));
  EXPECT_EQ(refusals(), 1u);
}

// A relay announcing stream after stream of one device: the oldest go as
// new ones come, and what never opens a sealed frame goes at the deadline.
TEST_F(HostConnectionTest, RelayStreamsOfADeviceAreCappedAndGetTheHandshakeDeadline) {
  Device phone = pair_device("p-phone", "Phone");
  Device tablet = pair_device("p-tablet", "Tablet");
  Wire inbox = Wire::make();
  host_set_relay_socket(*state, inbox.socket);
  // The tablet's stream 900 sits outside the phone's cap; it never handshakes and goes only at the
  // deadline.
  attach_relay(900, tablet);
  const std::uint32_t streams = kRelayStreamsPerDevice + 3;
  for (std::uint32_t s = 1; s <= streams; ++s) {
    attach_relay(s, phone);
    // The clock moves a second per attach, so the streams differ in age and the oldest are known.
    state->now_mono += std::chrono::seconds(1);
  }
  std::set<std::uint64_t> kicked;
  for (const auto& k : kicks(inbox)) kicked.insert(*k.get("stream_id")->as_u64());
  // Of kRelayStreamsPerDevice + 3 streams, the three oldest, 1 to 3, were kicked as new ones
  // arrived.
  EXPECT_EQ(kicked, (std::set<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(logged("relay/1: Phone [" + yt::short_id(phone.identity.device_id()) + "] gone (too many streams)"));
  EXPECT_NE(host_connection(*state, ConnId::relay(900)), nullptr);

  // The newest joins in time and stays; the others reach the deadline.
  phone.connect(state->identity);
  feed_relay(streams, phone, inbox);
  ASSERT_TRUE(phone.session->joined());
  // At the deadline, every stream that never opened a sealed frame is kicked: the phone's other
  // remaining streams and the tablet's 900. Only the newest, which joined, stays.
  host_tick_connections(*state, state->now_mono + kHandshakeDeadline);
  kicked.clear();
  for (const auto& k : kicks(inbox)) kicked.insert(*k.get("stream_id")->as_u64());
  EXPECT_EQ(kicked, (std::set<std::uint64_t>{4, 5, 6, 900}));
  EXPECT_TRUE(logged("gone (handshake interrupted)"));
  EXPECT_NE(host_connection(*state, ConnId::relay(streams)), nullptr);
}

TEST(HostCandidates, MappedEntriesAreReplacedAndHostEntriesKeepTheirPlace) {
  auto cand = [](session_proto::CandidateKind kind, std::string addr) {
    session_proto::Candidate c;
    c.kind = kind;
    c.addr = std::move(addr);
    return c;
  };
  std::vector<session_proto::Candidate> list = {cand(session_proto::CandidateKind::Host, "10.0.0.2"),
                                                cand(session_proto::CandidateKind::Mapped, "1.2.3.4"),
                                                cand(session_proto::CandidateKind::Host, "10.0.0.3")};
  // Removes the Mapped entry and keeps the order of the two Host entries. Pushing nullopt then
  // adds nothing, so two entries remain.
  drop_mapped_candidates(list);
  push_candidate(list, std::nullopt);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].addr, "10.0.0.3");
  // A Mapped candidate is appended at the end.
  push_candidate(list, cand(session_proto::CandidateKind::Mapped, "5.6.7.8"));
  EXPECT_EQ(list.back().addr, "5.6.7.8");
}

}  // namespace
}  // namespace vorn::yonder_runtime

namespace vorn::yonder_runtime {
namespace {

using testing::Device;
using testing::Wire;
using HostSendTest = testing::HostFixture;

TEST_F(HostSendTest, TunnelDataGoesInChunksOfAtMost32768Bytes) {
  Device phone = pair_device("p-phone", "Phone");
  Wire wire = Wire::make();
  open_direct(1, wire, phone);
  auto* conn = host_connection(*state, ConnId::direct(1));
  ASSERT_TRUE(conn->session.joined());
  // Tunnel 3 is not open on the connection, so nothing reaches the peer.
  host_send_tunnel_data(*state, ConnId::direct(1), 3, std::string(100, 'x'));
  phone.receive(wire);
  EXPECT_EQ(phone.event<yonder::ev::TunnelData>(), nullptr);  // not open: nothing sent

  // Both the host's session and the phone's mark tunnel 3 open, so data is sent and accepted.
  conn->session.tunnels.insert(3);
  phone.session->tunnels.insert(3);
  host_send_tunnel_data(*state, ConnId::direct(1), 3, std::string(70000, 'x'));
  // Empty data produces no chunk; the three sizes below come from the 70000 bytes alone.
  host_send_tunnel_data(*state, ConnId::direct(1), 3, "");
  phone.events.clear();
  phone.receive(wire);
  std::vector<std::size_t> sizes;
  for (const auto& e : phone.events)
    if (auto* d = std::get_if<yonder::ev::TunnelData>(&e)) sizes.push_back(d->data.size());
  // 70000 = 32768 + 32768 + 4464, so no chunk is larger than 32768 bytes.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32768, 32768, 4464}));
}

TEST_F(HostSendTest, HostReplyReachesThePeerAndIsDroppedForAGoneConnection) {
  Device phone = pair_device("p-phone", "Phone");
  Wire wire = Wire::make();
  open_direct(1, wire, phone);
  host_send_host_reply(*state, ConnId::direct(1), 9, make_error("no such method"));
  phone.receive(wire);
  auto* reply = phone.event<yonder::ev::HostReply>();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->request_id, 9u);
  EXPECT_FALSE(reply->ok);
  // No connection exists for direct id 2, so the reply is dropped and nothing reaches the wire.
  host_send_host_reply(*state, ConnId::direct(2), 9, JsonValue(1));  // gone: nothing happens
  EXPECT_TRUE(wire.drain().empty());
}

}  // namespace
}  // namespace vorn::yonder_runtime
