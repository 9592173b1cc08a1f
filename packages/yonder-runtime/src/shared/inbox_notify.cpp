/*
 * Turns a relay inbox notify message into a Notification event. The outer fields are checked
 * first: an explicit false alert or a past expires_at drops the message. The payload is then
 * opened with the pair secret of the device named in from, and a sender with no pair or a payload
 * that won't open is logged and dropped. Where the sealed fields carry an event_id, kind or
 * expiry, they must match the outer fields and must not be past, or the message is dropped without
 * a log.
 */
#include "vorn/yonder_runtime/shared/inbox_notify.hpp"

#include "vorn/base/format.hpp"
#include "vorn/yonder/notification.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/state/pairs.hpp"
#include "vorn/yonder_transport/relay/socket.hpp"

namespace vorn::yonder_runtime {

namespace {

std::string text_or_empty(const JsonValue& m, std::string_view key) {
  const JsonValue* v = m.get(key);
  // Missing keys and non-string values both give an empty string, so a message without from or
  // payload still goes on to the pair lookup.
  return v && v->as_string() ? *v->as_string() : std::string();
}

// An integer above the signed range has not expired; any other kind of value
// is no expiry at all.
bool expired(const JsonValue* at, std::uint64_t now) {
  if (!at || !(at->is_u64() || at->is_i64())) return false;
  auto secs = at->as_i64();
  return secs && *secs <= static_cast<std::int64_t>(now);
}

}  // namespace

void handle_inbox_notify(RuntimeState& state, const JsonValue& m) {
  const JsonValue* alert = m.get("alert");
  // Only an explicit boolean false suppresses the notification; a missing alert or any other value
  // lets it through.
  if (alert && alert->as_bool() == std::optional<bool>(false)) return;
  if (expired(m.get("expires_at"), state.now_unix)) return;
  const std::string from = text_or_empty(m, "from");
  const std::string kind = text_or_empty(m, "kind");
  const std::string payload = text_or_empty(m, "payload");

  auto keys = state_pair_keys_for_device(state.store, from);
  if (!keys) {
    queue_log(state, LogLevel::Warning,
              vorn::format("notify from an unpaired device {}", yonder_transport::short_id(from)));
    return;
  }
  auto opened = yonder::open_notification(keys->pair_secret, payload);
  if (!opened) {
    queue_log(state, LogLevel::Warning,
              vorn::format("could not open a notification from {}: {}", keys->view.peer_name, opened.error().text()));
    return;
  }
  // The relay sees the outer fields in clear; they must agree with the sealed ones.
  const yonder::NotificationPayload& n = *opened;
  if (n.event_id) {
    const JsonValue* outer = m.get("event_id");
    if (!outer || !outer->as_string() || *outer->as_string() != *n.event_id) return;
  }
  if (n.kind && *n.kind != kind) return;
  if (n.expires_at && *n.expires_at <= static_cast<std::int64_t>(state.now_unix)) return;
  queue_event(state, ev::Notification{n.title, n.body, kind, n.pane_id, n.host_name, from});
}

}  // namespace vorn::yonder_runtime
