// The outgoing queue of a relay-style connection, frame classification and
// the CONTROL messages.
#include "vorn/yonder_transport/relay/socket.hpp"

#include "vorn/base/format.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/yonder/session/frame.hpp"

namespace vorn::yonder_transport {

// Non-Close items add their size to the shared counter before queueing, which count_down later
// subtracts. The wake ends the loop's blocking read so the item goes out at once. Returns false
// when the receiving side is gone.
bool RelaySocket::push(RelayOutgoing item) {
  if (item.kind != RelayOutgoing::Kind::Close) in_flight_->fetch_add(item.data.size());
  if (!tx_.send(std::move(item))) {
    in_flight_->store(0);
    return false;
  }
  if (wake_) wake_->handle->wake();
  return true;
}

// Both halves share the in-flight counter and the wake pipe. If the pipe cannot be made, wake is
// null, and the loop notices queued items only when its read_wait expires.
std::pair<RelaySocket, RelayOutbox> relay_outbox_new(DrainNotifier on_drain) {
  auto [tx, rx] = make_channel<RelayOutgoing>();
  auto in_flight = std::make_shared<std::atomic<uint64_t>>(0);
  auto pipe = wake_pipe_new();
  OutboxWake wake = pipe ? std::make_shared<const WakePipe>(std::move(*pipe)) : nullptr;
  return {RelaySocket(std::move(tx), in_flight, wake),
          RelayOutbox{std::move(rx), in_flight, std::move(on_drain), wake}};
}

namespace {

RelayEvent undecodable(std::string text) { return RelayEvent{RelayEvent::Undecodable{std::move(text)}}; }

}  // namespace

// SessionData frames pass through whole, header included. Any other valid header is read as
// exactly one JSON value after kFrameHeaderSize bytes, and trailing bytes make the frame
// undecodable.
RelayEvent relay_decode_frame(std::string_view bytes) {
  auto header = yonder::read_frame_header(yonder::bytes_of(bytes));
  if (!header.ok()) return undecodable("undecodable frame: " + header.error().text());
  if (header->kind == yonder::FrameKind::SessionData)
    return RelayEvent{RelayEvent::Frame{header->frame_id, std::string(bytes)}};
  JsonReader reader(bytes.substr(yonder::kFrameHeaderSize));
  JsonValue value;
  if (reader.read_value(value) && reader.finish()) return RelayEvent{RelayEvent::Control{std::move(value)}};
  return undecodable("CONTROL payload is not JSON: " + reader.error_text());
}

// Writes the fixed header, then one JSON object keyed "t". Kick{stream_id=5, all=false} gives
// {"t":"kick","stream_id":5} after the header. Any variant other than Kick or Notify is written as
// "ping".
std::string control_frame_bytes(const ControlMessage& message) {
  std::string out("\x01\x01\x00\x00\x00\x00", 6);
  JsonWriter w(out);
  w.begin_object().key("t");
  if (auto* kick = std::get_if<ControlMessage::Kick>(&message.v)) {
    w.string("kick");
    if (kick->stream_id) w.key("stream_id").u64(*kick->stream_id);
    if (kick->all) w.key("all").boolean(true);
  } else if (auto* notify = std::get_if<ControlMessage::Notify>(&message.v)) {
    w.string("notify").key("payloads").begin_object();
    for (const auto& [k, v] : notify->payloads) w.key(k).string(v);
    w.end_object().key("kind");
    switch (notify->kind) {
      case ControlMessage::NotifyKind::NeedsInput: w.string("needs-input"); break;
      case ControlMessage::NotifyKind::Finished: w.string("finished"); break;
      case ControlMessage::NotifyKind::Error: w.string("error"); break;
    }
  } else {
    w.string("ping");
  }
  w.end_object();
  return out;
}

// The frame is built before the socket check, and push runs on a copy of the socket.
void relay_send_control(const std::optional<RelaySocket>& socket, ControlMessage message) {
  std::string frame = control_frame_bytes(message);
  if (!socket) return;
  RelaySocket copy = *socket;
  copy.push(RelayOutgoing::binary(std::move(frame)));
}

// Keeps at most 8 decoded characters, so multibyte ones stay whole, and always appends an
// ellipsis. "abcdefghij" gives "abcdefgh…" and "ab" gives "ab…".
std::string short_id(std::string_view text) {
  std::string out;
  size_t count = 0;
  while (!text.empty() && count < 8) {
    auto c = utf8_decode_one(text);
    out.append(text.substr(0, c.len));
    text.remove_prefix(c.len);
    ++count;
  }
  return out + "\u2026";
}

std::string relay_conn_text(uint32_t stream_id) { return vorn::format("relay/{}", stream_id); }
std::string direct_conn_text(uint64_t number) { return vorn::format("direct/{}", number); }

}  // namespace vorn::yonder_transport
