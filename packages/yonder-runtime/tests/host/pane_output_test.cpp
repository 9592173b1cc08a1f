// Attach, output batching, flow control and resync, with a real device
// session on the test's thread.
#include "vorn/yonder_runtime/host/pane_output.hpp"

#include "pane_fixture.hpp"
#include "vorn/yonder_runtime/host/pane_fanout.hpp"

namespace vorn::yonder_runtime {
namespace {

namespace yev = yonder::ev;
using pane_testing::Device;

struct PaneOutputTest : pane_testing::PaneFixture {
  // Drains the device's Output events and returns their total length. The optional sizes vector
  // records each event's length so batch boundaries can be checked.
  std::uint64_t received_bytes(Device& d, std::vector<std::size_t>* sizes = nullptr) {
    std::uint64_t n = 0;
    for (auto& o : device_events<yev::Output>(d)) {
      n += o.data.size();
      if (sizes) sizes->push_back(o.data.size());
    }
    return n;
  }
  // Sends an ACK carrying the received byte count and the flow epoch, then pumps both ways so any
  // output the ACK releases reaches the device.
  void ack(Device& d, std::string_view pane, std::uint64_t received, std::uint32_t epoch) {
    ASSERT_TRUE(yonder::e2e_send_message(*d.session, session_proto::Ack{std::string(pane), received, epoch}).ok());
    to_host(d);
    to_device(d);
  }
  // The pane must already be attached on this connection, since the lookup result is used without
  // a check.
  PaneStream& stream(Device& d, std::string_view pane) {
    return host_connection(*state, d.conn)->streams.find(pane)->second;
  }
};

TEST_F(PaneOutputTest, AttachWatchesThePaneAndStartsFromItsSnapshot) {
  Device d = connect("phone");
  // ATTACH is sent by hand instead of through the fixture's attach, so the snapshot is held back
  // while the watch and the request are inspected.
  session_proto::Attach a{"p1", std::nullopt, std::nullopt};
  ASSERT_TRUE(yonder::e2e_send_message(*d.session, a).ok());
  to_host(d);
  auto watch = daemon_events<ev::PaneWatch>();
  ASSERT_EQ(watch.size(), 1u);
  EXPECT_TRUE(watch[0].on);
  auto req = daemon_events<ev::SnapshotRequest>();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_TRUE(req[0].attach);
  EXPECT_EQ(req[0].pane_id, "p1");

  // A second ATTACH while the snapshot is on its way asks nothing more.
  ASSERT_TRUE(yonder::e2e_send_message(*d.session, a).ok());
  to_host(d);
  EXPECT_TRUE(daemon_events<ev::SnapshotRequest>().empty());

  output("p1", "before");  // enters the log, no stream yet
  // Answering the snapshot completes the attach. AttachOk's offset is the log end, which already
  // includes "before", so those bytes are covered by the snapshot and not streamed again.
  ASSERT_TRUE(answer_snapshot("p1", "SCREEN"));
  to_device(d);
  auto ok = device_events<yev::AttachOk>(d);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].snapshot, "SCREEN");
  const PaneLog& log = state->host_panes.logs.at("p1");
  EXPECT_EQ(ok[0].offset, log.end());
  EXPECT_TRUE(ok[0].reset);
  EXPECT_TRUE(host_connection(*state, d.conn)->has_attached("p1"));
  auto viewers = daemon_events<ev::PaneViewers>();
  ASSERT_EQ(viewers.size(), 1u);
  EXPECT_EQ(viewers[0].names, std::vector<std::string>{"phone"});

  output("p1", "hello");
  EXPECT_EQ(received_bytes(d), 0u);  // still in the writer queue
  to_device(d);
  EXPECT_EQ(received_bytes(d), 5u);
}

TEST_F(PaneOutputTest, ChunksMergeIntoBatchesOfAtMost16KiB) {
  Device d = connect("phone");
  attach(d, "p1");
  // Hold the transport above the in-flight limit so output queues up.
  auto* c = host_connection(*state, d.conn);
  // With in-flight above the limit nothing is sent, so every chunk below stays queued in the
  // stream.
  c->writer.in_flight_counter()->store(kInFlightLimit + 1);
  for (int i = 0; i < 5; ++i) output("p1", std::string(4000, 'a'));  // 20000
  output("p1", std::string(20000, 'b'));                              // alone
  output("p1", std::string(100, 'c'));
  // 5 × 4000 + 20000 + 100 = 40100 bytes queued.
  EXPECT_EQ(stream(d, "p1").queued_bytes, 40100u);
  // Exactly at the limit one more batch goes, then the transport is full.
  c->writer.in_flight_counter()->store(kInFlightLimit);
  // One batch leaves: four 4000-byte chunks merge into 16000, and a fifth would pass 16 KiB
  // (16384), so 40100 − 16000 = 24100 remain.
  host_pump_pane_output(*state, d.conn, "p1", now());
  EXPECT_EQ(stream(d, "p1").queued_bytes, 24100u);
  // With the transport empty the rest goes out. The fifth 4000 can't join the 20000 chunk (24000 >
  // 16384), the 20000 chunk is sent whole although it exceeds a batch, and the 100 bytes follow
  // alone.
  c->writer.in_flight_counter()->store(0);
  host_pump_pane_output(*state, d.conn, "p1", now());
  to_device(d);
  std::vector<std::size_t> sizes;
  EXPECT_EQ(received_bytes(d, &sizes), 40100u);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16000, 4000, 20000, 100}));
}

TEST_F(PaneOutputTest, WithheldAcksThrottleThenStallIntoAResync) {
  Device d = connect("phone");
  attach(d, "p1");
  // ACKs must carry this epoch; one with another epoch is treated as stale (see
  // StaleAcksAreIgnored).
  const std::uint32_t epoch = host_connection(*state, d.conn)->session.flow("p1")->epoch;
  // The whole window and one batch more go out; then the window is full.
  const int batches = static_cast<int>(yonder::kHostUnackedLimit / kOutputBatch) + 1;
  // Each batch is delivered at once so the transport stays drained and only the unacked window
  // limits sending.
  for (int i = 0; i < batches; ++i) {
    output("p1", std::string(kOutputBatch, 'x'));
    to_device(d);
  }
  EXPECT_EQ(received_bytes(d), std::uint64_t(batches) * kOutputBatch);
  // The window is full, so both outputs queue. The stream turns throttled, and the throttled line
  // is logged once rather than once per output.
  output("p1", "y");
  output("p1", "y");
  EXPECT_TRUE(stream(d, "p1").throttled);
  int throttled_lines = 0;
  for (const auto& l : logs(LogLevel::Info)) throttled_lines += l.find("pane p1 throttled") != std::string::npos;
  EXPECT_EQ(throttled_lines, 1);

  // An ACK within the stall time lets output flow and restarts the wait.
  advance(std::chrono::milliseconds(1500));
  // Acking one batch frees room in the window, and the stall timer restarts at 1.5 s.
  ack(d, "p1", kOutputBatch, epoch);
  EXPECT_TRUE(logged("pane p1 resumed"));
  // The new byte refills the window straight away, so the stream is throttled again.
  output("p1", "z");
  EXPECT_TRUE(stream(d, "p1").throttled);
  advance(std::chrono::milliseconds(1500));
  // 1.5 s after the ACK is still under the 2 s stall limit, so there is no resync yet.
  host_output_progress(*state, now());
  EXPECT_FALSE(stream(d, "p1").resyncing);

  // No progress for the stall limit: the backlog is dropped and resynced.
  advance(std::chrono::milliseconds(500));
  // Effects are cleared so the one SnapshotRequest seen is the resync's, which has attach false.
  state->effects.clear();
  host_output_progress(*state, now());
  EXPECT_TRUE(stream(d, "p1").resyncing);
  EXPECT_EQ(stream(d, "p1").queued_bytes, 0u);
  EXPECT_TRUE(logged("no ACK progress for 2 s"));
  auto req = daemon_events<ev::SnapshotRequest>();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_FALSE(req[0].attach);

  output("p1", "lost");  // resynchronising: not queued, still logged
  EXPECT_EQ(stream(d, "p1").queued_bytes, 0u);
  // The fresh snapshot ends the resync. Resync carries it at the log end, so "lost" is covered by
  // the snapshot rather than replayed.
  ASSERT_TRUE(answer_snapshot("p1", "FRESH"));
  to_device(d);
  auto resync = device_events<yev::Resync>(d);
  ASSERT_EQ(resync.size(), 1u);
  EXPECT_EQ(resync[0].snapshot, "FRESH");
  EXPECT_EQ(resync[0].offset, state->host_panes.logs.at("p1").end());
  EXPECT_FALSE(stream(d, "p1").resyncing);
  (void)received_bytes(d);
  // Output after the resync streams normally: exactly its 5 bytes arrive.
  output("p1", "after");
  to_device(d);
  EXPECT_EQ(received_bytes(d), 5u);
}

TEST_F(PaneOutputTest, BacklogOverLimitOrTooOldResyncs) {
  // Boundaries: a backlog of exactly kBacklogLimit bytes, or one exactly 2000 ms old, is kept. One
  // byte or one millisecond more forces a resync.
  struct Case {
    std::uint64_t queued;
    std::chrono::milliseconds age;
    bool resync;
  } cases[] = {
      {kBacklogLimit, std::chrono::milliseconds(0), false},
      {kBacklogLimit + 1, std::chrono::milliseconds(0), true},
      {10, std::chrono::milliseconds(2000), false},
      {10, std::chrono::milliseconds(2001), true},
  };
  // Each case uses a fresh connection on the same state and closes it at the end. The clock is
  // never reset, so age is measured from each case's own output.
  for (const auto& c : cases) {
    Device d = connect("phone");
    attach(d, "p1");
    auto* conn = host_connection(*state, d.conn);
    // The transport is held full so the output stays queued and ages while the clock moves.
    conn->writer.in_flight_counter()->store(kInFlightLimit + 1);
    output("p1", std::string(c.queued, 'q'));
    advance(c.age);
    conn->writer.in_flight_counter()->store(0);
    // The pump runs the size and age checks once sending can resume.
    host_pump_pane_output(*state, d.conn, "p1", now());
    EXPECT_EQ(stream(d, "p1").resyncing, c.resync) << c.queued << " " << c.age.count();
    runtime_close_connection(*state, d.conn, "done", false);
  }
}

TEST_F(PaneOutputTest, WhatLeftTheQueuesIsReportedTakenInSteps) {
  // Runs the report and returns the last PaneOutputTaken value, or nullopt when none was emitted.
  auto taken = [&] {
    host_report_output_taken(*state);
    auto events = daemon_events<ev::PaneOutputTaken>();
    return events.empty() ? std::optional<std::uint64_t>() : std::optional(events.back().taken);
  };
  // Nobody holds it: all taken at once.
  output("p1", std::string(100, 'a'));
  EXPECT_EQ(taken(), 100u);
  EXPECT_EQ(taken(), std::nullopt);  // reported once

  Device d = connect("phone");
  attach(d, "p1");
  auto* conn = host_connection(*state, d.conn);
  conn->writer.in_flight_counter()->store(kInFlightLimit + 1);
  output("p1", std::string(3 * kTakenStep, 'b'));
  EXPECT_EQ(taken(), std::nullopt);  // all of it still queued
  // The queue shrinks by less than a step: not yet; by a step: reported.
  PaneStream& s = stream(d, "p1");
  // Trimming the front chunk and queued_bytes by hand stands in for partial sending. kTakenStep −
  // 1 bytes gone is less than a step, so nothing is reported.
  s.chunks.front().bytes.resize(s.chunks.front().bytes.size() - (kTakenStep - 1));
  s.queued_bytes -= kTakenStep - 1;
  EXPECT_EQ(taken(), std::nullopt);
  // One more byte completes a full step, so taken rises to 100 + kTakenStep.
  s.chunks.front().bytes.resize(s.chunks.front().bytes.size() - 1);
  s.queued_bytes -= 1;
  EXPECT_EQ(taken(), 100 + kTakenStep);
  // Sent: everything is taken, whatever the step.
  conn->writer.in_flight_counter()->store(0);
  host_pump_pane_output(*state, d.conn, "p1", now());
  EXPECT_EQ(stream(d, "p1").queued_bytes, 0u);
  EXPECT_EQ(taken(), 100 + 3 * kTakenStep);

  // The fullest stream decides; one that is resynchronising holds nothing.
  to_device(d);
  Device e = connect("tablet");
  attach(e, "p1");
  // e's blocked transport keeps the new kTakenStep bytes queued while d's copy goes out.
  host_connection(*state, e.conn)->writer.in_flight_counter()->store(kInFlightLimit + 1);
  output("p1", std::string(kTakenStep, 'c'));
  EXPECT_EQ(stream(d, "p1").queued_bytes, 0u);
  EXPECT_EQ(stream(e, "p1").queued_bytes, kTakenStep);
  EXPECT_EQ(taken(), std::nullopt);
  // Dropping e's backlog for a resync releases it, so taken reaches 100 + 4 × kTakenStep.
  host_drop_output_and_resync(*state, e.conn, "p1", "test", now());
  EXPECT_EQ(taken(), 100 + 4 * kTakenStep);
}

TEST_F(PaneOutputTest, ReattachWithFromInsideTheLogResumesWithoutASnapshot) {
  Device d = connect("phone");
  attach(d, "p1");
  // start is the offset the first attach began at. Resuming from start + 6 skips "hello ", so the
  // replay is "world" plus the "!!" written while nobody was attached.
  const std::uint64_t start = *device_events<yev::AttachOk>(d).at(0).offset;
  output("p1", "hello world");
  to_device(d);
  EXPECT_EQ(received_bytes(d), 11u);
  runtime_close_connection(*state, d.conn, "gone", false);
  // Still watched for the keep period.
  EXPECT_TRUE(state->host_panes.watched.contains("p1"));
  // The pane is still watched, so this output enters the log although no device is connected.
  output("p1", "!!");

  Device again = connect("phone");
  state->effects.clear();
  attach(again, "p1", start + 6);
  EXPECT_TRUE(daemon_events<ev::SnapshotRequest>().empty());
  auto ok = device_events<yev::AttachOk>(again);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].snapshot, "");
  EXPECT_EQ(ok[0].offset, start + 6);
  EXPECT_FALSE(ok[0].reset);
  std::string replay;
  for (auto& o : device_events<yev::Output>(again)) replay += o.data;
  EXPECT_EQ(replay, "world!!");
  // With a viewer again, p1 no longer has a keep deadline.
  EXPECT_FALSE(state->host_panes.keep_deadlines.contains("p1"));
}

TEST_F(PaneOutputTest, ResumeLimitAndOffsetsOutsideTheLogFallBackToASnapshot) {
  Device d = connect("phone");
  attach(d, "p1");
  const std::uint64_t base = state->host_panes.logs.at("p1").base();
  // Writing kResumeLimit + 1 bytes makes end − base exceed the resume limit. An offset one byte
  // beyond the limit is therefore still inside the log, and only the limit refuses it.
  output("p1", std::string(kResumeLimit + 1, 'z'));
  const std::uint64_t end = state->host_panes.logs.at("p1").end();
  struct Case {
    std::uint64_t from;
    bool resumes;
  } cases[] = {
      {end, true}, {end - kResumeLimit, true}, {end - kResumeLimit - 1, false}, {end + 1, false}, {base - 1, false},
  };
  // A new tablet per case, closed afterwards. A resume shows up as no SnapshotRequest; any other
  // offset falls back to a snapshot.
  for (const auto& c : cases) {
    Device other = connect("tablet");
    state->effects.clear();
    session_proto::Attach a{"p1", c.from, std::nullopt};
    ASSERT_TRUE(yonder::e2e_send_message(*other.session, a).ok());
    to_host(other);
    EXPECT_EQ(daemon_events<ev::SnapshotRequest>().empty(), c.resumes) << c.from - base;
    runtime_close_connection(*state, other.conn, "done", false);
  }
}

TEST_F(PaneOutputTest, StaleAcksAreIgnored) {
  Device d = connect("phone");
  attach(d, "p1");
  output("p1", "abc");
  to_device(d);
  // Epoch 99 does not match the stream's, so the ACK is logged as stale and the 3 bytes stay
  // unacked.
  ack(d, "p1", 3, 99);
  EXPECT_TRUE(logged("stale ACK for pane p1"));
  EXPECT_EQ(host_connection(*state, d.conn)->session.unacked_bytes("p1"), 3u);
}

TEST_F(PaneOutputTest, ResyncRequestOnlyForAttachedPanes) {
  Device d = connect("phone");
  // Before any attach, a resync request is only logged.
  ASSERT_TRUE(yonder::e2e_send_message(*d.session, session_proto::ResyncRequest{"p1"}).ok());
  to_host(d);
  EXPECT_TRUE(logged("RESYNC_REQUEST for pane p1, which this peer never attached"));
  attach(d, "p1");
  state->effects.clear();
  // Two requests made before the snapshot arrives ask the daemon once and yield a single Resync.
  ASSERT_TRUE(yonder::e2e_send_message(*d.session, session_proto::ResyncRequest{"p1"}).ok());
  ASSERT_TRUE(yonder::e2e_send_message(*d.session, session_proto::ResyncRequest{"p1"}).ok());
  to_host(d);
  EXPECT_EQ(daemon_events<ev::SnapshotRequest>().size(), 1u);
  ASSERT_TRUE(answer_snapshot("p1"));
  to_device(d);
  EXPECT_EQ(device_events<yev::Resync>(d).size(), 1u);
}

}  // namespace
}  // namespace vorn::yonder_runtime
