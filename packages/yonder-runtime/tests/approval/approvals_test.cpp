/*
 * Tests for the approval book, driven through FakeHost, which records each attach, detach and
 * outcome as a string in calls. Tests open connections for a device, ask for panes at t0, then
 * decide, resolve, cancel or tick and compare calls in order. They pin the rules: one approval per
 * device and pane, every waiting connection attached in order, detaches only for connections still
 * in the table, and cancellation only once none of the device's connections remain. They also
 * cover the 60 s timeout, grace periods and takeover changes.
 */
#include "vorn/yonder_runtime/approval/approvals.hpp"

#include <gtest/gtest.h>

namespace vorn::yonder_runtime {
namespace {

using namespace std::chrono_literals;

struct FakeHost : ApprovalHost<int> {
  std::set<int> table;                       // open connections
  // Maps connections to devices; device_has_open_conn looks up each connection in the table
  // through this map.
  std::map<int, std::string> device_of;      // connection -> device
  std::vector<std::string> calls;
  std::vector<std::string> logs;

  std::string conn_text(const int& c) override { return "relay/" + std::to_string(c); }
  bool conn_exists(const int& c) override { return table.contains(c); }
  bool device_has_open_conn(std::string_view d) override {
    for (int c : table)
      if (device_of[c] == d) return true;
    return false;
  }
  void attach_pane(const int& c, std::string_view p) override { calls.push_back(format("attach {} {}", c, p)); }
  void send_detach(const int& c, std::string_view p, std::string_view r) override {
    calls.push_back(format("detach {} {} {}", c, p, r));
  }
  void log(LogLevel, std::string text) override { logs.push_back(std::move(text)); }
  void approval_outcome(std::uint64_t id, std::string_view o) override {
    calls.push_back(format("outcome {} {}", id, o));
  }
  void open(int c, std::string d) {
    table.insert(c);
    device_of[c] = std::move(d);
  }
};

struct ApprovalsTest : ::testing::Test {
  ApprovalBook<int> book;
  FakeHost host;
  // t0 is 1000 s after the zero time point; every test measures its times from it.
  MonotonicTime t0 = MonotonicTime{} + 1000s;
  // A long id shows the log shortening it to its first eight characters with an ellipsis.
  const std::string dev = "device-aaaaaaaaaaaa";
};

TEST_F(ApprovalsTest, AllowedAttachesEveryWaitingConnectionInOrder) {
  host.open(1, dev);
  host.open(2, dev);
  auto a = approval_ask(book, host, 1, dev, "phone", "p", t0);
  EXPECT_TRUE(a.created);
  EXPECT_EQ(host.logs.back(), "relay/1: phone wants pane p — asking (approval 1)");
  // A second connection joins approval 1 instead of creating one, and asking again does not add it
  // twice to waiting.
  auto b = approval_ask(book, host, 2, dev, "phone", "p", t0);
  approval_ask(book, host, 2, dev, "phone", "p", t0);
  EXPECT_FALSE(b.created);
  EXPECT_EQ(b.id, a.id);
  EXPECT_EQ(host.logs.back(), "relay/2: ATTACH p waits on open approval 1");
  EXPECT_EQ(book.pending.at(1).waiting, (std::vector<int>{1, 2}));

  EXPECT_TRUE(approval_decide(book, host, 1, true));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"attach 1 p", "attach 2 p", "outcome 1 allowed"}));
  EXPECT_EQ(host.logs.back(), "approval 1 for device-a… pane p allowed");
  EXPECT_TRUE(approval_is_granted(book, dev, "p"));
  // Once resolved, the id is gone, so a second decide returns false.
  EXPECT_FALSE(approval_decide(book, host, 1, true));  // resolved once only
}

TEST_F(ApprovalsTest, OnlyTheExactWordGrants) {
  host.open(1, dev);
  // Each round asks anew, because the previous resolve closed the approval. Any word but exactly
  // "allowed" produces only the outcome call, with no attach and no grant.
  for (const char* word : {"Allowed", "allowed ", "ALLOWED", ""}) {
    host.calls.clear();
    auto a = approval_ask(book, host, 1, dev, "phone", "p", t0);
    EXPECT_TRUE(approval_resolve(book, host, a.id, word, std::nullopt));
    EXPECT_EQ(host.calls.size(), 1u) << word;  // the outcome only
    EXPECT_FALSE(approval_is_granted(book, dev, "p"));
  }
}

TEST_F(ApprovalsTest, DenialDetachesTheConnectionsStillThere) {
  host.open(1, dev);
  approval_ask(book, host, 1, dev, "phone", "p", t0);
  // Connection 2 waits but is not in the table, so only connection 1 gets the denial detach.
  approval_ask(book, host, 2, dev, "phone", "p", t0);  // not in the table
  approval_decide(book, host, 1, false);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"detach 1 p denied", "outcome 1 denied"}));
}

TEST_F(ApprovalsTest, ClosingConnectionsCancelsOnlyWhenNoOneIsLeft) {
  host.open(1, dev);
  host.open(2, dev);
  approval_ask(book, host, 1, dev, "phone", "p", t0);
  approval_ask(book, host, 2, dev, "phone", "p", t0);
  host.table.erase(1);
  approval_cancel_conn(book, host, 1, std::nullopt, false);
  EXPECT_EQ(book.pending.size(), 1u);
  host.table.erase(2);
  // Connection 3 keeps the device present, so cancelling connection 2 leaves the approval open
  // even though 3 never waited on it.
  host.open(3, dev);  // the device still has another connection
  approval_cancel_conn(book, host, 2, std::nullopt, false);
  EXPECT_EQ(book.pending.size(), 1u);
  host.table.erase(3);
  approval_cancel_conn(book, host, 3, std::nullopt, false);
  EXPECT_TRUE(book.pending.empty());
  EXPECT_EQ(host.calls.back(), "outcome 1 cancelled");
}

TEST_F(ApprovalsTest, DetachOfOnePaneCancelsWhatThatConnectionAloneWaitedOn) {
  host.open(1, dev);
  host.open(2, dev);
  approval_ask(book, host, 1, dev, "phone", "p", t0);
  approval_ask(book, host, 1, dev, "phone", "q", t0);
  // Cancelling with pane "p" drops only approval "p", which connection 1 alone waited on; "q"
  // stays open.
  approval_cancel_conn(book, host, 1, std::string_view("p"), true);
  EXPECT_EQ(book.pending.size(), 1u);
  EXPECT_EQ(book.pending.begin()->second.pane_id, "q");
}

TEST_F(ApprovalsTest, TimeoutAtTheFirstTickAtOrAfterSixtySeconds) {
  host.open(1, dev);
  approval_ask(book, host, 1, dev, "phone", "p", t0);
  // At 59 s the approval stays. At 60 s it ends with a "timeout" detach and outcome.
  approval_tick(book, host, t0 + 59s);
  EXPECT_EQ(book.pending.size(), 1u);
  approval_tick(book, host, t0 + 60s);
  EXPECT_TRUE(book.pending.empty());
  EXPECT_EQ(host.calls, (std::vector<std::string>{"detach 1 p timeout", "outcome 1 timeout"}));
}

TEST_F(ApprovalsTest, GraceKeepsApprovedPanesForAShortAbsence) {
  approval_grant_pane(book, dev, "p");
  approval_device_gone(book, dev, t0);
  approval_tick(book, host, t0 + 30s);
  // The device returns 30 s into its absence, so its grant survives the later tick at 120 s.
  approval_device_back(book, dev);
  approval_tick(book, host, t0 + 120s);
  EXPECT_TRUE(approval_is_granted(book, dev, "p"));

  approval_device_gone(book, dev, t0 + 200s);
  // This time there is no return, and after 60 s away the grant and the grace entry are both gone.
  approval_tick(book, host, t0 + 260s);
  EXPECT_FALSE(approval_is_granted(book, dev, "p"));
  EXPECT_TRUE(book.grace.empty());
}

TEST_F(ApprovalsTest, TakeoverChangesResolveInMapOrder) {
  host.open(1, dev);
  host.open(2, "other");
  approval_ask(book, host, 1, dev, "phone", "p", t0);
  approval_ask(book, host, 2, "other", "tab", "q", t0);
  // Switching to Ask leaves pending approvals open. Off then cancels each in id order with a
  // "disabled" detach.
  approval_apply_takeover(book, host, Takeover::Ask);
  EXPECT_EQ(book.pending.size(), 2u);
  approval_apply_takeover(book, host, Takeover::Off);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"detach 1 p disabled", "outcome 1 cancelled", "detach 2 q disabled",
                                                  "outcome 2 cancelled"}));
  host.calls.clear();
  approval_ask(book, host, 1, dev, "phone", "p", t0);
  // Ids keep counting, so the new approval is 3. Always allows it by attaching the waiting
  // connection.
  approval_apply_takeover(book, host, Takeover::Always);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"attach 1 p", "outcome 3 allowed"}));
}

TEST_F(ApprovalsTest, ForgettingAPaneDropsEmptiedDevices) {
  approval_grant_pane(book, dev, "p");
  approval_grant_pane(book, "other", "p");
  approval_grant_pane(book, "other", "q");
  // The first device had only "p", so its whole entry is removed; the other device keeps "q".
  approval_forget_pane(book, "p");
  EXPECT_FALSE(book.approved.contains(dev));
  EXPECT_TRUE(approval_is_granted(book, "other", "q"));
}

TEST_F(ApprovalsTest, VanishedPaneCancelsWithGone) {
  host.open(1, dev);
  approval_ask(book, host, 1, dev, "phone", "p", t0);
  // A vanished pane detaches with reason "gone" and reports "cancelled".
  approval_cancel_pane(book, host, "p");
  EXPECT_EQ(host.calls, (std::vector<std::string>{"detach 1 p gone", "outcome 1 cancelled"}));
}

}  // namespace
}  // namespace vorn::yonder_runtime
