// Notifications to the user's other devices: one NotificationPayload, sealed
// once per recipient under its pair secret, posted as a "notify" CONTROL
// frame on the relay inbox connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/yonder/crypto/crypto.hpp"
#include "vorn/yonder_runtime/messages/messages.hpp"
#include "vorn/yonder_runtime/state/db.hpp"
#include "vorn/yonder_transport/relay/socket.hpp"

namespace vorn::yonder_runtime {

struct NotifyRequest {
  std::string kind;
  std::string title;
  std::string body;
  std::string pane_id;
  std::string target_pair_id;
};

struct NotifyEnv {
  const StateStore& store;
  std::string host_name;
  std::uint64_t wall_ms = 0;     // the call's wall clock
  std::int64_t tick_unix = 0;    // the last tick's second
  const std::optional<yonder_transport::RelaySocket>* inbox = nullptr;  // none: not connected
  yonder::RandomSource random = yonder::random_bytes;
  std::function<void(LogLevel, std::string)> log;
};

// What became of one notification (the reason is logged where it says
// something). `Offline` also when the inbox connection was still listed but
// its loop had gone: the caller's answer must not blame the sealing.
enum class NotifyPost { Posted, NotSealed, Offline };
NotifyPost post_notify(const NotifyEnv& env, const NotifyRequest& request);

// The frame: 01 01 00 00 00 00 and the compact JSON of the message.
std::string notify_control_frame(const JsonValue& message);

}  // namespace vorn::yonder_runtime
