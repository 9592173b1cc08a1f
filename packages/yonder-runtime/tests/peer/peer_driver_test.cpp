// The device-side driver on one thread: every leg is a queue in memory whose
// far end is a real host-role engine, so joins, switches, ACKs and BYEs are
// the bytes a host would see.
#include "vorn/yonder_runtime/peer/peer_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "peer_fixture.hpp"

namespace vorn::yonder_runtime {
namespace {

using namespace testing;
namespace yt = yonder_transport;
using yonder::E2eSession;

// Holds the keys, the driver under test and the host end of its relay leg; that end is built only
// in join_relay, once the leg's attempt number is known.
struct Fixture {
  Keys keys;
  PeerDriver d;
  std::optional<FakeHost> relay;

  // Defaults to pair p1 with no pin and prefer_direct off; tests pass a pin string or true for
  // prefer_direct instead.
  explicit Fixture(PeerJoinOptions options = {"p1", std::nullopt, false}) {
    d = peer_driver_new(keys.device, keys.pair_keys(), options);
  }

  // Start, the relay leg of attempt 1, HELLO, JOIN and JOIN_OK.
  Drained join_relay(yonder::E2eOptions host = host_options(), std::vector<std::string> cached = {}) {
    // The cached list is handed over first; the tests below show it is probed only with
    // prefer_direct on.
    peer_try_cached_direct(d, cached);
    Drained start = drain(d);
    auto legs = start.actions_of<peer_action::OpenRelayLeg>();
    EXPECT_EQ(legs.size(), 1u);
    // Relay legs use 0 as the third LegKey field, while probes in these tests use 1 and 2 for the
    // candidates of a batch. The attempt comes from the OpenRelayLeg action, and 0 is used only if
    // none was queued.
    LegKey key{7, legs.empty() ? 0 : legs[0].attempt, 0};
    relay.emplace(FakeHost::make(keys, key, std::move(host)));
    // Once the leg is connected, pump exchanges the queued bytes between driver and host, so the
    // drain after it holds the join's events and logs.
    peer_on_relay_connected(d, key, relay->socket);
    pump(d, *relay);
    return drain(d);
  }

  // Host side: grant the pane and send it `bytes` of output.
  void host_attach_ok(FakeHost& h, const std::string& pane) {
    // Grants the pane at 80 by 24; the pump after it delivers the grant to the driver.
    auto n = yonder::e2e_send_attach_ok(h.session, pane, 80, 24, "", std::nullopt);
    ASSERT_TRUE(n.ok()) << n.error().text();
    pump(d, h);
  }
};

// prefer_direct is off, so neither the host's direct offer nor the cached address leads to a
// probe, and Joined comes at once over the relay.
TEST(PeerDriver, JoinsOverTheRelayAndNeverProbesWithoutPreferDirect) {
  Fixture f;
  auto host = host_options();
  host.direct = loopback_direct();
  Drained joined = f.join_relay(host, {"10.0.0.9:7000"});
  EXPECT_TRUE(joined.actions_of<peer_action::ProbeDirect>().empty());
  auto j = joined.of<peer_ev::Joined>();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].transport, "relay");
  EXPECT_EQ(j[0].host_name, "box");
  EXPECT_EQ(j[0].sizing, "shared");
  EXPECT_EQ(j[0].approval, "always");
  EXPECT_TRUE(j[0].open_panes);
  EXPECT_EQ(f.d.phase, PeerPhase::Joined);
  EXPECT_TRUE(joined.logged("relay: connected ?peer= — HELLO → JOIN"));
}

TEST(PeerDriver, PreferDirectWithoutCacheStartsOnTheRelayWithAttemptOne) {
  Fixture f({"p1", std::nullopt, true});
  // With prefer_direct on but nothing cached, the only action is the relay leg, numbered attempt
  // 1.
  peer_try_cached_direct(f.d, {});
  Drained start = drain(f.d);
  ASSERT_EQ(start.actions.size(), 1u);
  auto* leg = std::get_if<peer_action::OpenRelayLeg>(&start.actions[0]);
  ASSERT_TRUE(leg);
  EXPECT_EQ(leg->attempt, 1u);
}

TEST(PeerDriver, CachedAddressesThatAllFailFallBackToTheRelay) {
  Fixture f({"p1", std::nullopt, true});
  // Two cached addresses make one probe batch: attempt 1, a 2 s limit and both addresses together.
  peer_try_cached_direct(f.d, {"192.0.2.1:7000", "192.0.2.2:7000"});
  Drained start = drain(f.d);
  EXPECT_EQ(f.d.phase, PeerPhase::TryingCached);
  auto probes = start.actions_of<peer_action::ProbeDirect>();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].attempt, 1u);
  EXPECT_EQ(probes[0].limit_secs, 2u);
  EXPECT_EQ(probes[0].addrs.size(), 2u);
  EXPECT_TRUE(start.logged("direct: trying cached [192.0.2.1:7000, 192.0.2.2:7000] (2 s)"));

  // Probe results are keyed by attempt and candidate; the first of two failures leaves the batch
  // open and queues nothing.
  peer_handle_direct_result(f.d, {7, 1, 1}, {std::string("timed out")});
  EXPECT_TRUE(drain(f.d).actions.empty());
  // The second failure ends the batch, so a relay leg opens as attempt 2 and the phase turns to
  // Relay.
  peer_handle_direct_result(f.d, {7, 1, 2}, {std::string("connection refused")});
  Drained after = drain(f.d);
  EXPECT_TRUE(after.logged("direct: candidate refused: connection refused"));
  EXPECT_TRUE(after.logged("no cached address answered; using the relay"));
  auto legs = after.actions_of<peer_action::OpenRelayLeg>();
  ASSERT_EQ(legs.size(), 1u);
  EXPECT_EQ(legs[0].attempt, 2u);
  EXPECT_EQ(f.d.phase, PeerPhase::Relay);
  // A late failure of the finished batch changes nothing.
  peer_handle_direct_result(f.d, {7, 1, 2}, {std::string("late")});
  EXPECT_TRUE(drain(f.d).events.empty());
}

TEST(PeerDriver, SwitchesToTheFirstDirectProbeWithOneByeAndKeepsIt) {
  Fixture f({"p1", std::nullopt, true});
  auto host = host_options();
  host.direct = loopback_direct();
  // With prefer_direct on and a direct offer in JOIN_OK, the driver races instead of joining: the
  // phase is Racing, there is no Joined event yet, and a batch of attempt 2 has a 3 s limit.
  Drained racing = f.join_relay(host);
  EXPECT_EQ(f.d.phase, PeerPhase::Racing);
  EXPECT_TRUE(racing.of<peer_ev::Joined>().empty());
  auto probes = racing.actions_of<peer_action::ProbeDirect>();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].attempt, 2u);
  EXPECT_EQ(probes[0].limit_secs, 3u);
  EXPECT_EQ(probes[0].addrs, (std::vector<std::string>{"127.0.0.1:7000", "203.0.113.7:7000"}));
  EXPECT_TRUE(racing.logged("direct: racing [127.0.0.1:7000, 203.0.113.7:7000] (3 s)"));

  JoinedProbe winner = joined_probe(f.keys, f.d, {7, 2, 1}, "127.0.0.1:7000");
  JoinedProbe loser = joined_probe(f.keys, f.d, {7, 2, 2}, "203.0.113.7:7000");
  // An empty return means the driver kept the winning connection; on the relay side the switch
  // shows as one BYE with reason switched and a closed leg.
  EXPECT_FALSE(peer_handle_direct_result(f.d, {7, 2, 1}, {std::move(winner.connected)}));
  f.relay->receive();
  EXPECT_EQ(f.relay->byes(), std::vector<std::string>{"switched"});
  EXPECT_TRUE(f.relay->closed);
  Drained switched = drain(f.d);
  EXPECT_TRUE(switched.logged("BYE → relay leg released with reason=switched"));
  EXPECT_TRUE(switched.logged("switched to direct 127.0.0.1:7000"));
  // Only the winning address is remembered, and Joined is now reported with transport direct.
  auto remembered = switched.actions_of<peer_action::RememberDirectAddr>();
  ASSERT_EQ(remembered.size(), 1u);
  EXPECT_EQ(remembered[0].addr, "127.0.0.1:7000");
  auto j = switched.of<peer_ev::Joined>();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].transport, "direct");

  // The second probe of the batch is handed back; its close and the old
  // relay leg's close are not the held leg's.
  auto back = peer_handle_direct_result(f.d, {7, 2, 2}, {std::move(loser.connected)});
  // A non-empty return hands the losing connection back to the caller, carrying its address.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->addr, "203.0.113.7:7000");
  // Closes on the loser's key and on the old relay key {7,1,0} leave the phase as it is and queue
  // no events.
  peer_handle_relay_message(f.d, {7, 2, 2}, RelayEvent{RelayEvent::Closed{std::nullopt, "closed"}});
  peer_handle_relay_message(f.d, {7, 1, 0}, RelayEvent{RelayEvent::Closed{std::nullopt, "closed"}});
  EXPECT_EQ(f.d.phase, PeerPhase::Joined);
  EXPECT_TRUE(drain(f.d).events.empty());

  // The direct leg carries the session from here.
  peer_handle_command(f.d, peer_cmd::Attach{"s1"}, 1000);
  winner.host.receive();
  auto attaches = winner.host.seen<yonder::ev::Attach>();
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_EQ(attaches[0].pane_id, "s1");
  EXPECT_TRUE(drain(f.d).logged("ATTACH → pane s1 over direct"));
  EXPECT_EQ(f.relay->seen<yonder::ev::Attach>().size(), 0u);
  // Its own close ends the driver.
  peer_handle_relay_message(f.d, {7, 2, 1}, RelayEvent{RelayEvent::Closed{std::nullopt, "peer closed"}});
  auto ended = drain(f.d).of<peer_ev::Ended>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, "connection_lost: peer closed");
}

TEST(PeerDriver, AnUnauthenticatedProbeAnswerNeverSwitchesNorIsRemembered) {
  Fixture f({"p1", std::nullopt, true});
  auto host = host_options();
  host.direct = session_proto::DirectInfo{7000, {"127.0.0.1"}, {}};
  f.join_relay(host);
  ASSERT_EQ(f.d.phase, PeerPhase::Racing);

  // A session that claims to be joined but never opened a sealed frame.
  auto fake = peer_session_new(f.d, false);
  ASSERT_TRUE(fake.ok());
  fake->state = yonder::E2eSessionState::Joined;
  fake->join_ok = session_proto::JoinOk{};
  auto [socket, outbox] = yt::relay_outbox_new();
  // The driver hands it back, logs that no candidate answered and finishes the join on the relay:
  // no address is remembered, no BYE is sent and the leg is left open.
  auto back = peer_handle_direct_result(f.d, {7, 2, 1},
                                        {DirectProbeConnected{std::move(fake).value(), socket, "127.0.0.1:7000"}});
  EXPECT_TRUE(back);
  Drained after = drain(f.d);
  EXPECT_TRUE(after.actions_of<peer_action::RememberDirectAddr>().empty());
  EXPECT_TRUE(after.logged("no direct candidate answered; staying on the relay"));
  auto j = after.of<peer_ev::Joined>();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].transport, "relay");
  f.relay->receive();
  EXPECT_TRUE(f.relay->byes().empty());
  EXPECT_FALSE(f.relay->closed);

  // The relay leg still carries frames.
  peer_handle_command(f.d, peer_cmd::Attach{"s1"}, 0);
  f.relay->receive();
  EXPECT_EQ(f.relay->seen<yonder::ev::Attach>().size(), 1u);
}

TEST(PeerDriver, PreferDirectWithoutOfferFinishesOnTheRelay) {
  Fixture f({"p1", std::nullopt, true});
  // JOIN_OK came without a direct offer, so the driver logs that and reports Joined at once, with
  // no probe.
  Drained joined = f.join_relay();
  EXPECT_TRUE(joined.logged("prefer_direct but JOIN_OK.direct was null (host has no listener)"));
  ASSERT_EQ(joined.of<peer_ev::Joined>().size(), 1u);
  EXPECT_TRUE(joined.actions_of<peer_action::ProbeDirect>().empty());
}

TEST(PeerDriver, AcksAfterMoreThan65535BytesOrMoreThan499Ms) {
  Fixture f;
  f.join_relay();
  peer_handle_command(f.d, peer_cmd::Attach{"s1"}, 0);
  f.relay->receive();
  f.host_attach_ok(*f.relay, "s1");

  // Clears the host's recorded events and returns only the ACKs among the frames newly received.
  auto acks = [&] {
    f.relay->events.clear();
    f.relay->receive();
    return f.relay->seen<session_proto::Ack>();
  };
  // Byte threshold: the seventh step of 10000 bytes (70000 > 65535).
  for (int i = 1; i <= 6; ++i) {
    peer_handle_command(f.d, peer_cmd::OutputConsumed{"s1", 10000}, 5000);
    EXPECT_TRUE(acks().empty()) << "step " << i;
  }
  // The ACK reports the running total, 70000, not the size of the step.
  peer_handle_command(f.d, peer_cmd::OutputConsumed{"s1", 10000}, 5000);
  auto due = acks();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].received, 70000u);
  EXPECT_EQ(due[0].pane_id, "s1");

  // Time threshold: 100 bytes, then the tick's zero-byte calls.
  peer_ack_output(f.d, "s1", 100, 5000);
  EXPECT_TRUE(acks().empty());
  peer_ack_output(f.d, "s1", 0, 4000);  // a clock that went back counts as no time
  // At 499 ms after 5000 nothing is due yet; at 500 ms the ACK goes out carrying 70100, the
  // earlier 70000 plus 100.
  peer_ack_output(f.d, "s1", 0, 5000 + 499);
  EXPECT_TRUE(acks().empty());
  peer_ack_output(f.d, "s1", 0, 5000 + 500);
  due = acks();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].received, 70100u);
  // Nothing new: no ACK however much time passes.
  peer_ack_output(f.d, "s1", 0, 99000);
  EXPECT_TRUE(acks().empty());
}

TEST(PeerDriver, TheFirstConsumptionOnlyStartsTheAckClock) {
  Fixture f;
  f.join_relay();
  peer_handle_command(f.d, peer_cmd::Attach{"s1"}, 0);
  f.relay->receive();
  f.host_attach_ok(*f.relay, "s1");
  f.relay->events.clear();
  // The first 100 bytes arrive at 1,000,000. Were the clock counted from zero, an ACK would be due
  // at once, but it is measured from this consumption, so 499 ms later none is sent and at 500 ms
  // one of 100 is.
  peer_ack_output(f.d, "s1", 100, 1'000'000);
  peer_ack_output(f.d, "s1", 0, 1'000'499);
  f.relay->receive();
  EXPECT_TRUE(f.relay->seen<session_proto::Ack>().empty());
  peer_ack_output(f.d, "s1", 0, 1'000'500);
  f.relay->receive();
  ASSERT_EQ(f.relay->seen<session_proto::Ack>().size(), 1u);
  EXPECT_EQ(f.relay->seen<session_proto::Ack>()[0].received, 100u);
}

TEST(PeerDriver, AttachesQueuedBeforeTheJoinGoOutInOrderAfterIt) {
  Fixture f;
  // Attaches made before any leg exists are queued; the Detach of b takes it out of the queue,
  // leaving a then c.
  peer_handle_command(f.d, peer_cmd::Attach{"a"}, 0);
  peer_handle_command(f.d, peer_cmd::Attach{"b"}, 0);
  peer_handle_command(f.d, peer_cmd::Attach{"c"}, 0);
  peer_handle_command(f.d, peer_cmd::Detach{"b"}, 0);
  EXPECT_EQ(f.d.queued_attaches, (std::vector<std::string>{"a", "c"}));
  Drained joined = f.join_relay();
  // After the join the queue goes out in order over the relay and is emptied; the first ATTACH
  // carries no from value.
  auto attaches = f.relay->seen<yonder::ev::Attach>();
  ASSERT_EQ(attaches.size(), 2u);
  EXPECT_EQ(attaches[0].pane_id, "a");
  EXPECT_EQ(attaches[1].pane_id, "c");
  EXPECT_FALSE(attaches[0].from);
  EXPECT_TRUE(joined.logged("ATTACH → pane a over relay"));
  EXPECT_TRUE(joined.logged("ATTACH → pane c over relay"));
  EXPECT_TRUE(f.d.queued_attaches.empty());
}

TEST(PeerDriver, ApprovalAskedRaisesOneNoticePerPane) {
  Fixture f;
  auto host = host_options();
  // Approval Ask makes the first Attach of a pane raise one AwaitingApproval; after ATTACH_OK the
  // pane is in approved_panes, so attaching it again raises none.
  host.approval = session_proto::Approval::Ask;
  f.join_relay(host);
  peer_handle_command(f.d, peer_cmd::Attach{"s1"}, 0);
  EXPECT_EQ(drain(f.d).of<peer_ev::AwaitingApproval>().size(), 1u);
  f.relay->receive();
  f.host_attach_ok(*f.relay, "s1");
  EXPECT_EQ(drain(f.d).of<peer_ev::Attached>().size(), 1u);
  EXPECT_TRUE(f.d.approved_panes.contains("s1"));
  peer_handle_command(f.d, peer_cmd::Attach{"s1"}, 0);
  EXPECT_TRUE(drain(f.d).of<peer_ev::AwaitingApproval>().empty());
}

TEST(PeerDriver, HostOfflineFailsBeforeTheJoinAndEndsAfterIt) {
  JsonValue offline = *JsonValue::parse(R"({"t":"host.offline"})");
  {
    Fixture f;
    peer_try_cached_direct(f.d, {});
    drain(f.d);
    auto [socket, outbox] = yt::relay_outbox_new();
    peer_on_relay_connected(f.d, {7, 1, 0}, socket);
    peer_handle_relay_message(f.d, {7, 1, 0}, RelayEvent{RelayEvent::Control{offline}});
    Drained out = drain(f.d);
    auto failed = out.of<peer_ev::Failed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].reason, "host_offline");
    EXPECT_EQ(out.actions_of<peer_action::Finished>().size(), 1u);
  }
  {
    // After the join, the same control ends the driver instead and closes the relay leg.
    Fixture f;
    f.join_relay();
    peer_handle_relay_message(f.d, f.relay->key, RelayEvent{RelayEvent::Control{offline}});
    auto ended = drain(f.d).of<peer_ev::Ended>();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, "host_offline");
    f.relay->receive();
    EXPECT_TRUE(f.relay->closed);
    // Ended once: a later close and commands queue nothing.
    peer_handle_relay_message(f.d, f.relay->key, RelayEvent{RelayEvent::Closed{std::nullopt, "x"}});
    peer_handle_command(f.d, peer_cmd::Leave{}, 0);
    EXPECT_TRUE(f.d.actions.empty());
  }
}

TEST(PeerDriver, StaleRelayLegsAreClosedOrDropped) {
  Fixture f;
  peer_try_cached_direct(f.d, {});
  drain(f.d);
  auto [socket, outbox] = yt::relay_outbox_new();
  // A leg connected for attempt 5, not the current one, gets a Close in its outbox at once.
  peer_on_relay_connected(f.d, {7, 5, 0}, socket);
  auto item = outbox.rx.try_recv();
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(item.value->kind, yt::RelayOutgoing::Kind::Close);
  // A refusal on that stale key queues nothing; the same refusal on the current attempt-1 key
  // fails the driver with the relay's code as reason.
  peer_on_relay_refused(f.d, {7, 5, 0}, "not_paired", "no");
  EXPECT_TRUE(f.d.actions.empty());
  peer_on_relay_refused(f.d, {7, 1, 0}, "not_paired", "no such pair");
  Drained out = drain(f.d);
  EXPECT_TRUE(out.logged("relay: ?peer= refused: not_paired no such pair"));
  ASSERT_EQ(out.of<peer_ev::Failed>().size(), 1u);
  EXPECT_EQ(out.of<peer_ev::Failed>()[0].reason, "not_paired");
}

TEST(PeerDriver, AWrongPinEndsWithItsTriesLeft) {
  // Pin 0000 against the host's 1234: the JOIN carries a pin proof, and the host's JOIN_FAIL
  // leaves 2 tries, which are passed on in Failed.
  Fixture f({"p1", std::string("0000"), false});
  auto host = host_options();
  host.pin_required = true;
  host.pin = "1234";
  Drained out = f.join_relay(host);
  EXPECT_TRUE(out.logged("JOIN_FAIL pin, tries_left=Some(2)"));
  auto failed = out.of<peer_ev::Failed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, "pin");
  EXPECT_EQ(failed[0].tries_left, 2u);
  EXPECT_TRUE(out.logged("relay: connected ?peer= — HELLO → JOIN (with pin_proof)"));
}

TEST(PeerDriver, CommandsFailWithTheirTexts) {
  Fixture f({"p1", std::nullopt, true});
  auto host = host_options();
  host.direct = loopback_direct();
  host.sizing = session_proto::Sizing::Host;
  f.join_relay(host);
  ASSERT_EQ(f.d.phase, PeerPhase::Racing);
  // While racing, PANE_OPEN fails as not joined yet and still answers through a PaneOpened event
  // with the error and no pane id.
  peer_handle_command(f.d, peer_cmd::PaneOpen{9}, 0);
  Drained out = drain(f.d);
  EXPECT_TRUE(out.logged("PANE_OPEN #9 failed: not joined yet"));
  auto opened = out.of<peer_ev::PaneOpened>();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].error, "not joined yet");
  EXPECT_FALSE(opened[0].pane_id);

  // Racing ends on the relay; sizing is the host's.
  peer_handle_direct_result(f.d, {7, 2, 1}, {std::string("timed out")});
  peer_handle_direct_result(f.d, {7, 2, 2}, {std::string("timed out")});
  drain(f.d);
  f.relay->events.clear();
  // The host's sizing is Host, so a size claim fails with sizing_not_shared; each failure here is
  // only logged.
  peer_handle_command(f.d, peer_cmd::SizeClaim{"s1", false}, 0);
  EXPECT_EQ(drain(f.d).logs,
            std::vector<std::string>{"SIZE_CLAIM failed: " + yonder::SessionError::sizing_not_shared().text()});
  // Input to a pane that was never attached fails with pane_not_attached.
  peer_handle_command(f.d, peer_cmd::Input{"zz", "x"}, 0);
  EXPECT_EQ(drain(f.d).logs,
            std::vector<std::string>{"INPUT failed: " + yonder::SessionError::pane_not_attached("zz").text()});
  // One byte over kRelayUploadLimit is refused on a relay leg: UploadDone is still emitted, and
  // nothing reaches the host.
  std::string big(yonder::kRelayUploadLimit + 1, 'x');
  peer_handle_command(f.d, peer_cmd::Upload{4, "f.bin", big}, 0);
  out = drain(f.d);
  std::string too_large = yonder::SessionError::upload_too_large(big.size(), yonder::kRelayUploadLimit).text();
  EXPECT_TRUE(out.logged("UPLOAD #4 failed: " + too_large));
  ASSERT_EQ(out.of<peer_ev::UploadDone>().size(), 1u);
  f.relay->receive();
  EXPECT_TRUE(f.relay->events.empty());
}

TEST(PeerDriver, ADirectLegTakesTheLargerUploadInPieces) {
  Fixture f({"p1", std::nullopt, true});
  auto host = host_options();
  host.direct = session_proto::DirectInfo{7000, {"127.0.0.1"}, {}};
  f.join_relay(host);
  // The single probe wins, so the driver is on direct before the upload.
  JoinedProbe probe = joined_probe(f.keys, f.d, {7, 2, 1}, "127.0.0.1:7000");
  peer_handle_direct_result(f.d, {7, 2, 1}, {std::move(probe.connected)});
  drain(f.d);
  std::string data(yonder::kRelayUploadLimit + 1, 'u');
  peer_handle_command(f.d, peer_cmd::Upload{5, "f.bin", data}, 0);
  // The logged 10485761 B is kRelayUploadLimit + 1; the direct leg accepts it, and the host
  // receives it whole in one UploadComplete.
  EXPECT_TRUE(drain(f.d).logged("UPLOAD #5 (10485761 B)"));
  probe.host.receive();
  auto done = probe.host.seen<yonder::ev::UploadComplete>();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].data.size(), data.size());
}

TEST(PeerDriver, LeaveSendsByeThenEnds) {
  Fixture f;
  f.join_relay();
  // Leave sends BYE with reason leave and closes the leg; Ended with reason left follows, and
  // Finished is the last action queued.
  peer_handle_command(f.d, peer_cmd::Leave{}, 0);
  f.relay->receive();
  EXPECT_EQ(f.relay->byes(), std::vector<std::string>{"leave"});
  EXPECT_TRUE(f.relay->closed);
  Drained out = drain(f.d);
  auto ended = out.of<peer_ev::Ended>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, "left");
  ASSERT_FALSE(out.actions.empty());
  EXPECT_TRUE(std::holds_alternative<peer_action::Finished>(out.actions.back()));
}

TEST(PeerDriver, OutputAndDetachReachTheRequester) {
  Fixture f;
  f.join_relay();
  peer_handle_command(f.d, peer_cmd::Attach{"s1"}, 0);
  f.relay->receive();
  f.host_attach_ok(*f.relay, "s1");
  // The host sends output and a detach for s1 in one pump; both reach the driver as events, and
  // the detach also drops s1 from approved_panes.
  ASSERT_TRUE(yonder::e2e_send_output(f.relay->session, "s1", "hello").ok());
  ASSERT_TRUE(yonder::e2e_send_detach(f.relay->session, "s1", "gone").ok());
  pump(f.d, *f.relay);
  Drained out = drain(f.d);
  auto output = out.of<peer_ev::Output>();
  ASSERT_EQ(output.size(), 1u);
  EXPECT_EQ(output[0].pane_id, "s1");
  EXPECT_EQ(output[0].bytes, "hello");
  auto detached = out.of<peer_ev::Detached>();
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_EQ(detached[0].reason, "gone");
  EXPECT_FALSE(f.d.approved_panes.contains("s1"));
}

TEST(DirectCandidateList, OrdersDeduplicatesAndKeepsTcp) {
  using session_proto::CandidateKind;
  using session_proto::CandidateProto;
  struct Case {
    std::string name;
    std::optional<session_proto::DirectInfo> direct;
    std::vector<std::string> want;
  };
  // Expected order: the addrs come first, each joined with the port and IPv6 in brackets, then
  // candidates by effective priority, with the reflexive one at priority 50 ahead of mapped and
  // relay; UDP candidates are dropped, and a candidate equal to an addr appears once.
  std::vector<Case> cases = {
      {"none", std::nullopt, {}},
      {"v4 and v6 addrs",
       session_proto::DirectInfo{7000, {"192.168.1.5", "fe80::2"}, {}},
       {"192.168.1.5:7000", "[fe80::2]:7000"}},
      {"by effective priority",
       session_proto::DirectInfo{7000,
                                 {"10.0.0.1"},
                                 {{CandidateKind::Relay, CandidateProto::Tcp, "r:1", {}},
                                  {CandidateKind::Mapped, CandidateProto::Tcp, "m:1", {}},
                                  {CandidateKind::Reflexive, CandidateProto::Tcp, "p50:1", 50u}}},
       {"10.0.0.1:7000", "p50:1", "m:1", "r:1"}},
      {"udp dropped, repeats once",
       session_proto::DirectInfo{7000,
                                 {"10.0.0.1"},
                                 {{CandidateKind::Host, CandidateProto::Udp, "u:1", {}},
                                  {CandidateKind::Mapped, CandidateProto::Tcp, "10.0.0.1:7000", {}}}},
       {"10.0.0.1:7000"}},
  };
  for (const auto& c : cases) EXPECT_EQ(direct_candidate_list(c.direct), c.want) << c.name;
}

}  // namespace
}  // namespace vorn::yonder_runtime
