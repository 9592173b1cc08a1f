// relay_connect, parse_relay_error and relay_loop.
#include "vorn/yonder_transport/relay/connection.hpp"

#include "vorn/base/format.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/quillon/unicode.hpp"

namespace vorn::yonder_transport {

std::string relay_ws_url(std::string_view base) {
  if (base.starts_with("https://")) return "wss://" + std::string(base.substr(8));
  if (base.starts_with("http://")) return "ws://" + std::string(base.substr(7));
  return std::string(base);
}

// Connects step by step: parse the URL, check the bearer rule, open TCP, add TLS for wss, then run
// the WebSocket upgrade. The early failures carry no rejection. Only the handshake's own error can
// carry the HTTP status and body that parse_relay_error reads.
Result<WebSocket, RelayConnectError> relay_connect(const std::string& url, const std::optional<std::string>& token,
                                                   Duration timeout, const std::shared_ptr<TlsClientContext>& tls) {
  auto parsed = parse_url(url);
  if (!parsed.ok()) return RelayConnectError{io_error(IoKind::Other, parsed.error_text()), {}};
  const Url& u = *parsed;
  // The token rule is checked before any socket is opened, so a refused URL never reaches the
  // network.
  if (token && !bearer_allowed(u, nullptr))
    return RelayConnectError{
        io_error(IoKind::Other, vorn::format("refusing to send the bearer token in clear to {}", u.host)), {}};
  auto stream = Stream::connect_tcp(u.host, u.effective_port(), timeout);
  if (!stream.ok()) return RelayConnectError{stream.error(), {}};
  // The TLS and upgrade steps share one deadline of at least one second. For example, a 200 ms
  // timeout still gives them 1 s, while the TCP connect above used the 200 ms as given.
  Duration io_limit = std::max<Duration>(timeout, std::chrono::seconds(1));
  Deadline deadline = deadline_after(io_limit);
  if (u.scheme == "wss") {
    // A context passed by the caller wins; otherwise the system roots are loaded on each call.
    auto ctx = tls ? tls : TlsClientContext::load_system();
    if (auto r = stream->start_tls(ctx, u.host, deadline); !r.ok()) return RelayConnectError{r.error(), {}};
  } else if (u.scheme != "ws") {
    return RelayConnectError{io_error(IoKind::Other, vorn::format("unsupported URL scheme {}", u.scheme)), {}};
  }
  return WebSocket::client_handshake(std::move(*stream), u, token, deadline);
}

// Yields a value only when the server answered the upgrade with a non-101 HTTP response; socket,
// TLS and URL failures give nullopt.
std::optional<RelayUpgradeError> parse_relay_error(const RelayConnectError& error) {
  if (!error.rejected) return std::nullopt;
  RelayUpgradeError out;
  out.status = error.rejected->status;
  std::string body = utf8_lossy(error.rejected->body);
  std::optional<std::string> message;
  // The code stays "upgrade_failed" unless the body is a JSON object holding a string "error".
  out.code = "upgrade_failed";
  if (auto v = JsonValue::parse(body); v.ok() && v->is_object()) {
    if (auto* e = v->get("error"); e && e->is_string()) out.code = *e->as_string();
    if (auto* m = v->get("message"); m && m->is_string()) message = *m->as_string();
  }
  // A body of {"error":"bad_token"} gives code bad_token and, with no "message", the whole trimmed
  // JSON as the message. A plain body "  nope\n" gives code upgrade_failed and message "nope".
  out.message = message ? *message : std::string(quillon::trim_white_space(body));
  return out;
}

namespace {

// Per-loop state over references the loop owns. Once closing is set, a close frame has gone out,
// and the loop only waits for the peer's reply or a read time-out.
struct LoopState {
  WebSocket& ws;
  RelayOutbox& outbox;
  const RelayLoopOptions& opt;
  bool closing = false;

  // Each call starts a new deadline, so every send gets the full send_timeout rather than a shared
  // remainder.
  Deadline send_deadline() const { return deadline_after(std::chrono::duration_cast<Duration>(opt.send_timeout)); }

  // Subtracts sent bytes from the counter that RelaySocket::push raises on other threads. The
  // compare-exchange retry keeps concurrent adds from being lost, and the result is clamped at
  // zero.
  void count_down(size_t n) {
    uint64_t before = outbox.in_flight->load();
    uint64_t after;
    do {
      after = before >= n ? before - n : 0;
    } while (!outbox.in_flight->compare_exchange_weak(before, after));
    // on_drain fires only on the step that crosses below kDrainThreshold. Going from exactly the
    // threshold to one below fires it; draining further while already below does not.
    if (before >= kDrainThreshold && after < kDrainThreshold && outbox.on_drain && *outbox.on_drain)
      (*outbox.on_drain)();
  }

  // The send result is ignored. closing is set either way, so a failed close still ends at the
  // next read time-out.
  void start_closing() {
    (void)ws.send_close(std::nullopt, "", send_deadline());
    closing = true;
  }

  // Sends everything queued; a Closed event when a send failed. The wake is
  // cleared first: an item queued from here on wakes the next read.
  std::optional<RelayEvent::Closed> drain(bool& was_empty) {
    // was_empty stays true only if no item at all was taken this call; the keepalive uses it to
    // skip pings on a busy link.
    was_empty = true;
    if (outbox.wake) wake_pipe_clear(outbox.wake->read.get());
    for (;;) {
      auto got = outbox.rx.try_recv();
      // A closed channel, meaning every sending half is gone, is treated like an explicit Close
      // item.
      if (got.closed()) {
        start_closing();
        return std::nullopt;
      }
      // Any other non-ok result means the queue is empty for now.
      if (!got.ok()) return std::nullopt;
      was_empty = false;
      RelayOutgoing& item = *got.value;
      if (item.kind == RelayOutgoing::Kind::Close) {
        start_closing();
        return std::nullopt;
      }
      // Bytes are released before the send, so a failed send still lowers the in-flight count.
      if (!item.data.empty()) count_down(item.data.size());
      auto sent = item.kind == RelayOutgoing::Kind::Binary ? ws.send_binary(item.data, send_deadline())
                                                           : ws.send_text(item.data, send_deadline());
      if (!sent.ok()) return RelayEvent::Closed{std::nullopt, sent.error().text};
    }
  }
};

// Only a JSON object whose "t" is the string "pong" counts. Such replies reset the keepalive
// counter and never reach the handler.
bool is_pong(const std::string& text) {
  auto v = JsonValue::parse(text);
  if (!v.ok() || !v->is_object()) return false;
  auto* t = v->get("t");
  return t && t->is_string() && *t->as_string() == "pong";
}

}  // namespace

// Each turn drains the outbox and maybe pings, checks the admission limits, then blocks in
// read_message for at most read_wait or until the wake pipe fires. Every exit path sets end first,
// so the handler's last event is one Closed.
void relay_loop(WebSocket ws, RelayOutbox outbox, const RelayLoopOptions& opt, RelayEventHandler handler) {
  LoopState st{ws, outbox, opt};
  const Clock& clock = *opt.clock;
  MonotonicTime last_ping = clock.monotonic();
  // opt.since lets the first-message deadline count from an earlier moment, such as the accept,
  // instead of from here.
  MonotonicTime started = opt.since.value_or(last_ping);
  int unanswered = 0;
  // With none of the first-message options set, the loop starts as if the first message had been
  // seen, and no pre-admission rule applies.
  bool first_seen = !opt.first_message_limit && !opt.first_message_timeout && !opt.admitted;
  size_t normal_limit = ws.max_message();
  // The first-message limit can only lower the message size, never raise it above the socket's
  // normal limit.
  if (opt.first_message_limit) ws.set_max_message(std::min(normal_limit, *opt.first_message_limit));
  // The gate opens on the runtime's thread; the limits lift on this one.
  auto lift_if_admitted = [&] {
    // admitted is an atomic set on another thread, so this polls it once before and once after
    // each read.
    if (!first_seen && opt.admitted && opt.admitted->load()) {
      first_seen = true;
      ws.set_max_message(normal_limit);
    }
  };
  std::optional<RelayEvent::Closed> end;
  // Pings and fragments count too, not only whole messages.
  auto over_budget = [&] {
    // Applies only in gated mode with a byte budget. It compares raw socket bytes, frame headers
    // and control frames included, against the budget.
    if (first_seen || !opt.admitted || !opt.pre_admission_bytes || ws.bytes_received() <= *opt.pre_admission_bytes)
      return false;
    end = RelayEvent::Closed{std::nullopt, "too much before authentication"};
    return true;
  };

  while (!end) {
    if (!st.closing) {
      bool empty = true;
      end = st.drain(empty);
      if (end) break;
      MonotonicTime now = clock.monotonic();
      if (opt.keepalive && empty && !st.closing && now - last_ping >= opt.ping_interval) {
        if (unanswered >= 2) {
          end = RelayEvent::Closed{std::nullopt, vorn::format("{} keepalive pings unanswered", unanswered)};
          break;
        }
        if (auto s = ws.send_text("{\"t\":\"ping\"}", st.send_deadline()); !s.ok()) {
          end = RelayEvent::Closed{std::nullopt, s.error().text};
          break;
        }
        last_ping = now;
        ++unanswered;
      }
    }
    lift_if_admitted();
    if (over_budget()) break;
    // Measured from started, so time spent before the loop counts when opt.since is given.
    if (!first_seen && opt.first_message_timeout && clock.monotonic() - started >= *opt.first_message_timeout) {
      end = RelayEvent::Closed{std::nullopt, "handshake interrupted"};
      break;
    }
    // A queued item ends the wait, so that it goes out at once; while closing
    // only the peer's answer or the time-out does.
    const int wake_fd = outbox.wake && !st.closing ? outbox.wake->read.get() : -1;
    auto msg = ws.read_message(deadline_after(std::chrono::duration_cast<Duration>(opt.read_wait)), wake_fd);
    if (!msg.ok()) {
      const IoError& e = msg.error();
      // A time-out while open just loops back to drain and ping. While closing, it ends the
      // connection as "closed".
      if (e.kind == IoKind::TimedOut) {
        if (st.closing) end = RelayEvent::Closed{std::nullopt, "closed"};
        continue;
      }
      end = RelayEvent::Closed{std::nullopt, e.kind == IoKind::Closed ? "closed" : e.text};
      break;
    }
    lift_if_admitted();
    // In gated mode the first message does not lift the limits, only the gate does, so the budget
    // is checked again. Ungated, the first message restores the normal size.
    if (!first_seen && opt.admitted) {
      if (over_budget()) break;
    } else if (!first_seen) {
      first_seen = true;
      ws.set_max_message(normal_limit);
    }
    std::optional<RelayEvent> event;
    switch (msg->kind) {
      // read_message has already echoed the close, so the loop just records the peer's code and
      // reason.
      case WsKind::Close:
        if (msg->close_code)
          end = RelayEvent::Closed{msg->close_code, msg->data};
        else
          end = RelayEvent::Closed{std::nullopt, "peer closed"};
        continue;
      case WsKind::Text:
        if (is_pong(msg->data)) {
          unanswered = 0;
          continue;
        }
        event = RelayEvent{RelayEvent::Text{std::move(msg->data)}};
        break;
      // CONTROL and undecodable frames come back as events too; only SessionData becomes a Frame.
      case WsKind::Binary: event = relay_decode_frame(msg->data); break;
    }
    // Until the gate opens a peer speaks the session protocol or nothing.
    if (!first_seen && opt.admitted && !std::holds_alternative<RelayEvent::Frame>(event->v)) {
      end = RelayEvent::Closed{std::nullopt, "not a session frame before authentication"};
      break;
    }
    // A handler returning false ends the loop after this event; the final Closed still follows.
    if (!handler(std::move(*event))) end = RelayEvent::Closed{std::nullopt, "stopped"};
  }
  // A close is sent with a short 200 ms deadline only when none went out yet.
  if (!st.closing && !ws.close_sent())
    (void)ws.send_close(std::nullopt, "", deadline_after(std::chrono::milliseconds(200)));
  // The handler and the outbox are reset before the socket closes, releasing the channel receiver
  // and anything the handler holds.
  handler(RelayEvent{std::move(*end)});
  handler = nullptr;
  outbox = RelayOutbox{};
  ws.close();
}

}  // namespace vorn::yonder_transport
