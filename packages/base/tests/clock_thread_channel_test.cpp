// Clock conversions, thread-name truncation and channel closing rules.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "vorn/base/channel.hpp"
#include "vorn/base/clock.hpp"
#include "vorn/base/thread.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

TEST(Clock, UnixConversionsClampBeforeEpoch) {
  ManualClock c;
  // Conversions round down to whole units, and any time before the epoch becomes 0 rather than a
  // negative or wrapped value.
  c.set_wall_unix_secs(1709251199);
  EXPECT_EQ(unix_now_secs(c), 1709251199u);
  EXPECT_EQ(now_unix_ms(c), 1709251199000u);
  // Advancing moves wall time too. 1,999 ms after second ...199 the time is ...200.999, and whole
  // seconds round down to ...200.
  c.advance(1999ms);
  EXPECT_EQ(now_unix_ms(c), 1709251200999u);
  EXPECT_EQ(unix_now_secs(c), 1709251200u);
  c.set_wall(WallTime(-1ns));
  EXPECT_EQ(now_unix_ms(c), 0u);
  EXPECT_EQ(unix_now_secs(c), 0u);
  c.set_wall_unix_secs(-86400);
  EXPECT_EQ(now_unix_ms(c), 0u);
}

TEST(Clock, ManualMonotonicMovesOnlyWhenAdvanced) {
  ManualClock c;
  auto t0 = c.monotonic();
  EXPECT_EQ(c.monotonic(), t0);
  c.advance(30s);
  EXPECT_EQ(c.monotonic() - t0, 30s);
  // Only checks that the real clock's monotonic reading is not negative.
  EXPECT_GE(system_clock().monotonic().time_since_epoch().count(), 0);
}

TEST(Clock, RetryUntilTriesAtOnceThenUntilTheDeadline) {
  using namespace std::chrono_literals;
  struct Case {
    int succeeds_at;  // the try that returns true; 0 for none
    bool ok;
    int tries;
    std::chrono::milliseconds slept;
  };
  // 100 ms at 30 ms a step: tries at 0, 30, 60, 90 and 120 ms.
  const Case cases[] = {{1, true, 1, 0ms}, {3, true, 3, 60ms}, {5, true, 5, 120ms}, {0, false, 5, 120ms}};
  for (const Case& c : cases) {
    ManualClock clock;
    const auto t0 = clock.monotonic();
    int tries = 0;
    // The predicate counts its calls and reports success only on the chosen call.
    bool ok = clock.retry_until(100ms, 30ms, [&] { return ++tries == c.succeeds_at; });
    EXPECT_EQ(ok, c.ok) << c.succeeds_at;
    EXPECT_EQ(tries, c.tries) << c.succeeds_at;
    EXPECT_EQ(clock.monotonic() - t0, c.slept) << c.succeeds_at;
  }
}

// The cases show the 15-byte limit: a cut inside a two- or four-byte character drops the whole
// character, and text after an embedded NUL is dropped.
TEST(ThreadName, TruncatesAtCharacterBoundary) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"exe-probe", "exe-probe"},
      {"yonder-tunnel-read", "yonder-tunnel-r"},
      {"123456789012345", "123456789012345"},
      {"1234567890123456", "123456789012345"},
      // "é" is two bytes at offsets 14-15: both go.
      {"12345678901234\xc3\xa9", "12345678901234"},
      {"1234567890123\xc3\xa9", "1234567890123\xc3\xa9"},
      // A four-byte character straddling byte 15.
      {"123456789012\xf0\x9f\x98\x80", "123456789012"},
      {"vt-\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac",
       "vt-\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"},
      {std::string("ab\0cd", 5), "ab"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(thread_name_truncate(c.in), c.out) << c.in;
}

TEST(ThreadName, SpawnedThreadCarriesItsName) {
  std::string seen;
  // The thread reads its own name, which was cut to 15 bytes when it was spawned.
  auto t = spawn_named_thread("vt-a-rather-long-session", [&] { seen = current_thread_name(); });
  ASSERT_TRUE(t.ok()) << t.error_text();
  // Joining before the check makes the thread's write to seen visible here.
  t->join();
  EXPECT_EQ(seen, "vt-a-rather-lon");
}

TEST(Channel, DeliversInOrderThenClosesWhenSendersGo) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  {
    // A copy of the sender feeds the same queue. Dropping the copy at the end of the scope leaves
    // tx, so the channel stays open.
    Sender<int> tx2 = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx2.send(2));
  }
  EXPECT_TRUE(tx.send(3));
  // Dropping the last sender closes the channel, but the three queued values are still delivered,
  // in order, before closed is reported.
  tx = Sender<int>();  // last sender gone
  EXPECT_EQ(*rx.try_recv().value, 1);
  EXPECT_EQ(*rx.recv_timeout(1s).value, 2);
  EXPECT_EQ(*rx.recv().value, 3);
  EXPECT_TRUE(rx.try_recv().closed());
  EXPECT_TRUE(rx.recv_timeout(10s).closed());  // returns at once
}

TEST(Channel, TimeoutWhenOpenAndEmpty) {
  auto [tx, rx] = make_channel<int>();
  auto r = rx.recv_timeout(5ms);
  EXPECT_EQ(r.status, RecvStatus::Timeout);
  EXPECT_FALSE(r.value.has_value());
}

TEST(Channel, SendFailsOnceReceiverGoneOrClosed) {
  auto [tx, rx] = make_channel<std::string>();
  // There are three ways to stop sends: the receiver closes, the receiver is dropped, or the
  // sender closes. A value sent before close is still received.
  rx.close();
  EXPECT_FALSE(tx.send("x"));
  auto [tx2, rx2] = make_channel<std::string>();
  { auto drop = std::move(rx2); }
  EXPECT_FALSE(tx2.send("y"));
  auto [tx3, rx3] = make_channel<std::string>();
  tx3.send("kept");
  tx3.close();
  EXPECT_FALSE(tx3.send("late"));
  EXPECT_EQ(*rx3.try_recv().value, "kept");
  EXPECT_TRUE(rx3.try_recv().closed());
}

TEST(Channel, ManyProducersWakeABlockedReceiver) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([t = tx, p]() mutable {
      for (int i = 0; i < 100; ++i) t.send(p * 1000 + i);
    });
  // Once the main sender is dropped, recv reports closed only after every producer's copy is gone.
  tx = Sender<int>();
  int count = 0;
  int last[4] = {-1, -1, -1, -1};
  for (;;) {
    auto r = rx.recv();
    if (r.closed()) break;
    // Values encode producer p and index i as p*1000+i.
    int p = *r.value / 1000;
    EXPECT_GT(*r.value % 1000, last[p]);  // per-producer order is kept
    last[p] = *r.value % 1000;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 400);
}

}  // namespace
}  // namespace vorn
