// The protocol side of raw attach: what is written to the terminal, when the
// attachment ends, and when output is acknowledged.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "vorn/base/base64.hpp"
#include "vorn/daemon/cli/raw_attach.hpp"
#include "vorn/session_proto/codec.hpp"

namespace vorn::daemon {
namespace {

std::string frame(const session_proto::Message& m) { return session_proto::proto_encode_frame(m).value(); }

// A terminal that takes everything at once, unless it is stalled.
struct Pump {
  std::string screen;
  bool stalled = false;
  AttachPump pump{"s1"};
  std::optional<session_proto::Ack> ack;
  std::optional<AttachOutcome> feed(const std::string& bytes) {
    auto end = pump.on_socket_bytes(bytes);
    if (!stalled) drain();
    ack = pump.take_ack();
    return end;
  }
  void drain(size_t max = SIZE_MAX) {
    std::string_view tail = pump.terminal_tail().substr(0, max);
    screen.append(tail);
    pump.terminal_took(tail.size());
  }
};

session_proto::AttachOk attach_ok(bool reset, std::string snapshot, std::optional<uint64_t> offset = std::nullopt) {
  session_proto::AttachOk ok;
  ok.pane_id = "s1";
  ok.reset = reset;
  ok.snapshot = std::move(snapshot);
  ok.offset = offset;
  return ok;
}

TEST(AttachPump, OutputOnlyAfterAttachOkAndOnlyForPaneZero) {
  Pump p;
  EXPECT_FALSE(p.feed(frame(session_proto::Output{0, "early"})));
  EXPECT_EQ(p.screen, "");
  EXPECT_FALSE(p.ack);
  EXPECT_FALSE(p.feed(frame(attach_ok(true, base64_encode("SCREEN"), 100))));
  EXPECT_EQ(p.screen,
            "\x1b"
            "cSCREEN");
  EXPECT_TRUE(p.pump.attached());
  EXPECT_FALSE(p.ack);  // nothing new since the offset
  EXPECT_FALSE(p.feed(frame(session_proto::Output{1, "other"}) + frame(session_proto::Output{0, "a\x1b[cb"}) +
                      frame(session_proto::Output{0, "cd"})));
  // The device-attributes query is not shown; the offset counts it.
  EXPECT_EQ(p.screen,
            "\x1b"
            "cSCREENabcd");
  ASSERT_TRUE(p.ack);  // one ACK for the whole read
  EXPECT_EQ(p.ack->received, 100u + 5 + 2);
  EXPECT_EQ(p.ack->pane_id, "s1");
}

TEST(AttachPump, SnapshotsAndOtherPanes) {
  Pump p;
  EXPECT_FALSE(p.feed(frame(attach_ok(false, base64_encode("x")))));
  EXPECT_EQ(p.screen, "");  // no reset: nothing drawn
  session_proto::Resync resync;
  resync.pane_id = "s1";
  resync.snapshot = "not base64!";
  resync.offset = 9;
  EXPECT_FALSE(p.feed(frame(resync)));
  EXPECT_EQ(p.screen,
            "\x1b"
            "c");  // an unreadable snapshot only clears
  EXPECT_EQ(p.pump.received(), 9u);
  EXPECT_FALSE(p.ack);
  session_proto::SessionExit other{"s2", 3};
  EXPECT_FALSE(p.feed(frame(other)));
  EXPECT_FALSE(p.feed(frame(session_proto::Detach{"s2", std::nullopt})));
}

TEST(AttachPump, EndsOnExitAndDetach) {
  struct Case {
    std::optional<int32_t> code;
    int status;
  } codes[] = {{300, 255}, {-5, 0}, {std::nullopt, 0}, {7, 7}};
  for (const auto& c : codes) {
    Pump p;
    auto end = p.feed(frame(session_proto::SessionExit{"s1", c.code}));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, AttachOutcome::Kind::SessionExited);
    EXPECT_EQ(end->status, c.status);
  }
  Pump d;
  auto end = d.feed(frame(session_proto::Detach{"s1", std::nullopt}));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, AttachOutcome::Kind::ConnectionLost);
  EXPECT_EQ(d.screen, "");  // the reset is written once, by every ending alike
}

// What the terminal took decides how the reset leaves the alternate screen:
// 1049l only where 1049 saved the main screen's cursor, since on the main
// screen it would restore an earlier program's save.
TEST(ScreenTracker, FollowsTheAlternateScreenAcrossWrites) {
  struct Case {
    const char* name;
    std::string bytes;
    ScreenBuffer want;
  } cases[] = {
      {"plain output", "$ ls\r\nfile\r\n", ScreenBuffer::Main},
      {"a program came and went", "\x1b[?1049h\x1b[H~\r\n\x1b[?1049lone\r\n", ScreenBuffer::Main},
      {"on the screen 1049 entered", "prompt\x1b[?1049h\x1b[?1h\x1b=~", ScreenBuffer::Alternate1049},
      {"1049 among other modes", "\x1b[?1;1049;25h", ScreenBuffer::Alternate1049},
      {"47 saves no cursor", "\x1b[?47h", ScreenBuffer::Alternate},
      {"1047 saves no cursor", "\x1b[?1047h", ScreenBuffer::Alternate},
      {"entered with 47, 1049 on top", "\x1b[?47h\x1b[?1049h", ScreenBuffer::Alternate},
      {"left with 1047", "\x1b[?1049h\x1b[?1047l", ScreenBuffer::Main},
      {"RIS",
       "\x1b[?1049h\x1b"
       "c",
       ScreenBuffer::Main},
      {"not private", "\x1b[1049h", ScreenBuffer::Main},
      {"another mode ending in 49", "\x1b[?10049h\x1b[?149h", ScreenBuffer::Main},
      {"inside an OSC title", "\x1b]0;[?1049h\x07", ScreenBuffer::Main},
      {"cancelled",
       "\x1b[?104\x18"
       "9h",
       ScreenBuffer::Main},
      {"interrupted by another escape", "\x1b[?10\x1b[?1049h", ScreenBuffer::Alternate1049},
      {"leading zeros, as a terminal reads them", "\x1b[?" + std::string(40, '0') + "1049h",
       ScreenBuffer::Alternate1049},
  };
  for (const auto& c : cases) {
    for (size_t split = 0; split <= c.bytes.size(); ++split) {
      ScreenTracker t;
      t.feed(std::string_view(c.bytes).substr(0, split));
      t.feed(std::string_view(c.bytes).substr(split));
      EXPECT_EQ(t.buffer, c.want) << c.name << " split at " << split;
    }
  }
  EXPECT_EQ(terminal_reset_sequence(ScreenBuffer::Alternate1049).substr(0, 8), "\x1b[?1049l");
  for (ScreenBuffer b : {ScreenBuffer::Main, ScreenBuffer::Alternate})
    EXPECT_EQ(terminal_reset_sequence(b).substr(0, 8), "\x1b[?1047l");
  for (ScreenBuffer b : {ScreenBuffer::Main, ScreenBuffer::Alternate1049, ScreenBuffer::Alternate}) {
    EXPECT_EQ(terminal_reset_sequence(b).size(), 77u);
    EXPECT_EQ(terminal_reset_sequence(b).substr(8), terminal_modes_reset);
  }
}

// Where a drop may cut: how much of what waits ends the sequence the
// terminal was left inside. Looking ahead changes nothing the tracker holds.
TEST(ScreenTracker, RestOfTheSequenceTheTerminalIsInside) {
  struct Case {
    const char* name;
    std::string taken, next;
    std::optional<size_t> want;
  } cases[] = {
      {"between characters", "ab", "\x1b[31m", 0},
      {"inside a CSI", "ab\x1b[3", "1mxyz", 2},
      {"inside a character", "\xf0\x9f", "\x98\x80z", 2},
      {"a mode switch not ended yet", "\x1b[?104", "9hz", 2},
      {"a string that does not end in what waits", "\x1b]2;ti", "tle", std::nullopt},
      {"nothing waits", "\x1b[", "", std::nullopt},
  };
  for (const auto& c : cases) {
    ScreenTracker t;
    t.feed(c.taken);
    EXPECT_EQ(t.between_characters(), c.want == 0u) << c.name;
    EXPECT_EQ(t.rest_of_sequence(c.next), c.want) << c.name;
    EXPECT_EQ(t.buffer, ScreenBuffer::Main) << c.name;
    EXPECT_EQ(t.between_characters(), c.want == 0u) << c.name << ": the look ahead moved the parser";
  }
}

// Only what the terminal took counts: output still waiting when the
// attachment ends never reaches it.
TEST(AttachPump, TheScreenIsWhatTheTerminalTook) {
  Pump p;
  EXPECT_FALSE(p.feed(frame(attach_ok(true, base64_encode("\x1b[?1049h")))));
  EXPECT_EQ(p.pump.screen_buffer(), ScreenBuffer::Alternate1049);
  p.stalled = true;
  EXPECT_FALSE(p.feed(frame(session_proto::Output{0, "\x1b[?1049lback"})));
  EXPECT_EQ(p.pump.screen_buffer(), ScreenBuffer::Alternate1049);
  p.drain(5);
  EXPECT_EQ(p.pump.screen_buffer(), ScreenBuffer::Alternate1049);
  p.drain();
  EXPECT_EQ(p.pump.screen_buffer(), ScreenBuffer::Main);
}

session_proto::AttachOk sized_attach_ok(uint16_t cols, uint16_t rows, std::string snapshot, uint64_t offset) {
  session_proto::AttachOk ok = attach_ok(true, base64_encode(snapshot), offset);
  ok.cols = cols;
  ok.rows = rows;
  return ok;
}

session_proto::Resize host_resize(std::string pane_id, uint16_t cols, uint16_t rows) {
  session_proto::Resize r;
  r.pane_id = std::move(pane_id);
  r.cols = cols;
  r.rows = rows;
  return r;
}

session_proto::Resync resync_at(std::string snapshot, uint64_t offset) {
  session_proto::Resync r;
  r.pane_id = "s1";
  r.snapshot = base64_encode(snapshot);
  r.offset = offset;
  return r;
}

TEST(AttachPump, FirstScreenOfAnotherSizeIsFetchedAgain) {
  Pump p;
  p.pump.set_terminal_size(120, 40);
  // Laid out at 80 columns: not shown, and neither is output until the redraw.
  EXPECT_FALSE(p.feed(frame(sized_attach_ok(80, 24, "OLD", 500)) + frame(session_proto::Output{0, "early"})));
  EXPECT_TRUE(p.pump.take_resync_request());
  EXPECT_FALSE(p.pump.take_resync_request());  // asked once
  EXPECT_EQ(p.screen, "");
  EXPECT_TRUE(p.pump.attached());  // keys flow meanwhile
  ASSERT_TRUE(p.ack);
  EXPECT_EQ(p.ack->received, 505u);  // held-back output still counts

  EXPECT_FALSE(p.feed(frame(host_resize("s1", 120, 40)) + frame(session_proto::Output{0, "wide"})));
  EXPECT_EQ(p.screen, "");
  EXPECT_FALSE(p.feed(frame(resync_at("NEW", 900)) + frame(session_proto::Output{0, "after"})));
  EXPECT_EQ(p.screen,
            "\x1b"
            "cNEWafter");
  EXPECT_EQ(p.pump.received(), 905u);
  EXPECT_FALSE(p.pump.take_resync_request());
}

TEST(AttachPump, FirstScreenAtTheRightSizeIsDrawnAtOnce) {
  struct Case {
    uint16_t term_cols, term_rows, snap_cols, snap_rows;
  } cases[] = {{120, 40, 120, 40}, {0, 0, 80, 24}, {120, 0, 80, 24}};
  for (const auto& c : cases) {
    Pump p;
    p.pump.set_terminal_size(c.term_cols, c.term_rows);
    EXPECT_FALSE(p.feed(frame(sized_attach_ok(c.snap_cols, c.snap_rows, "SCREEN", 0))));
    EXPECT_EQ(p.screen,
              "\x1b"
              "cSCREEN");
    EXPECT_FALSE(p.pump.take_resync_request());
  }
  // Resuming draws nothing and waits for nothing, whatever the size.
  Pump r;
  r.pump.set_terminal_size(120, 40);
  session_proto::AttachOk resume = sized_attach_ok(80, 24, "", 7);
  resume.reset = false;
  EXPECT_FALSE(r.feed(frame(resume) + frame(session_proto::Output{0, "x"})));
  EXPECT_EQ(r.screen, "x");
  EXPECT_FALSE(r.pump.take_resync_request());
}

TEST(AttachPump, AckWaitsForAFrameBoundary) {
  Pump p;
  EXPECT_FALSE(p.feed(frame(attach_ok(false, ""))));
  std::string small = frame(session_proto::Output{0, "hello"});
  std::string next = frame(session_proto::Output{0, "world"});
  EXPECT_FALSE(p.feed(small + next.substr(0, 3)));
  EXPECT_FALSE(p.ack);  // the read ended inside a frame
  EXPECT_FALSE(p.feed(next.substr(3)));
  ASSERT_TRUE(p.ack);
  EXPECT_EQ(p.ack->received, 10u);
}

TEST(AttachPump, AckCountsWhatTheTerminalTook) {
  Pump p;
  p.stalled = true;
  EXPECT_FALSE(p.feed(frame(attach_ok(false, "", 1000))));
  // The query is not shown; the bytes around it are counted as they are taken.
  EXPECT_FALSE(p.feed(frame(session_proto::Output{0, std::string(20000, 'a') + "\x1b[c" + std::string(20000, 'b')})));
  EXPECT_EQ(p.pump.terminal_tail().size(), 40000u);
  EXPECT_EQ(p.pump.received(), 41003u);
  EXPECT_FALSE(p.ack);
  p.drain(10000);
  EXPECT_EQ(p.pump.shown(), 11000u);
  EXPECT_FALSE(p.pump.take_ack());  // less than a batch
  p.drain(10000);
  auto ack = p.pump.take_ack();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->received, 21000u);
  p.drain();
  ack = p.pump.take_ack();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->received, 41003u);  // the whole frame once it is all taken
  EXPECT_FALSE(p.pump.take_ack());
}

TEST(AttachPump, ResyncDropsWhatTheTerminalHasNotTaken) {
  Pump p;
  p.stalled = true;
  EXPECT_FALSE(p.feed(frame(attach_ok(false, "", 0))));
  EXPECT_FALSE(p.feed(frame(session_proto::Output{0, std::string(30000, 'o')})));
  p.drain(100);
  EXPECT_FALSE(p.feed(frame(resync_at("NOW", 90000)) + frame(session_proto::Output{0, "new"})));
  EXPECT_EQ(p.pump.terminal_tail(),
            "\x1b"
            "cNOWnew");
  EXPECT_EQ(p.pump.shown(), 90000u);
  p.drain();
  EXPECT_EQ(p.screen, std::string(100, 'o') +
                          "\x1b"
                          "cNOWnew");
  auto ack = p.pump.take_ack();
  ASSERT_TRUE(ack);  // caught up
  EXPECT_EQ(ack->received, 90003u);
}

// A terminal read slowly: written as the attach loop writes it, it takes
// `n` bytes and refuses what it is offered beyond them.
struct SlowTerminal {
  Pump p;
  MonotonicTime now = MonotonicTime{} + std::chrono::hours(1);
  SlowTerminal() {
    p.stalled = true;
    EXPECT_FALSE(p.feed(frame(attach_ok(false, "", 0))));
  }
  void take(size_t n, std::chrono::milliseconds later = std::chrono::milliseconds(0)) {
    now += later;
    while (!p.pump.terminal_tail().empty()) {
      std::string_view offer = p.pump.terminal_offer(0, now);
      if (offer.empty()) {  // held back by the pace
        p.pump.terminal_wrote(0, false, now);
        break;
      }
      const size_t took = std::min(n, offer.size());
      p.screen.append(offer.substr(0, took));
      n -= took;
      p.pump.terminal_wrote(took, took < offer.size(), now);
      if (took < offer.size()) break;
    }
    p.pump.tick(now);
  }
};

TEST(AttachPump, ATerminalThatKeepsRefusingIsRedrawnAfterAPause) {
  SlowTerminal t;
  EXPECT_FALSE(t.p.feed(frame(session_proto::Output{0, std::string(40000, 'y')})));
  t.take(2000);
  t.take(2000, attach_lag_limit / 2);
  EXPECT_EQ(t.p.pump.terminal_tail().size(), 36000u);  // not yet behind
  t.take(2000, attach_lag_limit / 2);
  // Behind: the rest is dropped and counted as shown.
  EXPECT_EQ(t.p.pump.terminal_tail(), "");
  EXPECT_EQ(t.p.pump.shown(), 40000u);
  auto ack = t.p.pump.take_ack();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->received, 40000u);
  // Output meanwhile is not shown, only counted; no fresh screen before the
  // terminal had time to drain.
  EXPECT_FALSE(t.p.feed(frame(session_proto::Output{0, "more"})));
  EXPECT_EQ(t.p.pump.terminal_tail(), "");
  ASSERT_TRUE(t.p.ack);
  EXPECT_EQ(t.p.ack->received, 40004u);
  ASSERT_TRUE(t.p.pump.wake_at());
  t.p.pump.tick(*t.p.pump.wake_at() - std::chrono::milliseconds(1));
  EXPECT_FALSE(t.p.pump.take_resync_request());
  t.p.pump.tick(*t.p.pump.wake_at());
  EXPECT_TRUE(t.p.pump.take_resync_request());
  EXPECT_FALSE(t.p.pump.take_resync_request());
  EXPECT_FALSE(t.p.pump.wake_at());
  EXPECT_FALSE(t.p.feed(frame(resync_at("SCREEN", 50000)) + frame(session_proto::Output{0, "next"})));
  EXPECT_EQ(t.p.pump.terminal_tail(),
            "\x1b"
            "cSCREENnext");
  EXPECT_EQ(t.p.screen, std::string(6000, 'y'));
}

TEST(AttachPump, ATerminalThatKeepsUpIsNeverDropped) {
  struct Case {
    const char* name;
    size_t waiting;
    std::chrono::milliseconds refusing;
  } cases[] = {
      {"refusing for less than the limit", 40000, attach_lag_limit - std::chrono::milliseconds(1)},
      {"less than the floor waiting", attach_lag_floor - 1, attach_lag_limit * 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowTerminal t;
    EXPECT_FALSE(t.p.feed(frame(session_proto::Output{0, std::string(c.waiting + 1000, 'y')})));
    t.take(1000);
    t.take(0, c.refusing);
    EXPECT_EQ(t.p.pump.terminal_tail().size(), c.waiting);
    EXPECT_FALSE(t.p.pump.wake_at());
  }
  // Refusing again and again, but taking everything in between.
  SlowTerminal t;
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(t.p.feed(frame(session_proto::Output{0, std::string(40000, 'y')})));
    t.take(1000, attach_lag_limit * 3 / 5);
    t.take(SIZE_MAX, attach_lag_limit * 3 / 5);
  }
  EXPECT_EQ(t.p.screen.size(), 160000u);
  EXPECT_FALSE(t.p.pump.wake_at());
}

TEST(AttachPump, AFirstScreenIsDrawnWholeHoweverSlowly) {
  SlowTerminal t;
  const std::string history(30000, 'h');
  EXPECT_FALSE(t.p.feed(frame(resync_at(history, 10))));
  for (int i = 0; i < 10; ++i) t.take(1000, attach_lag_limit);
  EXPECT_EQ(t.p.pump.terminal_tail().size(), history.size() + 2 - 10000);
  EXPECT_FALSE(t.p.pump.wake_at());
  // Output behind it is judged once the screen is out.
  EXPECT_FALSE(t.p.feed(frame(session_proto::Output{0, std::string(10000, 'y')})));
  t.take(history.size() + 2 - 10000 + 100, attach_lag_limit);
  EXPECT_FALSE(t.p.pump.wake_at());
  t.take(100, attach_lag_limit);
  EXPECT_TRUE(t.p.pump.wake_at());
}

TEST(AttachPump, ADropNeverLeavesTheTerminalMidSequence) {
  struct Case {
    const char* name;
    std::string output;
    size_t taken;
    std::string kept;  // written before the next screen
    bool ends_here;    // the sequence or character is complete in `output`
  } cases[] = {
      {"between characters", "abc\x1b[1mdef", 9, "", true},
      {"inside a control sequence", "ab\x1b[38;5;196mcd", 6, ";5;196m", true},
      {"inside a title string", "\x1b]0;a title\x07rest", 5, " title\x07", true},
      {"inside a title ended by ST", "\x1b]2;t\x1b\\rest", 5, "\x1b\\", true},
      {"inside a character", "\xe6\x97\xa5\xe6\x9c\xac", 4, "\x9c\xac", true},
      {"inside an escape", "x\x1b(B", 2, "(B", true},
      {"a string not ended yet", "ab\x1b]2;tit", 5, "\x18", false},
      {"a character not here yet", "ab\xf0\x9f", 3, "\x18", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ends_here) {
      // Dropped for a terminal that fell behind.
      SlowTerminal t;
      EXPECT_FALSE(t.p.feed(frame(session_proto::Output{0, c.output + std::string(20000, 'y')})));
      t.take(c.taken);
      t.take(0, attach_lag_limit);
      ASSERT_TRUE(t.p.pump.wake_at());
      EXPECT_EQ(t.p.pump.terminal_tail(), c.kept);
    }
    // Dropped for a screen from the daemon.
    SlowTerminal r;
    EXPECT_FALSE(r.p.feed(frame(session_proto::Output{0, c.output})));
    r.take(c.taken);
    EXPECT_FALSE(r.p.feed(frame(resync_at("S", 99))));
    EXPECT_EQ(r.p.pump.terminal_tail(), c.kept +
                                            "\x1b"
                                            "cS");
    r.take(SIZE_MAX);
    EXPECT_EQ(r.p.screen, c.output.substr(0, c.taken) + c.kept +
                              "\x1b"
                              "cS");
  }
}

TEST(AttachPump, TheKernelQueueIsFilledOnlySoFar) {
  Pump p;
  p.stalled = true;
  EXPECT_FALSE(p.feed(frame(attach_ok(false, ""))));
  EXPECT_FALSE(p.feed(frame(session_proto::Output{0, std::string(10000, 'y')})));
  EXPECT_EQ(p.pump.terminal_offer(0, MonotonicTime{}).size(), attach_kernel_queue_limit);
  EXPECT_EQ(p.pump.terminal_offer(1000, MonotonicTime{}).size(), attach_kernel_queue_limit - 1000);
  EXPECT_EQ(p.pump.terminal_offer(attach_kernel_queue_limit, MonotonicTime{}).size(), 0u);
  p.drain(9000);
  EXPECT_EQ(p.pump.terminal_offer(0, MonotonicTime{}), std::string(1000, 'y'));
}

TEST(AttachPump, AScreenFromTheDaemonEndsThePause) {
  SlowTerminal t;
  EXPECT_FALSE(t.p.feed(frame(session_proto::Output{0, std::string(40000, 'y')})));
  t.take(1000);
  t.take(1000, attach_lag_limit);
  ASSERT_TRUE(t.p.pump.wake_at());
  EXPECT_FALSE(t.p.feed(frame(resync_at("NOW", 60000))));
  t.p.pump.tick(t.now + attach_drain_pause * 2);
  EXPECT_FALSE(t.p.pump.take_resync_request());
  EXPECT_EQ(t.p.pump.terminal_tail(),
            "\x1b"
            "cNOW");
  t.take(SIZE_MAX, attach_drain_pause * 2);
  EXPECT_FALSE(t.p.pump.wake_at());
}

TEST(AttachPump, ATerminalThatFellBehindIsWrittenAtItsPace) {
  SlowTerminal t;
  EXPECT_FALSE(t.p.feed(frame(session_proto::Output{0, std::string(40000, 'y')})));
  // 4000 bytes in 50 ms while refusing: 80000 bytes a second.
  t.take(2000);
  t.take(2000, attach_lag_limit / 2);
  t.take(2000, attach_lag_limit / 2);
  ASSERT_TRUE(t.p.pump.paced());
  ASSERT_TRUE(t.p.pump.wake_at());
  t.now = *t.p.pump.wake_at();
  t.p.pump.tick(t.now);
  ASSERT_TRUE(t.p.pump.take_resync_request());
  const std::string screen(1200, 's');
  EXPECT_FALSE(t.p.feed(frame(resync_at(screen, 50000)) + frame(session_proto::Output{0, std::string(2000, 'y')})));
  // The screen goes out whole; what follows waits for the allowance.
  EXPECT_EQ(t.p.pump.terminal_offer(0, t.now).size(), screen.size() + 2);
  t.take(SIZE_MAX);
  const MonotonicTime drawn = t.now;
  EXPECT_EQ(t.p.pump.terminal_offer(0, t.now), "");
  ASSERT_TRUE(t.p.pump.wake_at());
  EXPECT_GT(*t.p.pump.wake_at(), t.now);
  // 16 ms later: the screen is paid for, 1 ms of allowance is left.
  EXPECT_EQ(t.p.pump.terminal_offer(0, t.now + std::chrono::milliseconds(16)).size(), 78u);
  // More waiting than 30 ms of it: dropped, and the next screen is asked for
  // once the last one has gone, without the pause.
  EXPECT_FALSE(t.p.feed(frame(session_proto::Output{0, std::string(2000, 'y')})));
  t.take(0, std::chrono::milliseconds(1));
  EXPECT_EQ(t.p.pump.terminal_tail(), "");
  ASSERT_TRUE(t.p.pump.wake_at());
  EXPECT_EQ(*t.p.pump.wake_at(), drawn + std::chrono::microseconds(15025));  // 1202 bytes at the pace
  // Taking everything ends the pacing.
  t.p.pump.tick(*t.p.pump.wake_at());
  ASSERT_TRUE(t.p.pump.take_resync_request());
  EXPECT_FALSE(t.p.feed(frame(resync_at("S", 60000))));
  t.take(SIZE_MAX, std::chrono::milliseconds(20));
  EXPECT_FALSE(t.p.pump.paced());
  EXPECT_FALSE(t.p.pump.wake_at());

  // Refused while paced: the pace was too high, and is measured again.
  SlowTerminal r;
  EXPECT_FALSE(r.p.feed(frame(session_proto::Output{0, std::string(40000, 'y')})));
  r.take(2000);
  r.take(2000, attach_lag_limit);
  ASSERT_TRUE(r.p.pump.paced());
  r.now = *r.p.pump.wake_at();
  r.p.pump.tick(r.now);
  ASSERT_TRUE(r.p.pump.take_resync_request());
  EXPECT_FALSE(r.p.feed(frame(resync_at("S", 50000)) + frame(session_proto::Output{0, std::string(9000, 'y')})));
  r.take(1);
  EXPECT_FALSE(r.p.pump.paced());
}

TEST(AttachPump, OversizedFrameFailsOthersAreSkipped) {
  Pump p;
  EXPECT_FALSE(p.feed(std::string("\x00\x00\x00\x01\xee", 5)));  // unassigned type: skipped
  EXPECT_FALSE(p.feed(std::string("\x00\x00\x00\x00", 4)));      // empty payload: skipped
  auto end = p.feed(std::string("\x01\x00\x00\x01", 4));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, AttachOutcome::Kind::Failed);
  EXPECT_EQ(end->error, "vornd: plain frame of 16777217 bytes is over the 16777216 byte limit");
}

}  // namespace
}  // namespace vorn::daemon
