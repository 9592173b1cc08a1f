// Synchronized updates (mode 2026): holding, release at the end sequence, at
// the size limit and at the deadline, with times passed in (no sleeping).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recorder.hpp"
#include "vorn/quillon/processor.hpp"

namespace vorn::quillon {
namespace {

using test::Recorder;
using Calls = std::vector<std::string>;
using std::chrono::milliseconds;

// Every feed defaults to this instant, so deadlines come out as exact sums such as kT0 + 150 ms,
// and time moves only by the value a test passes in.
const MonotonicTime kT0 = MonotonicTime(std::chrono::seconds(1000));
// The set and reset forms of private mode 2026; the processor dispatches them as ordinary CSI
// calls and also uses them to open and close the held update.
const std::string kBegin = "\x1b[?2026h";
const std::string kEnd = "\x1b[?2026l";

struct Fixture {
  Processor proc;
  Recorder rec;
  // The feed time is chosen by the caller and defaults to kT0, so the deadline logic runs without
  // a real clock.
  void feed(const std::string& s, MonotonicTime now = kT0) { proc.advance(rec, std::string_view(s), now); }
  Calls take() {
    // A moved-from vector is valid but unspecified, so clear() makes sure the next take() returns
    // only calls recorded after this one.
    Calls c = std::move(rec.calls);
    rec.calls.clear();
    return c;
  }
};

// The begin is dispatched at once, but the text after it is held until the end sequence arrives.
TEST(SyncUpdate, TextIsHeldUntilTheEndInTheSameCall) {
  Fixture f;
  f.feed(kBegin + "held");
  EXPECT_EQ(f.take(), (Calls{"csi:?[2026]h"}));
  EXPECT_TRUE(f.proc.sync_open());
  // Opening the update sets the deadline 150 ms after the feed time.
  EXPECT_EQ(f.proc.next_deadline(), kT0 + milliseconds(150));
  f.feed("more" + kEnd + "after");
  // The held "held" and the new "more" reach the recorder together and merge into one print before
  // the end CSI; text after the end prints at once.
  EXPECT_EQ(f.take(), (Calls{"print:heldmore", "csi:?[2026]l", "print:after"}));
  EXPECT_FALSE(f.proc.sync_open());
  EXPECT_EQ(f.proc.next_deadline(), std::nullopt);

  // With the begin and the end in one feed, the begin, the text and the end come out in stream
  // order.
  f.feed(kBegin + "x" + kEnd);
  EXPECT_EQ(f.take(), (Calls{"csi:?[2026]h", "print:x", "csi:?[2026]l"}));
  EXPECT_FALSE(f.proc.sync_open());
}

TEST(SyncUpdate, EndSequenceSplitAcrossChunks) {
  // Every cut of the end sequence, and the begin sequence cut too.
  const std::string whole = kBegin + "abc" + kEnd + "z";
  // Both sequences are eight bytes long, so cut runs from 11, where all of kEnd falls in the
  // second chunk, to 18, where only its last byte does; each partial end must leave the update
  // open.
  for (size_t cut = kBegin.size() + 3; cut < kBegin.size() + 3 + kEnd.size(); ++cut) {
    Fixture f;
    f.feed(whole.substr(0, cut));
    EXPECT_TRUE(f.proc.sync_open()) << cut;
    f.feed(whole.substr(cut));
    EXPECT_FALSE(f.proc.sync_open()) << cut;
    EXPECT_EQ(f.take(), (Calls{"csi:?[2026]h", "print:abc", "csi:?[2026]l", "print:z"})) << cut;
  }
  // Once the split begin completes, "abc" is held, so only the begin CSI is recorded.
  for (size_t cut = 1; cut < kBegin.size(); ++cut) {
    Fixture f;
    f.feed(kBegin.substr(0, cut));
    f.feed(kBegin.substr(cut) + "abc");
    EXPECT_TRUE(f.proc.sync_open()) << cut;
    EXPECT_EQ(f.take(), (Calls{"csi:?[2026]h"})) << cut;
  }
}

TEST(SyncUpdate, BeginThenEndInsideAnOpenUpdateReleasesEverything) {
  Fixture f;
  f.feed(kBegin + "0");
  f.feed("A" + kBegin + "B" + kEnd);
  EXPECT_FALSE(f.proc.sync_open());
  // The inner begin is dispatched in place and does not restart the hold; the end releases
  // everything, leaving no held bytes.
  EXPECT_EQ(f.take(), (Calls{"csi:?[2026]h", "print:0A", "csi:?[2026]h", "print:B", "csi:?[2026]l"}));
  EXPECT_EQ(f.proc.sync_held_bytes(), 0u);
}

TEST(SyncUpdate, EndThenBeginInsideAnOpenUpdate) {
  Fixture f;
  f.feed(kBegin + "0");
  f.feed(kEnd + kBegin + "text");
  // Everything is parsed at once; the inner begin has no lasting effect.
  EXPECT_FALSE(f.proc.sync_open());
  EXPECT_EQ(f.take(), (Calls{"csi:?[2026]h", "print:0", "csi:?[2026]l", "csi:?[2026]h", "print:text"}));
}

TEST(SyncUpdate, OnlyTheExactSequencesCount) {
  Fixture f;
  f.feed(
      "\x1b[?2026;25h"
      "held");
  // A set list that includes 2026 opens the update, and its CSI call still goes out immediately.
  EXPECT_TRUE(f.proc.sync_open());
  EXPECT_EQ(f.take(), (Calls{"csi:?[2026;25]h"}));
  // A mode list does not end the update.
  f.feed(
      "\x1b[?25;2026l"
      "x");
  // The reset list is held like text, so nothing is recorded yet.
  EXPECT_TRUE(f.proc.sync_open());
  EXPECT_EQ(f.take(), Calls{});
  f.feed(kEnd);
  // The release replays the held text and the held reset in their original order, before the
  // closing CSI.
  EXPECT_EQ(f.take(), (Calls{"print:held", "csi:?[25;2026]l", "print:x", "csi:?[2026]l"}));
  // Without the '?' it is an ANSI mode, not an update.
  f.feed(
      "\x1b[2026h"
      "y");
  EXPECT_FALSE(f.proc.sync_open());
  EXPECT_EQ(f.take(), (Calls{"csi:[2026]h", "print:y"}));
}

// The 2'097'000 bytes fed, minus the begin, stay held; 200 more bytes pass the limit, so the held
// and new text come out as a single print and the update closes without an end sequence.
TEST(SyncUpdate, SizeLimitFlushesHeldBytesFirst) {
  Fixture f;
  f.feed(kBegin);
  f.feed(std::string(2'097'000 - kBegin.size(), 'a'));
  EXPECT_TRUE(f.proc.sync_open());
  // Drops the begin CSI so that only the flushed text is checked.
  f.take();
  f.feed(std::string(200, 'b'));
  EXPECT_FALSE(f.proc.sync_open());
  Calls calls = f.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "print:" + std::string(2'097'000 - kBegin.size(), 'a') + std::string(200, 'b'));
  // Exactly at the limit it still holds.
  Fixture g;
  g.feed(kBegin);
  g.feed(std::string(Processor::kSyncLimit, 'a'));
  EXPECT_TRUE(g.proc.sync_open());
  // The count covers only the bytes after the begin, and reaching kSyncLimit exactly does not
  // trigger a release.
  EXPECT_EQ(g.proc.sync_held_bytes(), Processor::kSyncLimit);
}

TEST(SyncUpdate, DeadlineReleasesWithoutFurtherOutput) {
  Fixture f;
  f.feed(kBegin + "held", kT0);
  f.take();
  // One millisecond before the deadline, nothing is released and false is returned.
  EXPECT_FALSE(f.proc.release_if_due(f.rec, kT0 + milliseconds(149)));
  EXPECT_EQ(f.take(), Calls{});
  // The deadline itself counts as due, so the comparison is inclusive.
  EXPECT_TRUE(f.proc.release_if_due(f.rec, kT0 + milliseconds(150)));
  EXPECT_EQ(f.take(), (Calls{"print:held"}));
  EXPECT_FALSE(f.proc.sync_open());
  // Nothing is held any more, so a later call does nothing and returns false.
  EXPECT_FALSE(f.proc.release_if_due(f.rec, kT0 + milliseconds(500)));
}

TEST(SyncUpdate, EveryBeginMovesTheDeadline) {
  Fixture f;
  f.feed(kBegin + "a", kT0);
  f.feed("b" + kBegin + "c", kT0 + milliseconds(100));
  // The second begin at 100 ms resets the deadline to 100 + 150 = 250 ms, so 200 ms, although past
  // the first deadline, releases nothing.
  EXPECT_EQ(f.proc.next_deadline(), kT0 + milliseconds(250));
  EXPECT_FALSE(f.proc.release_if_due(f.rec, kT0 + milliseconds(200)));
  EXPECT_TRUE(f.proc.sync_open());
}

TEST(SyncUpdate, OverdueUpdateIsReleasedBeforeNewBytes) {
  Fixture f;
  f.feed(kBegin + "old", kT0);
  f.take();
  // At 151 ms the overdue update is released before "new" is parsed, so "new" prints unheld and
  // merges with "old" into one entry.
  f.feed("new", kT0 + milliseconds(151));
  EXPECT_FALSE(f.proc.sync_open());
  EXPECT_EQ(f.take(), (Calls{"print:oldnew"}));
}

TEST(SyncUpdate, HeldBytesKeepParserStateAcrossTheUpdate) {
  Fixture f;
  // A CSI cut by the begin's chunk boundary and a UTF-8 character cut inside
  // the held bytes both come out whole.
  f.feed(kBegin + "\x1b[3");
  f.feed("1m\xc3");
  f.feed("\xa9" + kEnd);
  // The CSI started in the first chunk finishes inside the held bytes, and the two-byte UTF-8
  // character split across the last two chunks prints whole.
  EXPECT_EQ(f.take(), (Calls{"csi:?[2026]h", "csi:[31]m", "print:\xc3\xa9", "csi:?[2026]l"}));
}

}  // namespace
}  // namespace vorn::quillon
