// What every relay-style WebSocket connection shares: the writing end
// (RelaySocket) and the loop's end (RelayOutbox) of one outgoing queue with
// its in-flight byte count and wake pipe, the events the loop reports, the
// frame classification and the CONTROL messages the host sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorn/base/channel.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/wake.hpp"

namespace vorn::yonder_transport {

struct RelayOutgoing {
  enum class Kind { Binary, Text, Close };
  Kind kind = Kind::Binary;
  std::string data;

  static RelayOutgoing binary(std::string bytes) { return {Kind::Binary, std::move(bytes)}; }
  static RelayOutgoing text(std::string s) { return {Kind::Text, std::move(s)}; }
  static RelayOutgoing close() { return {Kind::Close, {}}; }
};

using InFlight = std::shared_ptr<std::atomic<uint64_t>>;
using DrainNotifier = std::shared_ptr<std::function<void()>>;
// Both ends shared by the loop and every sending end, so that the read end
// is open for as long as anyone may write to it (no SIGPIPE).
using OutboxWake = std::shared_ptr<const WakePipe>;

// A copyable sending end; the loop closes the connection once every copy is gone.
class RelaySocket {
 public:
  RelaySocket(Sender<RelayOutgoing> tx, InFlight in_flight, OutboxWake wake)
      : tx_(std::move(tx)), in_flight_(std::move(in_flight)), wake_(std::move(wake)) {}

  // Adds a binary or text item's length to in_flight, queues it and wakes
  // the loop from its read. When the loop is gone the item is dropped,
  // in_flight set to 0 and false returned.
  bool push(RelayOutgoing item);
  uint64_t in_flight() const { return in_flight_->load(); }
  const InFlight& in_flight_counter() const { return in_flight_; }

 private:
  Sender<RelayOutgoing> tx_;
  InFlight in_flight_;
  OutboxWake wake_;  // may be empty
};

struct RelayOutbox {
  Receiver<RelayOutgoing> rx;
  InFlight in_flight;
  DrainNotifier on_drain;  // may be empty
  // Its read end is readable once an item was queued. Without it (no pipe
  // could be made) an item waits for the loop's read time-out.
  OutboxWake wake;
};

// The in-flight level under which a writer is told it may queue again.
inline constexpr uint64_t kDrainThreshold = 65536;

std::pair<RelaySocket, RelayOutbox> relay_outbox_new(DrainNotifier on_drain = {});

struct RelayEvent {
  struct Frame {
    uint32_t stream_id = 0;
    std::string frame;  // header included
  };
  struct Control {
    JsonValue value;
  };
  struct Text {
    std::string text;
  };
  struct Undecodable {
    std::string error;
  };
  struct Closed {
    std::optional<uint16_t> code;
    std::string reason;
  };
  std::variant<Frame, Control, Text, Undecodable, Closed> v;

  bool is_closed() const { return std::holds_alternative<Closed>(v); }
};

using RelayEventHandler = std::function<bool(RelayEvent)>;

// Frame of one binary message: session data (kind 2) with its stream id,
// CONTROL (kind 1) with its JSON, or Undecodable with the reason.
RelayEvent relay_decode_frame(std::string_view bytes);

struct ControlMessage {
  struct Kick {
    std::optional<uint32_t> stream_id;
    bool all = false;
  };
  enum class NotifyKind { NeedsInput, Finished, Error };
  struct Notify {
    std::map<std::string, std::string> payloads;
    NotifyKind kind = NotifyKind::Finished;
  };
  struct Ping {};
  std::variant<Kick, Notify, Ping> v;
};

// The CONTROL frame bytes of a message: 01 01 00 00 00 00 and the JSON.
std::string control_frame_bytes(const ControlMessage& message);
// Queues the frame on the socket; dropped silently when there is no socket
// or its loop is gone.
void relay_send_control(const std::optional<RelaySocket>& socket, ControlMessage message);

// First eight characters and "…", for log lines.
std::string short_id(std::string_view text);

// "relay/{}" and "direct/{}".
std::string relay_conn_text(uint32_t stream_id);
std::string direct_conn_text(uint64_t number);

}  // namespace vorn::yonder_transport
