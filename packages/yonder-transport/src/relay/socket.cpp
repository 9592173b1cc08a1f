// The outgoing queue of a relay-style connection, frame classification and
// the CONTROL messages.
#include "vorn/yonder_transport/relay/socket.hpp"

#include "vorn/base/format.hpp"
#include "vorn/base/utf8.hpp"

namespace vorn::yonder_transport {

bool RelaySocket::push(RelayOutgoing item) {
  if (item.kind != RelayOutgoing::Kind::Close) in_flight_->fetch_add(item.data.size());
  if (tx_.send(std::move(item))) return true;
  in_flight_->store(0);
  return false;
}

std::pair<RelaySocket, RelayOutbox> relay_outbox_new(DrainNotifier on_drain) {
  auto [tx, rx] = make_channel<RelayOutgoing>();
  auto in_flight = std::make_shared<std::atomic<uint64_t>>(0);
  return {RelaySocket(std::move(tx), in_flight), RelayOutbox{std::move(rx), in_flight, std::move(on_drain)}};
}

namespace {

std::string hex2(uint8_t b) {
  static constexpr char hex[] = "0123456789abcdef";
  return {hex[b >> 4], hex[b & 15]};
}

RelayEvent undecodable(std::string text) { return RelayEvent{RelayEvent::Undecodable{std::move(text)}}; }

}  // namespace

RelayEvent relay_decode_frame(std::string_view bytes) {
  if (bytes.size() < 6)
    return undecodable(vorn::format("undecodable frame: frame is shorter than the 6-byte header ({} bytes)", bytes.size()));
  auto b = reinterpret_cast<const uint8_t*>(bytes.data());
  if (b[0] != 1) return undecodable("undecodable frame: unsupported frame version 0x" + hex2(b[0]));
  if (b[1] == 2) {
    uint32_t id = (uint32_t(b[2]) << 24) | (uint32_t(b[3]) << 16) | (uint32_t(b[4]) << 8) | b[5];
    return RelayEvent{RelayEvent::Frame{id, std::string(bytes)}};
  }
  if (b[1] == 1) {
    JsonReader reader(bytes.substr(6));
    JsonValue value;
    if (reader.read_value(value) && reader.finish()) return RelayEvent{RelayEvent::Control{std::move(value)}};
    return undecodable("CONTROL payload is not JSON: " + reader.error_text());
  }
  return undecodable("undecodable frame: unknown frame kind 0x" + hex2(b[1]));
}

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

void relay_send_control(const std::optional<RelaySocket>& socket, ControlMessage message) {
  std::string frame = control_frame_bytes(message);
  if (!socket) return;
  RelaySocket copy = *socket;
  copy.push(RelayOutgoing::binary(std::move(frame)));
}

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
