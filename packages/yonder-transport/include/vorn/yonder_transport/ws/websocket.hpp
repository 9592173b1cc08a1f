// Our RFC 6455 WebSocket: the client and server handshakes (HTTP through
// Boost.Beast's parser), framing with masking, fragmented messages, automatic
// pong and the close exchange. No extension or subprotocol is ever negotiated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/yonder_transport/net/stream.hpp"
#include "vorn/yonder_transport/net/url.hpp"

namespace vorn::yonder_transport {

struct WsLimits {
  size_t max_message = 64u << 20;
  size_t max_frame = 16u << 20;
  size_t max_handshake = 16u << 10;  // request or reply head
};

enum class WsKind { Text, Binary, Close };

struct WsMessage {
  WsKind kind = WsKind::Binary;
  std::string data;                  // payload, or the close reason
  std::optional<uint16_t> close_code;
};

// A refused client upgrade: the reply's status and body.
struct WsRejected {
  uint16_t status = 0;
  std::string body;
};

struct WsConnectError {
  IoError io;
  std::optional<WsRejected> rejected;  // only for an HTTP reply other than 101
};

class WebSocket {
 public:
  WebSocket() = default;
  WebSocket(Stream stream, bool client, WsLimits limits = {})
      : stream_(std::move(stream)), client_(client), limits_(limits) {}

  // Sends the upgrade request (with "authorization: Bearer ..." when a token
  // is given) and checks the reply.
  static Result<WebSocket, WsConnectError> client_handshake(Stream stream, const Url& url,
                                                            const std::optional<std::string>& token, Deadline deadline,
                                                            WsLimits limits = {});
  // Reads one upgrade request on any path and answers 101. Nothing is written
  // when the request is refused.
  static IoResult<WebSocket> server_handshake(Stream stream, Deadline deadline, WsLimits limits = {});

  // Waits until `deadline` for one whole text, binary or close message; pings
  // are answered and pongs dropped on the way. A time-out keeps what arrived;
  // `wake_fd` (unless -1) turning readable ends the wait as a time-out does.
  IoResult<WsMessage> read_message(Deadline deadline, int wake_fd = -1);
  IoResult<void> send_text(std::string_view text, Deadline deadline);
  IoResult<void> send_binary(std::string_view bytes, Deadline deadline);
  // A Close frame; without a code the frame has no payload.
  IoResult<void> send_close(std::optional<uint16_t> code, std::string_view reason, Deadline deadline);

  void set_max_message(size_t n) { limits_.max_message = n; }
  size_t max_message() const { return limits_.max_message; }
  bool close_sent() const { return close_sent_; }
  // Bytes taken from the stream since the handshake: frames of every kind.
  uint64_t bytes_received() const { return received_; }
  Stream& stream() { return stream_; }
  void close() { stream_.close(); }

 private:
  IoResult<void> send_frame(uint8_t opcode, std::string_view payload, Deadline deadline);
  // One complete frame out of in_, if there is one.
  IoResult<bool> parse_frame(uint8_t& opcode, bool& fin, std::string& payload);

  Stream stream_;
  bool client_ = true;
  WsLimits limits_;
  std::string in_;
  std::string partial_;
  std::optional<uint8_t> partial_op_;
  bool close_sent_ = false;
  uint64_t received_ = 0;
};

// The Sec-WebSocket-Accept value of a key.
std::string ws_accept_key(std::string_view key);

}  // namespace vorn::yonder_transport
