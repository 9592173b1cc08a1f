// RFC 6455 over Stream: handshakes, framing, masking, the close exchange.
#include "vorn/yonder_transport/ws/websocket.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <sstream>
#include <cstring>

#include "vorn/base/base64.hpp"
#include "vorn/base/format.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/yonder/crypto/crypto.hpp"

namespace vorn::yonder_transport {

namespace http = boost::beast::http;

namespace {

// Data opcodes are below 8; close, ping and pong have bit 3 set, which parse_frame uses to spot
// control frames.
constexpr uint8_t kOpCont = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10;

// ASCII-only case folding; strings of different lengths are never equal.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Strips only spaces and tabs, the optional whitespace around HTTP list items.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits on commas and compares each trimmed item, so "keep-alive, Upgrade" contains "upgrade". An
// empty list never matches.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (iequals(trim_ows(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Only the first occurrence is read. An absent header and an empty one both give an empty view.
std::string_view field(const http::fields& f, std::string_view name) {
  auto it = f.find(boost::beast::string_view(name.data(), name.size()));
  if (it == f.end()) return {};
  auto v = it->value();
  return {v.data(), v.size()};
}

// Feeds bytes from the stream into a Beast parser until `done` says so.
// Bytes beyond the message go back to the stream.
template <class Parser, class Done>
IoResult<void> feed(Stream& stream, Parser& p, Deadline deadline, Done done, std::string_view what) {
  // pending holds bytes read but not yet taken by the parser. done() is checked before each read,
  // so nothing past the message is fetched once it is complete.
  std::array<char, 4096> buf;
  std::string pending;
  while (!done()) {
    auto n = stream.read_some(buf, deadline);
    if (!n.ok()) {
      if (n.error().kind == IoKind::TimedOut) return io_error(IoKind::TimedOut, "handshake interrupted");
      return n.error();
    }
    boost::beast::error_code ec;
    // EOF before any byte means the peer closed. After some bytes, put_eof lets the parser finish
    // a body that ends at close; an error there means the message was cut.
    if (*n == 0) {
      if (!p.got_some()) return io_error(IoKind::Closed, vorn::format("{}: connection closed", what));
      p.put_eof(ec);
      if (ec) return io_error(IoKind::Closed, vorn::format("{}: connection closed", what));
      break;
    }
    pending.append(buf.data(), *n);
    while (!pending.empty() && !done()) {
      size_t used = p.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      // need_more with nothing consumed means the parser waits for more input; when it consumed
      // some, the rest stays queued for the next put.
      if (ec == http::error::need_more) {
        ec = {};
        if (used == 0) break;
      }
      if (ec) return io_error(IoKind::Other, vorn::format("{}: {}", what, ec.message()));
      pending.erase(0, used);
      if (used == 0) break;
    }
  }
  // Leftover bytes go back to the stream. For example, a server that sends its 101 and a first
  // frame in one packet has that frame read later by read_message.
  if (!pending.empty()) stream.unread(pending);
  return {};
}

// offset picks the key byte for data that does not start at the mask's first byte; masking twice
// restores the input.
void xor_mask(char* data, size_t n, const uint8_t mask[4], size_t offset = 0) {
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(data[i] ^ mask[(i + offset) & 3]);
}

}  // namespace

// Appends the protocol's fixed GUID to the key, then takes SHA-1 and base64. The client uses it to
// check the answer, the server to build it.
std::string ws_accept_key(std::string_view key) {
  std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  auto digest = yonder::sha1(yonder::bytes_of(joined));
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<WebSocket, WsConnectError> WebSocket::client_handshake(Stream stream, const Url& url,
                                                              const std::optional<std::string>& token,
                                                              Deadline deadline, WsLimits limits) {
  // 16 random bytes give the 24-character base64 key the server must echo back through
  // ws_accept_key.
  std::array<uint8_t, 16> raw{};
  if (!yonder::random_bytes(raw).ok()) return WsConnectError{io_error(IoKind::Other, "no random key"), {}};
  std::string key = base64_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  http::request<http::empty_body> req{http::verb::get, url.target, 11};
  // Beast can throw on values it refuses, and that becomes an error here instead of leaving the
  // function.
  try {
    req.set(http::field::host, url.authority());
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, key);
    if (token) req.set(http::field::authorization, "Bearer " + *token);
  } catch (const std::exception& e) {
    return WsConnectError{io_error(IoKind::Other, vorn::format("invalid header value: {}", e.what())), {}};
  }
  // A header value holding a line break would split the request.
  if (token && token->find_first_of("\r\n") != std::string::npos)
    return WsConnectError{io_error(IoKind::Other, "invalid header value in authorization"), {}};
  std::ostringstream os;
  os << req;
  std::string head = os.str();
  if (auto w = stream.write_all(head, deadline); !w.ok()) return WsConnectError{w.error(), {}};

  http::response_parser<http::string_body> p;
  p.header_limit(static_cast<uint32_t>(limits.max_handshake));
  // 64 KiB caps a rejection body, which parse_relay_error turns into a code and message.
  p.body_limit(64 * 1024);
  bool want_body = false;
  // A 101 stops at the end of the header, so frame bytes are never fed to the HTTP parser. Any
  // other status also reads its body for the rejection report.
  auto fed = feed(
      stream, p, deadline,
      [&] {
        if (!p.is_header_done()) return false;
        if (p.get().result_int() == 101) return true;
        want_body = true;
        return p.is_done();
      },
      "WebSocket handshake");
  // A rejection whose body was cut short still counts as a rejection when its header was parsed,
  // so the status is reported rather than the read error.
  if (!fed.ok() && !(want_body && p.is_header_done())) return WsConnectError{fed.error(), {}};
  auto& res = p.get();
  if (res.result_int() != 101) {
    return WsConnectError{io_error(IoKind::Other, vorn::format("HTTP error: {}", res.result_int())),
                          WsRejected{static_cast<uint16_t>(res.result_int()), res.body()}};
  }
  if (!iequals(field(res, "Upgrade"), "websocket") || !has_token(field(res, "Connection"), "upgrade"))
    return WsConnectError{io_error(IoKind::Other, "WebSocket handshake: missing upgrade headers"), {}};
  if (field(res, "Sec-WebSocket-Accept") != ws_accept_key(key))
    return WsConnectError{io_error(IoKind::Other, "WebSocket handshake: wrong Sec-WebSocket-Accept"), {}};
  // No extension or subprotocol was offered, so any in the reply fails the handshake.
  if (!field(res, "Sec-WebSocket-Extensions").empty() || !field(res, "Sec-WebSocket-Protocol").empty())
    return WsConnectError{io_error(IoKind::Other, "WebSocket handshake: unrequested extension or protocol"), {}};
  // true makes this the client side: outgoing frames are masked and incoming ones must not be.
  return WebSocket(std::move(stream), true, limits);
}

// Reads only the request head, checks the upgrade headers and answers 101; no extension or
// subprotocol is ever agreed.
IoResult<WebSocket> WebSocket::server_handshake(Stream stream, Deadline deadline, WsLimits limits) {
  http::request_parser<http::empty_body> p;
  p.header_limit(static_cast<uint32_t>(limits.max_handshake));
  auto fed = feed(
      stream, p, deadline, [&] { return p.is_header_done(); }, "WebSocket handshake");
  if (!fed.ok()) return fed.error();
  // Reached when the peer closed after part of a header: feed stops without error, but the header
  // is incomplete.
  if (!p.is_header_done()) return io_error(IoKind::Closed, "WebSocket handshake: connection closed");
  auto& req = p.get();
  if (req.method() != http::verb::get || req.version() < 11)
    return io_error(IoKind::Other, "WebSocket handshake: not a GET over HTTP/1.1");
  if (!has_token(field(req, "Connection"), "upgrade"))
    return io_error(IoKind::Other, "WebSocket handshake: no Connection: Upgrade");
  if (!iequals(field(req, "Upgrade"), "websocket"))
    return io_error(IoKind::Other, "WebSocket handshake: no Upgrade: websocket");
  if (field(req, "Sec-WebSocket-Version") != "13")
    return io_error(IoKind::Other, "WebSocket handshake: unsupported Sec-WebSocket-Version");
  std::string_view key = field(req, "Sec-WebSocket-Key");
  if (key.empty()) return io_error(IoKind::Other, "WebSocket handshake: no Sec-WebSocket-Key");
  // The reply is written by hand with exactly the three upgrade headers and no others.
  std::string reply = vorn::format(
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      ws_accept_key(key));
  if (auto w = stream.write_all(reply, deadline); !w.ok()) return w.error();
  return WebSocket(std::move(stream), false, limits);
}

// Returns false, leaving in_ untouched, until a whole frame is buffered; true consumes one frame
// into payload. A 300-byte masked client frame has 126 in its length byte, two length bytes and a
// 4-byte mask: 8 header bytes, 308 in all.
IoResult<bool> WebSocket::parse_frame(uint8_t& opcode, bool& fin, std::string& payload) {
  if (in_.size() < 2) return false;
  auto b = reinterpret_cast<const uint8_t*>(in_.data());
  fin = b[0] & 0x80;
  if (b[0] & 0x70) return io_error(IoKind::Other, "WebSocket: reserved bits set");
  opcode = b[0] & 0x0f;
  bool masked = b[1] & 0x80;
  uint64_t len = b[1] & 0x7f;
  size_t pos = 2;
  if (len == 126) {
    if (in_.size() < 4) return false;
    len = (uint64_t(b[2]) << 8) | b[3];
    pos = 4;
  } else if (len == 127) {
    if (in_.size() < 10) return false;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
    pos = 10;
  }
  // Clients must mask and servers must not, so a frame masked "our way" is refused.
  if (masked == client_)
    return io_error(IoKind::Other,
                    client_ ? "WebSocket: masked frame from server" : "WebSocket: unmasked frame from client");
  bool control = opcode & 0x8;
  // Control frames must be unfragmented and at most 125 bytes, so they can arrive between
  // fragments of a data message.
  if (control && (len > 125 || !fin)) return io_error(IoKind::Other, "WebSocket: bad control frame");
  if (len > limits_.max_frame) return io_error(IoKind::Other, "WebSocket: frame too large");
  // Checked against the data collected so far as soon as the header is in, so an oversized message
  // fails before its payload is read.
  if (!control && partial_.size() + len > limits_.max_message)
    return io_error(IoKind::Other, "WebSocket: message too large");
  uint8_t mask[4] = {};
  if (masked) {
    if (in_.size() < pos + 4) return false;
    std::memcpy(mask, b + pos, 4);
    pos += 4;
  }
  if (in_.size() < pos + len) return false;
  payload.assign(in_, pos, len);
  if (masked) xor_mask(payload.data(), payload.size(), mask);
  in_.erase(0, pos + len);
  return true;
}

// Loops over buffered frames and socket reads. Pings are answered here and pongs dropped, so
// callers see only whole data messages and close.
IoResult<WsMessage> WebSocket::read_message(Deadline deadline, int wake_fd) {
  std::array<char, 16384> buf;
  for (;;) {
    uint8_t op = 0;
    bool fin = false;
    std::string payload;
    auto got = parse_frame(op, fin, payload);
    if (!got.ok()) return got.error();
    if (!*got) {
      // A readable wake_fd ends the wait early, which returns an error from read_some; relay_loop
      // passes its outbox pipe here.
      auto n = stream_.read_some(buf, deadline, wake_fd);
      if (!n.ok()) return n.error();
      if (*n == 0) return io_error(IoKind::Closed, "connection closed");
      // Counts every raw byte, headers and control frames included; relay_loop's pre-admission
      // budget reads this total.
      received_ += *n;
      in_.append(buf.data(), *n);
      continue;
    }
    switch (op) {
      case kOpPing:
        // Once a close went out, pings are no longer answered.
        if (!close_sent_) {
          if (auto w = send_frame(kOpPong, payload, deadline_after(std::chrono::seconds(15))); !w.ok())
            return w.error();
        }
        continue;
      case kOpPong: continue;
      case kOpClose: {
        WsMessage m{WsKind::Close, {}, std::nullopt};
        // A close payload shorter than 2 bytes leaves close_code empty and data empty.
        if (payload.size() >= 2) {
          m.close_code = static_cast<uint16_t>((uint8_t(payload[0]) << 8) | uint8_t(payload[1]));
          m.data = utf8_lossy(std::string_view(payload).substr(2));
        }
        // The peer's code is echoed without a reason, only if this side had not closed first.
        if (!close_sent_) (void)send_close(m.close_code, "", deadline_after(std::chrono::seconds(1)));
        return m;
      }
      case kOpText:
      case kOpBinary:
        // A new text or binary frame while a fragmented message is open breaks framing order.
        if (partial_op_) return io_error(IoKind::Other, "WebSocket: new message inside a fragmented one");
        partial_op_ = op;
        partial_ = std::move(payload);
        break;
      case kOpCont:
        if (!partial_op_) return io_error(IoKind::Other, "WebSocket: continuation without a message");
        partial_ += payload;
        break;
      default: return io_error(IoKind::Other, vorn::format("WebSocket: unknown opcode {}", int(op)));
    }
    if (!fin) continue;
    WsMessage m{*partial_op_ == kOpText ? WsKind::Text : WsKind::Binary, std::move(partial_), std::nullopt};
    partial_.clear();
    partial_op_.reset();
    // UTF-8 is checked only on the whole message, because fragment boundaries may split a
    // character.
    if (m.kind == WsKind::Text && !utf8_is_valid(m.data))
      return io_error(IoKind::Other, "WebSocket: text is not UTF-8");
    return m;
  }
}

// Always sends one final frame. 14 is the largest header: 2 fixed bytes, 8 length bytes and a
// 4-byte mask.
IoResult<void> WebSocket::send_frame(uint8_t opcode, std::string_view payload, Deadline deadline) {
  std::string frame;
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<char>(0x80 | opcode));
  uint8_t maskbit = client_ ? 0x80 : 0;
  // 200 bytes take the 126 form with length bytes 0x00 0xC8; 70000 bytes take the 8-byte form.
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(maskbit | payload.size()));
  } else if (payload.size() <= 0xffff) {
    frame.push_back(static_cast<char>(maskbit | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    frame.push_back(static_cast<char>(maskbit | 127));
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((uint64_t(payload.size()) >> (8 * i)) & 0xff));
  }
  size_t start = frame.size();
  uint8_t mask[4] = {};
  // Each client frame gets a fresh random mask.
  if (client_) {
    if (!yonder::random_bytes(mask).ok()) return io_error(IoKind::Other, "no random mask");
    frame.append(reinterpret_cast<const char*>(mask), 4);
    start += 4;
  }
  frame.append(payload);
  if (client_) xor_mask(frame.data() + start, payload.size(), mask);
  return stream_.write_all(frame, deadline);
}

IoResult<void> WebSocket::send_text(std::string_view text, Deadline deadline) {
  return send_frame(kOpText, text, deadline);
}

IoResult<void> WebSocket::send_binary(std::string_view bytes, Deadline deadline) {
  return send_frame(kOpBinary, bytes, deadline);
}

// close_sent_ is set before writing, so even a failed send stops pong replies. The reason is cut
// to 123 bytes so code plus reason fits the 125-byte control limit, and a reason without a code is
// dropped.
IoResult<void> WebSocket::send_close(std::optional<uint16_t> code, std::string_view reason, Deadline deadline) {
  close_sent_ = true;
  std::string payload;
  if (code) {
    payload.push_back(static_cast<char>(*code >> 8));
    payload.push_back(static_cast<char>(*code & 0xff));
    payload.append(reason.substr(0, 123));
  }
  return send_frame(kOpClose, payload, deadline);
}

}  // namespace vorn::yonder_transport
