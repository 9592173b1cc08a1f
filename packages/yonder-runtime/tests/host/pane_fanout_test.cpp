// The pane list reaching devices, vanished panes, watched panes with their
// keep period, and the viewer lists reported to the daemon.
#include "vorn/yonder_runtime/host/pane_fanout.hpp"

#include "pane_fixture.hpp"
#include "vorn/yonder_runtime/host/watched_panes.hpp"

namespace vorn::yonder_runtime {
namespace {

namespace yev = yonder::ev;
using pane_testing::Device;
using pane_testing::pane_info;

// The fixture's SetUp publishes p1 on tab 0 and p2 on tab 1 before every test, so each test starts
// with those two panes listed.
struct PaneFanoutTest : pane_testing::PaneFixture {};

TEST_F(PaneFanoutTest, OnlyFieldsDevicesSeeSendAPaneList) {
  // Any PaneList left over from joining is discarded next, so the counts below only see lists
  // caused by these publishes.
  Device d = connect("phone");
  (void)device_events<yev::PaneList>(d);
  auto p1 = pane_info("p1");
  auto p2 = pane_info("p2", 1);
  // Only tab_title changes, and the input order is reversed. After sorting, the list is p1, p2 as
  // before, and tab_title is not part of the signature, so nothing is sent.
  p1.tab_title = "renamed";
  publish({p2, p1});
  to_device(d);
  EXPECT_TRUE(device_events<yev::PaneList>(d).empty());
  // cols is covered by the signature, so this publish reaches the device as exactly one list, with
  // p1 first after sorting.
  p1.cols = 100;
  publish({p1, p2});
  to_device(d);
  auto lists = device_events<yev::PaneList>(d);
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].panes.size(), 2u);
  EXPECT_EQ(lists[0].panes[0].cols, 100);
  // The connection keeps what it was sent as its offer.
  ASSERT_EQ(host_connection(*state, d.conn)->session.options.panes.size(), 2u);
  EXPECT_EQ(host_connection(*state, d.conn)->session.options.panes[0].cols, 100);

  // Takeover off: an empty list, attachments untouched.
  attach(d, "p1");
  state->options.takeover = Takeover::Off;
  // No new daemon list arrives here, so the sync is run by hand to push the takeover change out to
  // the device.
  runtime_sync_panes(*state, true);
  to_device(d);
  lists = device_events<yev::PaneList>(d);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_TRUE(lists[0].panes.empty());
  EXPECT_TRUE(host_connection(*state, d.conn)->session.options.panes.empty());
  EXPECT_TRUE(host_connection(*state, d.conn)->has_attached("p1"));
}

TEST_F(PaneFanoutTest, PanesAreSortedByTabThenId) {
  // c is on tab 2, and a and b share tab 1. Tab order puts c last, and the id breaks the tie
  // between a and b, giving a, b, c.
  publish({pane_info("c", 2), pane_info("b", 1), pane_info("a", 1)});
  ASSERT_EQ(state->published_panes.size(), 3u);
  EXPECT_EQ(state->published_panes[0].pane_id, "a");
  EXPECT_EQ(state->published_panes[1].pane_id, "b");
  EXPECT_EQ(state->published_panes[2].pane_id, "c");
}

TEST_F(PaneFanoutTest, AVanishedPaneIsDetachedAndItsPeekAnsweredGone) {
  Device a = connect("a");
  Device b = connect("b");
  attach(a, "p1");
  attach(b, "p1");
  // b's peek for p1 is still unanswered when p1 disappears, so the host must answer it with an
  // error instead of leaving it waiting.
  ASSERT_TRUE(yonder::e2e_send_message(*b.session, session_proto::PanePeek{4, "p1", 24, 80}).ok());
  to_host(b);
  // A list without p1 makes p1 vanish: each device attached to it gets one Detach with reason
  // "closed" and loses the attachment.
  publish({pane_info("p2", 1)});
  for (Device* d : {&a, &b}) {
    to_device(*d);
    auto detach = device_events<yev::Detach>(*d);
    ASSERT_EQ(detach.size(), 1u);
    EXPECT_EQ(detach[0].reason, "closed");
    EXPECT_FALSE(host_connection(*state, d->conn)->has_attached("p1"));
  }
  auto peeked = device_events<yev::PanePeeked>(b);
  ASSERT_EQ(peeked.size(), 1u);
  EXPECT_EQ(peeked[0].error, "gone");
  // Nobody uses it and it is not listed: no keep period.
  EXPECT_FALSE(state->host_panes.watched.contains("p1"));
  EXPECT_FALSE(state->host_panes.logs.contains("p1"));
}

TEST_F(PaneFanoutTest, AListedPaneStaysWatchedForTheKeepPeriod) {
  Device d = connect("phone");
  attach(d, "p1");
  // Effects are cleared so that the single PaneWatch counted at the end is the one turning
  // watching off, not the one from attaching.
  state->effects.clear();
  // Detaching leaves p1 watched because it is still listed, and its keep period starts here.
  ASSERT_TRUE(yonder::e2e_send_message(*d.session, session_proto::Detach{"p1", std::nullopt}).ok());
  to_host(d);
  EXPECT_TRUE(state->host_panes.watched.contains("p1"));
  // At 599 s the pane is still watched; one more second drops it. The keep period therefore ends
  // once 600 s have passed, not before.
  advance(std::chrono::seconds(599));
  // Each advance is followed by a tick so the deadline is checked against the new time.
  host_tick_keep_deadlines(*state);
  EXPECT_TRUE(state->host_panes.watched.contains("p1"));
  advance(std::chrono::seconds(1));
  host_tick_keep_deadlines(*state);
  EXPECT_FALSE(state->host_panes.watched.contains("p1"));
  auto watch = daemon_events<ev::PaneWatch>();
  ASSERT_EQ(watch.size(), 1u);
  EXPECT_FALSE(watch[0].on);
}

TEST_F(PaneFanoutTest, WatchingTwiceKeepsTheLogAndTellsTheDaemonOnce) {
  runtime_set_pane_watched(*state, "p1", true);
  state->host_panes.logs.at("p1").append("abc");
  // Watching p1 a second time must not reset its log: the 3 appended bytes survive, and the daemon
  // hears "on" once.
  runtime_set_pane_watched(*state, "p1", true);
  EXPECT_EQ(state->host_panes.logs.at("p1").size(), 3u);
  EXPECT_EQ(daemon_events<ev::PaneWatch>().size(), 1u);
  // Unwatching a pane that was never watched emits no PaneWatch.
  runtime_set_pane_watched(*state, "p2", false);
  EXPECT_TRUE(daemon_events<ev::PaneWatch>().empty());
}

TEST_F(PaneFanoutTest, ViewerListsAreSortedAndReportedOnChangeOnly) {
  // b connects and attaches before a, yet the report lists a then b, so names are sorted rather
  // than kept in connection order.
  Device b = connect("b");
  Device a = connect("a");
  attach(b, "p1");
  attach(a, "p1");
  auto reports = daemon_events<ev::PaneViewers>();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().names, (std::vector<std::string>{"a", "b"}));
  // Publishing again with no change in viewers reports nothing.
  runtime_publish_pane_viewers(*state);
  EXPECT_TRUE(daemon_events<ev::PaneViewers>().empty());
  // Each close changes p1's viewers, so two reports follow. The last one, with both devices gone,
  // has no names and a count of 0.
  runtime_close_connection(*state, a.conn, "gone", false);
  runtime_close_connection(*state, b.conn, "gone", false);
  reports = daemon_events<ev::PaneViewers>();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports.back().names.empty());
  EXPECT_EQ(reports.back().count, 0u);
}

TEST_F(PaneFanoutTest, DroppingOutputWithoutAStreamDoesNothing) {
  Device d = connect("phone");
  state->effects.clear();
  // The device never attached p1, so there is no stream to drop or resync: no effects and no
  // snapshot waiter.
  host_drop_output_and_resync(*state, d.conn, "p1", "test", now());
  EXPECT_TRUE(state->effects.empty());
  EXPECT_TRUE(state->host_panes.snapshot_waiters.empty());
}

}  // namespace
}  // namespace vorn::yonder_runtime
