// relay_loop against our own server end on loopback: keep-alive on an
// injected clock, pongs, close paths, the drain notice and the handler's
// answer. The relay double exercises it against python's websockets too.
#include "vorn/yonder_transport/relay/connection.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "vorn/base/channel.hpp"

namespace vorn::yonder_transport {
namespace {

using namespace std::chrono_literals;

struct WsPair {
  WebSocket client;
  WebSocket server;
};

WsPair ws_pair(const std::optional<std::string>& token = std::nullopt, std::string* seen_request = nullptr) {
  UniqueFd lfd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(lfd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(lfd.get(), 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/v1/relay?as=self";
  std::optional<Result<WebSocket, RelayConnectError>> client;
  std::thread t([&] { client.emplace(relay_connect(url, token, 2s)); });
  UniqueFd cfd(::accept4(lfd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  Stream stream(std::move(cfd));
  if (seen_request) {
    // Peek at the request head before the handshake consumes it.
    std::array<char, 4096> buf;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = stream.read_some(buf, deadline_after(2s));
      if (!n.ok() || *n == 0) break;
      head.append(buf.data(), *n);
    }
    *seen_request = head;
    stream.unread(head);
  }
  auto server = WebSocket::server_handshake(std::move(stream), deadline_after(2s));
  t.join();
  EXPECT_TRUE(server.ok());
  EXPECT_TRUE(client->ok()) << client->error().io.text;
  return WsPair{std::move(client->value()), std::move(*server)};
}

// Runs relay_loop on a thread; events land on a channel.
struct LoopRun {
  std::pair<Sender<RelayEvent>, Receiver<RelayEvent>> ch = make_channel<RelayEvent>();
  std::thread thread;
  std::optional<RelaySocket> socket;

  LoopRun(WebSocket ws, RelayLoopOptions opt, DrainNotifier drain = {}, bool answer = true) {
    auto [s, outbox] = relay_outbox_new(std::move(drain));
    socket = s;
    thread = std::thread([ws = std::move(ws), outbox = std::move(outbox), opt, tx = ch.first, answer]() mutable {
      relay_loop(std::move(ws), std::move(outbox), opt, [tx, answer](RelayEvent e) mutable {
        tx.send(std::move(e));
        return answer;
      });
    });
    ch.first = Sender<RelayEvent>();
  }
  ~LoopRun() {
    socket.reset();
    if (thread.joinable()) thread.join();
  }
  RelayEvent next(std::chrono::milliseconds wait = 3s) {
    auto got = ch.second.recv_timeout(wait);
    if (!got.ok()) return RelayEvent{RelayEvent::Undecodable{"(no event)"}};
    return std::move(*got.value);
  }
};

// Returns once the loop has handed on a message, so it has read its start
// time: a clock step before that would only move its start.
bool loop_started(WebSocket& server, LoopRun& run) {
  if (!server.send_text("started?", deadline_after(20s)).ok()) return false;
  RelayEvent e = run.next(20s);
  auto* t = std::get_if<RelayEvent::Text>(&e.v);
  return t && t->text == "started?";
}

std::string closed_reason(const RelayEvent& e) {
  auto* c = std::get_if<RelayEvent::Closed>(&e.v);
  return c ? (c->code ? "(" + std::to_string(*c->code) + ") " : "") + c->reason : "(not closed)";
}

TEST(RelayConnect, SendsTheBearerAndNothingElse) {
  std::string head;
  auto pair = ws_pair(std::string("tok-123"), &head);
  EXPECT_NE(head.find("GET /v1/relay?as=self HTTP/1.1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Authorization: Bearer tok-123\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("User-Agent"), std::string::npos);
  EXPECT_EQ(head.find("Origin"), std::string::npos);
  EXPECT_EQ(head.find("Extensions"), std::string::npos);
  auto bad = relay_connect("ws://127.0.0.1:1/", std::string("a\r\nb"), 1s);
  ASSERT_FALSE(bad.ok());
}

TEST(RelayLoop, KeepAlivePingsEveryThirtySecondsAndGivesUpAtNinety) {
  auto pair = ws_pair();
  ManualClock clock;
  RelayLoopOptions opt;
  opt.keepalive = true;
  opt.clock = &clock;
  LoopRun run(std::move(pair.client), opt);
  WebSocket& relay = pair.server;
  ASSERT_TRUE(loop_started(relay, run));
  auto no_message = [&] { return !relay.read_message(deadline_after(100ms)).ok(); };
  EXPECT_TRUE(no_message());
  clock.advance(30s);
  auto ping = relay.read_message(deadline_after(20s));
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(ping->data, R"({"t":"ping"})");
  // A pong clears the count but not the timer.
  clock.advance(10s);
  ASSERT_TRUE(relay.send_text(R"({"t":"pong","extra":1})", deadline_after(1s)).ok());
  ASSERT_TRUE(relay.send_text("pong", deadline_after(1s)).ok());
  auto text = run.next(20s);
  ASSERT_TRUE(std::holds_alternative<RelayEvent::Text>(text.v));
  EXPECT_EQ(std::get<RelayEvent::Text>(text.v).text, "pong");
  clock.advance(20s);  // 60 s: the second ping, one unanswered
  ASSERT_TRUE(relay.read_message(deadline_after(20s)).ok());
  clock.advance(30s);  // 90 s: the third, two unanswered
  ASSERT_TRUE(relay.read_message(deadline_after(20s)).ok());
  clock.advance(30s);  // 120 s: gives up
  EXPECT_EQ(closed_reason(run.next(20s)), "2 keepalive pings unanswered");
}

TEST(RelayLoop, EndsAfterNinetySilentSeconds) {
  auto pair = ws_pair();
  ManualClock clock;
  RelayLoopOptions opt;
  opt.keepalive = true;
  opt.clock = &clock;
  LoopRun run(std::move(pair.client), opt);
  ASSERT_TRUE(loop_started(pair.server, run));
  for (int i = 0; i < 3; ++i) {
    clock.advance(30s);
    if (i < 2) {
      ASSERT_TRUE(pair.server.read_message(deadline_after(20s)).ok());
    }
  }
  EXPECT_EQ(closed_reason(run.next(20s)), "2 keepalive pings unanswered");
}

TEST(RelayLoop, CloseFramesAndDrops) {
  {
    auto pair = ws_pair();
    LoopRun run(std::move(pair.client), {});
    ASSERT_TRUE(pair.server.send_close(1008, "x", deadline_after(1s)).ok());
    EXPECT_EQ(closed_reason(run.next()), "(1008) x");
  }
  {
    auto pair = ws_pair();
    LoopRun run(std::move(pair.client), {});
    ASSERT_TRUE(pair.server.send_close(std::nullopt, "", deadline_after(1s)).ok());
    EXPECT_EQ(closed_reason(run.next()), "peer closed");
  }
  {
    auto pair = ws_pair();
    LoopRun run(std::move(pair.client), {});
    pair.server.close();
    EXPECT_EQ(closed_reason(run.next()), "closed");
  }
}

TEST(RelayLoop, DroppingTheLastSocketClosesAndAFalseAnswerStops) {
  {
    auto pair = ws_pair();
    LoopRun run(std::move(pair.client), {});
    run.socket.reset();
    auto close = pair.server.read_message(deadline_after(2s));
    ASSERT_TRUE(close.ok());
    EXPECT_EQ(close->kind, WsKind::Close);
    EXPECT_FALSE(close->close_code);
    // Our server end answered the close, without a code.
    EXPECT_EQ(closed_reason(run.next()), "peer closed");
  }
  {
    auto pair = ws_pair();
    LoopRun run(std::move(pair.client), {}, {}, /*answer=*/false);
    ASSERT_TRUE(pair.server.send_binary(std::string("\x01\x02\0\0\0\x07", 6), deadline_after(1s)).ok());
    auto frame = run.next();
    ASSERT_TRUE(std::holds_alternative<RelayEvent::Frame>(frame.v));
    EXPECT_EQ(std::get<RelayEvent::Frame>(frame.v).stream_id, 7u);
    EXPECT_EQ(closed_reason(run.next()), "stopped");
  }
}

TEST(RelayLoop, WritesQueuedItemsAndNotifiesOnceBelowTheThreshold) {
  auto pair = ws_pair();
  std::atomic<int> drained{0};
  auto notify = std::make_shared<std::function<void()>>([&] { ++drained; });
  std::string big(70000, 'b');
  LoopRun run(std::move(pair.client), {}, notify);
  // Queue from this thread; the loop may already be writing.
  ASSERT_TRUE(run.socket->push(RelayOutgoing::binary(big)));
  ASSERT_TRUE(run.socket->push(RelayOutgoing::text("t")));
  auto first = pair.server.read_message(deadline_after(2s));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->data.size(), big.size());
  auto second = pair.server.read_message(deadline_after(2s));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->kind, WsKind::Text);
  EXPECT_EQ(drained.load(), 1);
  EXPECT_EQ(run.socket->in_flight(), 0u);
  ASSERT_TRUE(run.socket->push(RelayOutgoing::close()));
  EXPECT_EQ(pair.server.read_message(deadline_after(2s))->kind, WsKind::Close);
}

// A loop waiting on a quiet connection is woken by what is queued: with a
// read time-out of an hour, only the wake can get the items out.
TEST(RelayLoop, AnItemQueuedWhileTheLoopReadsGoesOutAtOnce) {
  auto pair = ws_pair();
  RelayLoopOptions opt;
  opt.read_wait = std::chrono::hours(1);
  LoopRun run(std::move(pair.client), opt);
  // Should a check fail, our end closes first, which ends the loop's read.
  struct CloseFirst {
    WebSocket& ws;
    ~CloseFirst() { ws.close(); }
  } close_first{pair.server};
  ASSERT_TRUE(loop_started(pair.server, run));
  for (std::string item : {"first", "second", "third"}) {
    ASSERT_TRUE(run.socket->push(RelayOutgoing::binary(item)));
    auto got = pair.server.read_message(deadline_after(20s));
    ASSERT_TRUE(got.ok()) << item << ": " << got.error().text;
    EXPECT_EQ(got->data, item);
  }
  ASSERT_TRUE(run.socket->push(RelayOutgoing::close()));
  // Read, the Close is answered and the loop ends on it.
  EXPECT_EQ(pair.server.read_message(deadline_after(20s))->kind, WsKind::Close);
  EXPECT_EQ(closed_reason(run.next(20s)), "peer closed");
}

TEST(RelayLoop, AnUndecodableMessageKeepsTheConnection) {
  auto pair = ws_pair();
  LoopRun run(std::move(pair.client), {});
  ASSERT_TRUE(pair.server.send_binary("12345", deadline_after(1s)).ok());
  auto e = run.next();
  ASSERT_TRUE(std::holds_alternative<RelayEvent::Undecodable>(e.v));
  ASSERT_TRUE(pair.server.send_binary(std::string("\x01\x01\0\0\0\0{\"t\":\"x\"}", 15), deadline_after(1s)).ok());
  EXPECT_TRUE(std::holds_alternative<RelayEvent::Control>(run.next().v));
}

// One honest run of the real 30-second keep-alive: pings at 30 and 60 s, the
// end at 90 s.
TEST(RelayLoopRealTime, KeepAliveGivesUpAfterNinetySeconds) {
  auto pair = ws_pair();
  RelayLoopOptions opt;
  opt.keepalive = true;
  auto start = std::chrono::steady_clock::now();
  LoopRun run(std::move(pair.client), opt);
  std::thread relay([&] {
    while (pair.server.read_message(deadline_after(100s)).ok()) {
    }
  });
  auto end = run.next(120s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(closed_reason(end), "2 keepalive pings unanswered");
  EXPECT_GE(took, 89s);
  EXPECT_LE(took, 100s);
  relay.join();
}

}  // namespace
}  // namespace vorn::yonder_transport
