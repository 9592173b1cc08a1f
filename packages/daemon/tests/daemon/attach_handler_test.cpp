// A client's pace and when it is brought to the present: driven on one
// thread with made-up times, no daemon.
#include <gtest/gtest.h>

#include "vorn/daemon/daemon/attach_handler.hpp"

namespace vorn::daemon {
namespace {

using std::chrono::milliseconds;

const MonotonicTime t0{};

// ACKs `step` bytes every `every` from offset 0; returns the attachment.
Attachment acking(uint64_t step, milliseconds every, int acks) {
  Attachment a;
  a.sent = step * static_cast<uint64_t>(acks);
  for (int i = 1; i <= acks; ++i) {
    const uint64_t before = a.acknowledged;
    a.acknowledged = step * static_cast<uint64_t>(i);
    attachment_note_ack(a, before, t0 + every * i);
  }
  return a;
}

TEST(AttachmentPace, MeasuredFromAcksNotIdleTime) {
  // 16 KiB every 160 ms: about 100 KB/s.
  Attachment slow = acking(16384, milliseconds(160), 10);
  EXPECT_NEAR(slow.ack_rate, 102400, 1);
  // Two seconds of window at that pace, never below the floor or above 1 MiB.
  EXPECT_EQ(attachment_window(slow), 204800u);
  EXPECT_EQ(attachment_window(acking(1024, milliseconds(100), 5)), attachment_window_floor);
  EXPECT_EQ(attachment_window(acking(1 << 20, milliseconds(100), 5)), attachment_unacked_limit);
  EXPECT_EQ(attachment_window(Attachment{}), attachment_unacked_limit);  // not measured yet
  // A client acking every 256 KiB gets room for two steps however slow it
  // is: a smaller window would hold back the output its next ACK waits for.
  EXPECT_EQ(attachment_window(acking(262144, milliseconds(1900), 4)), 2u * 262144);

  // ACKs faster than a sample spans add up to one sample.
  EXPECT_EQ(acking(1 << 20, milliseconds(10), 5).ack_rate, 0);
  EXPECT_NEAR(acking(10240, milliseconds(10), 11).ack_rate, 1024000, 1);

  // ACKs 3 s apart only restart the clock: no pace, never slow.
  Attachment idle = acking(16384, milliseconds(3000), 4);
  EXPECT_EQ(idle.ack_rate, 0);
  EXPECT_FALSE(attachment_resync_due(idle, idle.sent + (8 << 20), t0 + milliseconds(20000)));
}

TEST(AttachmentPace, ResyncOnlyAfterHalfASecondTooSlowAndPastTheLastResync) {
  Attachment a = acking(16384, milliseconds(160), 10);
  const MonotonicTime now = t0 + milliseconds(1600);
  const uint64_t behind = a.sent + 4 * 102400;  // four seconds of its pace unsent
  EXPECT_FALSE(attachment_resync_due(a, behind, now));
  EXPECT_FALSE(attachment_resync_due(a, behind, now + milliseconds(499)));
  EXPECT_TRUE(attachment_resync_due(a, behind, now + milliseconds(500)));
  // Less than a second of its pace behind clears the clock.
  EXPECT_FALSE(attachment_resync_due(a, a.sent + 50000, now + milliseconds(600)));
  EXPECT_FALSE(attachment_resync_due(a, behind, now + milliseconds(700)));

  // A RESYNC not yet acknowledged past holds the next one back.
  a.resynced_at = a.acknowledged;
  EXPECT_FALSE(attachment_resync_due(a, behind, now + milliseconds(1300)));
  a.acknowledged += 1;
  EXPECT_TRUE(attachment_resync_due(a, behind, now + milliseconds(1300)));
}

TEST(AttachmentPace, AResumedClientReadsTheHistoryItAskedForButNotALaterFlood) {
  Attachment a = acking(16384, milliseconds(160), 10);  // about 100 KB/s
  const MonotonicTime now = t0 + milliseconds(1600);
  // It resumed 4 MiB back: forty seconds of its pace, all owed.
  a.asked_until = a.acknowledged + (4 << 20);
  EXPECT_FALSE(attachment_resync_due(a, a.asked_until, now));
  EXPECT_FALSE(attachment_resync_due(a, a.asked_until, now + milliseconds(30000)));
  // Output after the attach that it cannot keep up with still counts.
  const uint64_t flood = a.asked_until + 4 * 102400;
  EXPECT_FALSE(attachment_resync_due(a, flood, now + milliseconds(30000)));
  EXPECT_TRUE(attachment_resync_due(a, flood, now + milliseconds(30500)));
}

TEST(AttachmentPace, AckBurstsDoNotPassForSpeed) {
  // 16 KiB every 150 ms, each ACK followed 10 us later by another 16 KiB: a
  // terminal that takes 32 KiB in one go now and then, about 218 KB/s.
  Attachment a;
  MonotonicTime t = t0;
  for (int i = 1; i <= 20; ++i) {
    for (auto gap : {std::chrono::microseconds(150000), std::chrono::microseconds(10)}) {
      t += gap;
      const uint64_t before = a.acknowledged;
      a.acknowledged += 16384;
      attachment_note_ack(a, before, t);
    }
  }
  a.sent = a.acknowledged;
  EXPECT_NEAR(std::max(a.ack_rate, a.ack_sample), 218453, 2000);
  EXPECT_NEAR(static_cast<double>(attachment_window(a)), 2 * 218453, 4000);
}

TEST(AttachmentPace, WhatIsOnItsWayCountsAsNotShown) {
  Attachment a = acking(16384, milliseconds(160), 10);  // about 100 KB/s
  const MonotonicTime now = t0 + milliseconds(1600);
  a.sent = a.acknowledged + 150000;  // sent, not shown: 1.5 s of its pace
  EXPECT_FALSE(attachment_resync_due(a, a.sent, now));
  EXPECT_TRUE(attachment_resync_due(a, a.sent, now + milliseconds(500)));
}

TEST(AttachmentPace, AFastClientIsNeverSlowAndNoAckMeansNoJudgement) {
  // 32 KiB per millisecond: a 4 MiB backlog drains in well under a second.
  Attachment fast = acking(32768 * 100, milliseconds(100), 20);
  for (int i = 0; i < 10; ++i)
    EXPECT_FALSE(attachment_resync_due(fast, fast.sent + (4 << 20), t0 + milliseconds(2000 + 100 * i)));
  Attachment silent;
  silent.sent = 1 << 20;
  EXPECT_FALSE(attachment_resync_due(silent, 3 << 20, t0));
  EXPECT_FALSE(attachment_resync_due(silent, 3 << 20, t0 + milliseconds(5000)));
}

}  // namespace
}  // namespace vorn::daemon
