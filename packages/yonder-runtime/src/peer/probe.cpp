// The direct probe: connect, handshake and JOIN under one deadline, then
// hand the joined session over and run the connection.
#include "vorn/yonder_runtime/peer/probe.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "vorn/base/format.hpp"
#include "vorn/session_proto/words.hpp"
#include "vorn/yonder_transport/net/url.hpp"
#include "vorn/yonder_transport/relay/connection.hpp"

namespace vorn::yonder_runtime {

namespace yt = yonder_transport;
using namespace std::chrono_literals;

namespace {

// Only numeric IPv4 or IPv6 hosts pass, so probe_url refuses hostnames.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// What ends the handshake: nothing yet, success, or a failure's text.
enum class Step { Going, Joined };

// Handling stops at the first JoinOk or JoinFailed in the batch. Any events taken after it in that
// batch are dropped.
Result<Step> take_events(yonder::E2eSession& s) {
  for (auto& e : s.take_events()) {
    if (std::holds_alternative<yonder::ev::JoinOk>(e)) {
      // JOIN_OK opens only under the session keys; the check keeps it so.
      if (!s.peer_authenticated || !s.joined()) return make_error("the host did not complete the handshake");
      return Step::Joined;
    }
    if (auto* f = std::get_if<yonder::ev::JoinFailed>(&e))
      return make_error(vorn::format("JOIN_FAIL {} (tries_left {})", session_proto::to_word(f->reason),
                                     tries_left_text(f->tries_left)));
  }
  return Step::Going;
}

// HELLO and JOIN; the open WebSocket on success.
Result<yt::WebSocket> handshake(yonder::E2eSession& s, const std::string& url, std::chrono::nanoseconds limit) {
  // A single deadline covers the connect, every send and every read.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A connect that fails after the deadline has passed is reported as "timed out", whatever error
  // kind it carries.
  auto ws = yt::relay_connect(url, std::nullopt, std::chrono::duration_cast<yt::Duration>(limit));
  if (!ws.ok()) {
    // A peer that accepts and stays silent is the time limit running out.
    if (ws.error().io.kind == yt::IoKind::TimedOut || std::chrono::steady_clock::now() >= deadline)
      return make_error("timed out");
    return make_error(ws.error().io.text);
  }
  for (;;) {
    // Outbound frames are flushed before each read. HELLO therefore goes first, and replies to
    // frames received on one turn go out on the next.
    for (const auto& frame : s.take_outbound()) {
      auto sent = ws->send_binary(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()),
                                  deadline);
      if (!sent.ok()) return make_error(sent.error().text);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return make_error("timed out");
    // Each read waits at least 50 ms even when the deadline is nearer. For example, with 10 ms
    // left the read may run 40 ms past the deadline.
    auto msg = ws->read_message(std::max(deadline, now + 50ms));
    if (!msg.ok()) {
      if (msg.error().kind == yt::IoKind::TimedOut) return make_error("timed out");
      return make_error(msg.error().text);
    }
    if (msg->kind == yt::WsKind::Close) return make_error("closed: " + msg->data);
    // Text and other message kinds are ignored, as are binary messages that decode to a relay
    // event other than a frame.
    if (msg->kind == yt::WsKind::Binary) {
      RelayEvent event = yt::relay_decode_frame(msg->data);
      if (auto* f = std::get_if<RelayEvent::Frame>(&event.v)) {
        auto st = yonder::e2e_receive_frame(s, yonder::bytes_of(f->frame));
        if (!st.ok()) return make_error(st.error().text());
      }
    }
    auto step = take_events(s);
    if (!step.ok()) return std::move(step).error();
    if (*step == Step::Joined) return std::move(ws).value();
  }
}

}  // namespace

Result<std::string> probe_url(std::string_view addr) {
  std::string url = vorn::format("ws://{}/", addr);
  auto parsed = yt::parse_url(url);
  if (!parsed.ok() || !parsed->port || !parsed->userinfo.empty() || parsed->target != "/" ||
      !is_ip_literal(parsed->host))
    return make_error(vorn::format("not an address with a port: {}", addr));
  return url;
}

// After a successful handshake the session moves into the connected result, and the thread keeps
// the WebSocket. The driver sends through the new socket, and incoming events come back through
// peer_leg_event_handler under the probe's key, with keepalive off. If the report is refused, the
// WebSocket is closed and relay_loop never runs.
void direct_probe_thread(ProbeInputs in) {
  auto url = probe_url(in.addr);
  Result<yt::WebSocket> ws = url.ok() ? handshake(in.session, *url, in.limit) : Result<yt::WebSocket>(url.error());
  if (!ws.ok()) {
    in.report(DirectAttemptResult{DirectProbeResult{ws.error_text()}, in.key});
    return;
  }
  auto [socket, outbox] = yt::relay_outbox_new();
  DirectProbeConnected connected{std::move(in.session), std::move(socket), in.addr};
  if (!in.report(DirectAttemptResult{DirectProbeResult{std::move(connected)}, in.key})) {
    ws->close();
    return;
  }
  yt::RelayLoopOptions options;
  options.keepalive = false;
  yt::relay_loop(std::move(*ws), std::move(outbox), options, peer_leg_event_handler(std::move(in.legs), in.key));
}

}  // namespace vorn::yonder_runtime
