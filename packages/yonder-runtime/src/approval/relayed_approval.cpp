/*
 * Builds, seals and checks the messages that relay an approval ask for a pane between this host
 * and the account's other trusted controller devices. approval_recipients picks which controller
 * peers get the ask. approval_request_message and approval_resolved_message build the JSON,
 * seal_approval_message carries its text as the body of a notification sealed with a pair secret,
 * and approval_post_body addresses the sealed string to one device. check_remote_approval takes
 * the reverse path for an incoming answer: it opens the payload with the sender's pair keys,
 * checks the sealed fields against the outer envelope and the RelayedApprovals record, and yields
 * the record's id with the allow flag.
 */
#include "vorn/yonder_runtime/approval/relayed_approval.hpp"

#include <algorithm>
#include <limits>

#include "vorn/yonder/notification.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"

namespace vorn::yonder_runtime {
namespace {

// Null when the member is absent, otherwise whatever as_string gives; the pointer refers into v
// and is only good while v is.
const std::string* text_member(const JsonValue& v, std::string_view name) {
  const JsonValue* m = v.get(name);
  return m ? m->as_string() : nullptr;
}

// An integer within the signed 64-bit range; floats and larger values are not.
std::optional<std::int64_t> i64_member(const JsonValue& v, std::string_view name) {
  const JsonValue* m = v.get(name);
  // A missing member or any kind other than u64 or i64 gives nullopt, so a fractional expiresAt
  // fails the caller's check.
  if (!m || !(m->is_u64() || m->is_i64())) return std::nullopt;
  return m->as_i64();
}

}  // namespace

// Keys come back only when the account is trusted and a pair row names device_id. The first
// matching row wins, and its keys are loaded together with the store's current shares.
std::optional<PairKeys> trusted_device_keys(const StateStore& store, std::string_view device_id) {
  auto account = state_get_account(store);
  if (!account || !account_is_trusted(*account)) return std::nullopt;
  for (const auto& row : state_list_account_pairs(store))
    if (row.peer_device_id == device_id) return state_load_pair_keys(store, row, state_get_shares(store));
  return std::nullopt;
}

// Device ids to send an ask to: each account pair's peer except the asking device and this device,
// kept only if it is a controller, not already listed, and has trusted keys, in pair-list order.
// Example: rows A (the asker), B (controller), B again and C (not a controller) give [B].
std::vector<std::string> approval_recipients(const StateStore& store, std::string_view asking_device,
                                             std::string_view own_device_id) {
  std::vector<std::string> out;
  for (const auto& row : state_list_account_pairs(store)) {
    const std::string& id = row.peer_device_id;
    if (id == asking_device || id == own_device_id || !state_is_controller(store, id)) continue;
    // The duplicate check runs first, so a repeated peer id never pays for a second key lookup.
    if (std::find(out.begin(), out.end(), id) != out.end() || !trusted_device_keys(store, id)) continue;
    out.push_back(id);
  }
  return out;
}

// fromDeviceId and hostDeviceId both carry this device's id, and an answer is later accepted only
// if its hostDeviceId equals own_device_id. permission is "type" only when the pair exists and
// allows typing; a missing pair gives "view".
JsonValue approval_request_message(const StateStore& store, const ApprovalAsk& ask, std::string_view own_device_id,
                                   std::string_view host_name, std::string_view token, std::int64_t expires_at) {
  const auto pair = state_get_pair(store, ask.pair_id);
  JsonValue m = JsonValue::object();
  m["v"] = 1;
  m["type"] = "request";
  m["fromDeviceId"] = own_device_id;
  m["hostDeviceId"] = own_device_id;
  m["requestId"] = ask.id;
  m["token"] = token;
  m["expiresAt"] = expires_at;
  m["hostName"] = host_name;
  m["deviceId"] = ask.device_id;
  m["deviceName"] = ask.device_name;
  m["platform"] = ask.platform;
  m["paneId"] = ask.pane_id;
  m["paneTitle"] = ask.pane_title;
  m["permission"] = pair && pair->allow_typing ? "type" : "view";
  return m;
}

// id is the request id. The token and expiresAt come from the stored record, so they match what
// the request message carried.
JsonValue approval_resolved_message(std::uint64_t id, std::string_view own_device_id, const RelayedApproval& record,
                                    std::string_view outcome) {
  JsonValue m = JsonValue::object();
  m["v"] = 1;
  m["type"] = "resolved";
  m["fromDeviceId"] = own_device_id;
  m["hostDeviceId"] = own_device_id;
  m["requestId"] = id;
  m["token"] = record.token;
  m["expiresAt"] = record.expires_at;
  m["outcome"] = outcome;
  return m;
}

// The JSON text is the notification body. ts is in milliseconds: now_unix 1000 becomes 1000000.
// paneId is copied only when the message holds it as text, so a resolved message sets none.
yonder::SessionResult<std::string> seal_approval_message(const Key32& pair_secret, const JsonValue& message,
                                                         std::string_view host_name, std::int64_t now_unix,
                                                         const yonder::RandomSource& random) {
  yonder::NotificationPayload carrier;
  carrier.title = "Vorn remote approval";
  carrier.body = message.dump();
  if (const std::string* pane = text_member(message, "paneId")) carrier.pane_id = *pane;
  carrier.host_name = std::string(host_name);
  carrier.ts = now_unix * 1000;
  return yonder::seal_notification(pair_secret, carrier, random);
}

// type is copied in the clear next to the sealed payload; check_remote_approval requires an
// incoming outer type to equal the sealed inner one. A message without type gets JSON null.
JsonValue approval_post_body(std::string_view to_device_id, std::string_view sealed, const JsonValue& message) {
  JsonValue body = JsonValue::object();
  body["to_device_id"] = to_device_id;
  body["payload"] = sealed;
  const JsonValue* type = message.get("type");
  body["type"] = type ? *type : JsonValue(nullptr);
  return body;
}

// Each check below must pass or the result is nullopt. The sender lookup and the size cap come
// before any decryption.
std::optional<ApprovalAnswer> check_remote_approval(const StateStore& store, const JsonValue& message,
                                                    std::string_view own_device_id, std::int64_t now_unix,
                                                    const RelayedApprovals& relayed) {
  const std::string* from_p = text_member(message, "from");
  const std::string from = from_p ? *from_p : std::string();
  auto keys = trusted_device_keys(store, from);
  if (!keys) return std::nullopt;

  const std::string* payload = text_member(message, "payload");
  // The size cap is applied before open_notification, so an oversized payload is never opened.
  if (payload && payload->size() > kApprovalPayloadMax) return std::nullopt;
  auto opened = yonder::open_notification(keys->pair_secret, payload ? *payload : std::string());
  if (!opened.ok()) return std::nullopt;
  auto inner_r = JsonValue::parse(opened.value().body);
  if (!inner_r.ok() || !inner_r.value().is_object()) return std::nullopt;
  const JsonValue& inner = inner_r.value();

  const JsonValue* v = inner.get("v");
  // v must be exactly the unsigned integer 1.
  if (!v || v->as_u64() != 1u || !v->is_u64()) return std::nullopt;
  const std::string* inner_from = text_member(inner, "fromDeviceId");
  // The sealed fromDeviceId must equal the outer from, which ties the inner sender to the key that
  // opened the payload.
  if (!inner_from || *inner_from != from) return std::nullopt;
  const JsonValue* request_id = inner.get("requestId");
  if (!request_id || !request_id->is_u64()) return std::nullopt;
  const std::string* host_device = text_member(inner, "hostDeviceId");
  const std::string* token = text_member(inner, "token");
  // The token must have exactly kApprovalTokenLength bytes; hostDeviceId is compared with
  // own_device_id further down.
  if (!host_device || !token || token->size() != kApprovalTokenLength) return std::nullopt;
  const auto expires_at = i64_member(inner, "expiresAt");
  if (!expires_at) return std::nullopt;

  const std::string* inner_type = text_member(inner, "type");
  const std::string* outer_type = text_member(message, "type");
  // The outer type must be present and equal the sealed type; a missing inner type compares as an
  // empty string.
  if (!outer_type || *outer_type != (inner_type ? *inner_type : std::string())) return std::nullopt;

  const auto role = state_get_peer_role(store, from);
  const std::string* from_role = text_member(message, "from_role");
  // The stored peer role and the envelope's from_role must both be absent, or both present and
  // equal.
  if (role.has_value() != (from_role != nullptr) || (role && *role != *from_role)) return std::nullopt;

  // Only an answer from a peer whose role is device goes on.
  if (*outer_type != "answer") return std::nullopt;
  if (role != "device") return std::nullopt;
  // expiresAt must lie in (now, now + kApprovalWindowSecs]. With now 1000 and a window of 300,
  // 1001 through 1300 pass, and 1000 or 1301 fail.
  if (!(now_unix < *expires_at && *expires_at <= now_unix + kApprovalWindowSecs)) return std::nullopt;
  if (*host_device != own_device_id) return std::nullopt;
  if (!state_is_controller(store, from)) return std::nullopt;
  // The answer must match an outstanding record by request id, by token (lengths first, then a
  // constant-time compare), and by exact expiry, and it must come from a device the ask was sent
  // to.
  auto it = relayed.find(*request_id->as_u64());
  if (it == relayed.end() || it->second.token.size() != token->size() ||
      !yonder::constant_time_equal(yonder::bytes_of(it->second.token), yonder::bytes_of(*token)) ||
      it->second.expires_at != *expires_at || !it->second.recipients.contains(from))
    return std::nullopt;
  // allow must be a JSON bool; the answer pairs it with the record's key.
  const JsonValue* allow = inner.get("allow");
  if (!allow || !allow->is_bool()) return std::nullopt;
  return ApprovalAnswer{it->first, *allow->as_bool()};
}

}  // namespace vorn::yonder_runtime
