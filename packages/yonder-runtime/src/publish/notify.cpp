/*
 * Builds one notification payload, seals it for each reachable pair whose pair_id matches the
 * target, and posts the result on the relay socket. Each sealed copy is keyed by the peer's device
 * ID inside a control frame. The call returns NotSealed if random bytes or every seal fail,
 * Offline if there is no socket or the push is refused, and Posted otherwise. Sealing always
 * happens before the connection is checked.
 */
#include "vorn/yonder_runtime/publish/notify.hpp"

#include "vorn/base/base64.hpp"
#include "vorn/base/format.hpp"
#include "vorn/yonder/session/frame.hpp"
#include "vorn/yonder/notification.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"
#include "vorn/yonder_runtime/state/pairs.hpp"

namespace vorn::yonder_runtime {

// The frame header is built with 0 and FrameKind::Control, and the JSON text follows it directly
// with no length or separator added here.
std::string notify_control_frame(const JsonValue& message) {
  yonder::Bytes header;
  yonder::append_frame_header(header, 0, yonder::FrameKind::Control);
  std::string out(header.begin(), header.end());
  message.write_to(out);
  return out;
}

NotifyPost post_notify(const NotifyEnv& env, const NotifyRequest& request) {
  // The 32 random bytes, base64url-encoded, become the event ID. The same ID goes into every
  // sealed payload and into the outer message.
  std::array<std::uint8_t, 32> id_bytes{};
  if (!env.random(id_bytes).ok()) {
    env.log(LogLevel::Error, "notification ID: could not read 32 random bytes from the OS");
    return NotifyPost::NotSealed;
  }
  const std::string event_id = base64url_encode(std::string_view(reinterpret_cast<const char*>(id_bytes.data()), 32));
  // expires_at is tick_unix plus 900; for example, a tick of 1000 gives 1900. The same value is
  // used both inside the sealed payload and in the outer message.
  const std::int64_t expires_at = env.tick_unix + 900;
  yonder::NotificationPayload payload;
  payload.title = request.title;
  payload.body = request.body;
  payload.pane_id = request.pane_id;
  payload.host_name = env.host_name;
  payload.ts = static_cast<std::int64_t>(env.wall_ms);
  payload.event_id = event_id;
  payload.expires_at = expires_at;
  payload.kind = request.kind;

  JsonValue payloads = JsonValue::object();
  const auto shares = state_get_shares(env.store);
  // A row whose keys cannot be loaded, or whose seal fails, is skipped. It contributes nothing and
  // does not stop the others.
  for (const auto& row : state_list_account_pairs(env.store)) {
    if (row.pair_id != request.target_pair_id || !state_pair_is_reachable(env.store, row)) continue;
    auto keys = state_load_pair_keys(env.store, row, shares);
    if (!keys) continue;
    auto sealed = yonder::seal_notification(keys->pair_secret, payload, env.random);
    if (!sealed.ok()) {
      env.log(LogLevel::Error, format("sealing notify for {}: {}", row.peer_name, sealed.error().text()));
      continue;
    }
    payloads[row.peer_device_id] = std::move(sealed).value();
  }
  // count is the number of devices that got a sealed copy. It is used both for the NotSealed check
  // and for the log line.
  const std::size_t count = payloads.as_object()->size();
  if (count == 0) return NotifyPost::NotSealed;

  JsonValue message = JsonValue::object();
  message["t"] = "notify";
  message["payloads"] = std::move(payloads);
  message["kind"] = request.kind;
  message["event_id"] = event_id;
  message["pane_id"] = request.pane_id;
  message["expires_at"] = expires_at;
  std::string frame = notify_control_frame(message);

  // A missing inbox and an empty one are both treated as offline.
  if (!env.inbox || !*env.inbox) {
    env.log(LogLevel::Warning, "notify: no relay connection to post it on");
    return NotifyPost::Offline;
  }
  yonder_transport::RelaySocket socket = **env.inbox;
  if (!socket.push(yonder_transport::RelayOutgoing::binary(std::move(frame)))) {
    env.log(LogLevel::Warning, "notify: no relay connection to post it on");
    return NotifyPost::Offline;
  }
  env.log(LogLevel::Info, format("CONTROL → notify kind={} to {} device(s)", request.kind, count));
  return NotifyPost::Posted;
}

}  // namespace vorn::yonder_runtime
