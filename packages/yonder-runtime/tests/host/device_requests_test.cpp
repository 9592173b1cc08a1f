// What the host does with a joined device's requests: input and its
// sequence de-duplication, refusals, uploads and host calls.
#include "vorn/yonder_runtime/host/device_requests.hpp"

#include <filesystem>

#include "pane_fixture.hpp"

namespace vorn::yonder_runtime {
namespace {

namespace yev = yonder::ev;
using pane_testing::Device;
using testing::read_file;

// Each helper pushes one request from a device through the host and back. `type` turns text into
// an `InputSeq` and hands it to `send`. `send` encrypts the message on the device's session, then
// `to_host` and `to_device` pump frames both ways so the reply events are ready. `written` and
// `call` read what came out.
struct DeviceRequestsTest : pane_testing::PaneFixture {
  // Both pumps run in this order so any reply the host queues reaches the device before the test
  // looks at it. An ASSERT failing here returns only from this helper.
  void send(Device& d, const session_proto::Message& m) {
    ASSERT_TRUE(yonder::e2e_send_message(*d.session, m).ok());
    to_host(d);
    to_device(d);
  }
  void type(Device& d, std::string_view pane, std::uint64_t seq, std::string text) {
    // The number is looked up in the device's own session, so the ASSERT fails if the session has
    // no number for that pane id.
    auto n = d.session->pane_number(pane);
    ASSERT_TRUE(n);
    send(d, session_proto::InputSeq{*n, seq, std::move(text)});
  }
  // Gathers the bytes of every `WriteInput` daemon event and also checks that each one targets
  // `pane`.
  std::vector<std::string> written(std::string_view pane) {
    std::vector<std::string> out;
    for (auto& w : daemon_events<ev::WriteInput>()) {
      EXPECT_EQ(w.pane_id, pane);
      out.push_back(w.bytes);
    }
    return out;
  }
  // Every call carries request id 7, which is why the exec log at the end of this file says
  // "request 7". With no `HostReply` the result is a default reply, so a test reading `.error`
  // sees its default value rather than crashing.
  yev::HostReply call(Device& d, std::string method, JsonValue params, std::optional<std::string> pane = {}) {
    send(d, session_proto::HostCall{7, std::move(pane), std::move(method), std::move(params)});
    auto replies = device_events<yev::HostReply>(d);
    return replies.empty() ? yev::HostReply{} : replies.back();
  }
};

// CR and LF are shown as \r and \n, ESC as \e, and other control bytes as \x{hh}. Up to 60 bytes
// pass whole. For 65 bytes the first 60 are kept and "…(+5 B)" counts the 5 that were cut.
TEST(InputPreview, NamesControlsAndCutsLongInput) {
  EXPECT_EQ(input_preview("ls -l\r\n"), "ls -l\\r\\n");
  EXPECT_EQ(input_preview("\x1b[A\x7f\x01"), "\\e[A\\x{7f}\\x{01}");
  EXPECT_EQ(input_preview(std::string(60, 'a')), std::string(60, 'a'));
  EXPECT_EQ(input_preview(std::string(65, 'a')), std::string(60, 'a') + "…(+5 B)");
}

// Sequence 7 is written once. The resend of 7 and the older 5 are not written, but each is still
// acknowledged with 7, the highest applied, which gives three acks of 7. The log names the skipped
// sequence number without the typed text.
TEST_F(DeviceRequestsTest, InputSeqIsWrittenOnceAndAcknowledgedWithTheHighest) {
  Device d = connect("phone");
  attach(d, "p1");
  type(d, "p1", 7, "echo hi\r");
  EXPECT_EQ(written("p1"), std::vector<std::string>{"echo hi\r"});
  type(d, "p1", 7, "echo hi\r");  // a resend after reconnecting
  type(d, "p1", 5, "older");
  EXPECT_TRUE(written("p1").empty());
  std::vector<std::uint64_t> acks;
  for (auto& a : device_events<yev::InputAck>(d)) acks.push_back(a.seq);
  EXPECT_EQ(acks, (std::vector<std::uint64_t>{7, 7, 7}));
  EXPECT_TRUE(logged("INPUT_SEQ 5 pane p1 already applied"));
  // Typed text is only ever logged at the debug level.
  for (auto level : {LogLevel::Error, LogLevel::Warning, LogLevel::Info})
    for (const auto& l : logs(level)) EXPECT_EQ(l.find("echo hi"), std::string::npos) << l;
}

// With no sequence recorded for the pane, 0 counts as already applied: it is acknowledged with 0
// and nothing reaches the pane.
TEST_F(DeviceRequestsTest, SequenceZeroWithoutARecordIsAcknowledgedAndNotWritten) {
  Device d = connect("phone");
  attach(d, "p1");
  type(d, "p1", 0, "x");
  EXPECT_TRUE(written("p1").empty());
  auto acks = device_events<yev::InputAck>(d);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].seq, 0u);
}

TEST_F(DeviceRequestsTest, InputForAPaneNotAttachedOrFromAViewerIsDropped) {
  // `false` as connect's second argument makes this a view-only device, whose input is logged as
  // dropped instead of written.
  Device viewer = connect("viewer", false);
  attach(viewer, "p1");
  type(viewer, "p1", 1, "rm -rf ~\r");
  EXPECT_TRUE(written("p1").empty());
  EXPECT_TRUE(logged("dropped input (view)"));

  Device d = connect("phone");
  attach(d, "p1");
  send(d, session_proto::Detach{"p1", std::nullopt});
  // Clearing effects after the detach means the empty check below sees only what the late input
  // produced.
  state->effects.clear();
  type(d, "p1", 1, "late");
  EXPECT_TRUE(written("p1").empty());
}

// Each refusal reaches the device as exactly one `Detach` event carrying the reason. An unknown
// pane without a share gives "gone", and a share for p2 asking for p1 gives "not_shared".
TEST_F(DeviceRequestsTest, AttachRefusals) {
  ShareAccess share;
  share.code = "ABC";
  share.pane_id = "p2";
  struct Case {
    std::optional<ShareAccess> share;
    std::string pane;
    std::string reason;
  } cases[] = {
      {std::nullopt, "nope", "gone"},
      {share, "p1", "not_shared"},
  };
  for (const auto& c : cases) {
    Device d = connect("guest", true, c.share);
    send(d, session_proto::Attach{c.pane, std::nullopt, std::nullopt});
    auto detach = device_events<yev::Detach>(d);
    ASSERT_EQ(detach.size(), 1u) << c.pane;
    EXPECT_EQ(detach[0].reason, c.reason);
  }
  // The share's pane that has ended: "gone".
  Device guest = connect("guest", true, share);
  // Publishing a list that holds only p1 leaves the share's pane p2 unpublished, so the reason is
  // "gone" rather than "not_shared".
  publish({pane_testing::pane_info("p1")});
  send(guest, session_proto::Attach{"p2", std::nullopt, std::nullopt});
  auto detach = device_events<yev::Detach>(guest);
  ASSERT_EQ(detach.size(), 1u);
  EXPECT_EQ(detach[0].reason, "gone");
}

// The directory parts of "../notes/report.pdf" are dropped and the file lands in the inbox. A
// second upload of the same name becomes report-2.pdf. Each payload, "%PDF" plus one digit, is the
// declared 5 bytes.
TEST_F(DeviceRequestsTest, UploadLandsUnderACleanNumberedName) {
  Device d = connect("phone");
  for (int i = 0; i < 2; ++i) {
    send(d, session_proto::UploadBegin{static_cast<std::uint32_t>(i + 1), "../notes/report.pdf", 5});
    send(d, session_proto::UploadData{static_cast<std::uint32_t>(i + 1), "%PDF" + std::to_string(i)});
  }
  auto done = device_events<yev::UploadDone>(d);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].path, dir / "inbox/report.pdf");
  EXPECT_EQ(done[1].path, dir / "inbox/report-2.pdf");
  EXPECT_EQ(read_file(dir / "inbox/report-2.pdf"), "%PDF1");

  // Under `Takeover::Ask` the device, which never attached here, gets "not_attached" in
  // `UploadDone`, and no file is created.
  state->options.takeover = Takeover::Ask;
  send(d, session_proto::UploadBegin{3, "x.txt", 1});
  send(d, session_proto::UploadData{3, "x"});
  done = device_events<yev::UploadDone>(d);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].error, "not_attached");
  EXPECT_FALSE(std::filesystem::exists(dir / "inbox/x.txt"));
}

// A `queue.add` without a pane needs pane_id, and one naming a pane the device did not attach
// gives "not_attached". "daemon.info" is answered "unsupported".
TEST_F(DeviceRequestsTest, HostCallChecks) {
  Device d = connect("phone");
  attach(d, "p1");
  struct Case {
    std::string method;
    std::optional<std::string> pane;
    std::string error;
  } cases[] = {
      {"queue.add", std::nullopt, "pane_id is required"},
      {"queue.add", "p2", "not_attached"},
      {"daemon.info", std::nullopt, "unsupported"},
  };
  for (const auto& c : cases) {
    auto reply = call(d, c.method, JsonValue::object(), c.pane);
    EXPECT_FALSE(reply.ok) << c.method;
    EXPECT_EQ(reply.error, c.error) << c.method;
  }

  // A guest's session offers no host calls; should one reach the handler
  // anyway, it is refused as read-only.
  ShareAccess share;
  share.pane_id = "p1";
  Device guest = connect("guest", true, share);
  // The handler is called directly, skipping the session, because a guest's session would not
  // carry the call. `to_device` then delivers the refusal.
  host_handle_session_event(*state, guest.conn, session_proto::HostCall{3, std::nullopt, "daemon.sessions", {}}, now());
  to_device(guest);
  auto replies = device_events<yev::HostReply>(guest);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, "read-only");
}

// The host files each forwarded call under its own call id. The daemon's reply for that id returns
// to the caller with the device's request id 9.
TEST_F(DeviceRequestsTest, DaemonResultsReachOnlyTheDeviceThatCalled) {
  Device d = connect("phone");
  attach(d, "p1");
  state->effects.clear();
  send(d, session_proto::HostCall{9, std::string("p1"), "queue.add", JsonValue::object()});
  ASSERT_EQ(state->host_panes.host_calls.size(), 1u);
  const std::uint64_t call_id = state->host_panes.host_calls.begin()->first;
  msg::HostCallReply reply{JsonValue("done"), call_id};
  handle_host_call_reply(*state, reply);
  to_device(d);
  auto replies = device_events<yev::HostReply>(d);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].request_id, 9u);
  EXPECT_TRUE(replies[0].ok);

  // The connection number now belongs to another device.
  send(d, session_proto::HostCall{10, std::string("p1"), "queue.add", JsonValue::object()});
  const std::uint64_t second = state->host_panes.host_calls.begin()->first;
  // Changing the connection's peer device id makes it no longer match the pending call's device,
  // so the late reply is not delivered to it.
  host_connection(*state, d.conn)->peer_device_id = "someone-else";
  msg::HostCallReply late{JsonValue("x"), second};
  handle_host_call_reply(*state, late);
  to_device(d);
  EXPECT_TRUE(device_events<yev::HostReply>(d).empty());
}

TEST_F(DeviceRequestsTest, PendingHostCallsAreCapped) {
  Device d = connect("phone");
  attach(d, "p1");
  // The pending table is filled straight to the cap, using ids from 1000, so the next call is
  // refused at once.
  for (std::size_t i = 0; i < kMaxPendingHostCalls; ++i)
    state->host_panes.host_calls.insert_or_assign(1000 + i, PendingHostCall{d.device_id, d.conn, 1});
  EXPECT_EQ(call(d, "daemon.sessions", JsonValue::object()).error, "too many pending host calls");
}

// A timeout of 0 gives the 30000 ms default, and 900000 is cut to 300000. cwd defaults to the
// pane's directory unless given, and stdin_b64 is decoded as shown. Bad base64 yields no `Exec`
// effect, and a call without a command is refused.
TEST_F(DeviceRequestsTest, ExecParameters) {
  Device d = connect("phone");
  attach(d, "p1");
  // Clears effects, makes the call on p1, and returns the first `Exec` effect produced, or
  // nullopt.
  auto exec_of = [&](JsonValue params) -> std::optional<effect::Exec> {
    state->effects.clear();
    auto r = call(d, "exec", std::move(params), std::string("p1"));
    for (auto& e : state->effects)
      if (auto* x = std::get_if<effect::Exec>(&e)) return *x;
    return std::nullopt;
  };
  JsonValue p = JsonValue::object();
  p["command"] = "ls";
  p["timeout_ms"] = 0;
  auto e = exec_of(p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->request.timeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(e->request.cwd, "/home/me");  // the pane's directory
  p["timeout_ms"] = 900000;
  p["cwd"] = "/tmp";
  p["stdin_b64"] = "aGk=";
  e = exec_of(p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->request.timeout, std::chrono::milliseconds(300000));
  EXPECT_EQ(e->request.cwd, "/tmp");
  EXPECT_EQ(e->request.stdin_bytes, "hi");
  EXPECT_TRUE(logged("exec (request 7) in Some(\"/tmp\")"));

  p["stdin_b64"] = "not base64!";
  EXPECT_FALSE(exec_of(p));
  // Even with no pane given, the reply reports the base64 error.
  EXPECT_EQ(call(d, "exec", p).error, "stdin_b64 is not base64");
  EXPECT_EQ(call(d, "exec", JsonValue::object()).error, "exec needs a command");
}

}  // namespace
}  // namespace vorn::yonder_runtime
