// remote.setEnabled, setTakeover, setSessionTimeout, intro.dismiss,
// attach.remoteAnswer and the account and security methods.
#include "vorn/yonder_runtime/runtime/task_requests.hpp"

#include <charconv>

#include "vorn/base/ascii.hpp"
#include "vorn/base/format.hpp"
#include "vorn/yonder_runtime/account/security.hpp"
#include "vorn/yonder_runtime/runtime/hooks.hpp"
#include "vorn/yonder_runtime/runtime/state.hpp"
#include "vorn/yonder_runtime/runtime/tasks.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"

namespace vorn::yonder_runtime {
namespace {

// Params that are not a JSON object, such as an array or null, give nullptr just like a missing
// member, so callers treat both alike.
const JsonValue* member(const JsonValue& params, std::string_view name) {
  return params.is_object() ? params.get(name) : nullptr;
}

// Wraps one setting as {"config": {key: value}}; for example ("remote-access", true) gives
// {"config":{"remote-access":true}}. It only shapes the reply and writes nothing to the store.
JsonValue config_reply(std::string_view key, JsonValue value) {
  JsonValue config = JsonValue::object();
  config[key] = std::move(value);
  JsonValue r = JsonValue::object();
  r["config"] = std::move(config);
  return r;
}

JsonValue save_failed(const Status& st) {
  return error_reply("save_failed", vorn::format("Could not save the setting: {}", st.error_text()));
}

// A JSON integer, or a text of decimal digits with an optional sign; other
// values and negative numbers count as 0.
std::uint64_t minutes_param(const JsonValue* v) {
  if (!v) return 0;
  // A JSON unsigned integer is returned as-is; a negative JSON integer, a float or a boolean is
  // neither u64 nor string and ends as 0.
  if (v->is_u64()) return *v->as_u64();
  const std::string* s = v->as_string();
  if (!s) return 0;
  std::string_view t = *s;
  bool negative = false;
  // std::from_chars for unsigned types takes no sign, so a leading '+' or '-' is stripped here and
  // the '-' remembered.
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // Rejects an empty text, a parse error (including overflow past uint64), trailing characters and
  // any '-'. For example "+15" gives 15, while "-5", "-0", " 15" and "15m" all give 0.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || negative) return 0;
  return out;
}

// Without a stored account the not-signed-in reply is queued at once and no worker starts.
// Otherwise a "yonder-api" worker runs the security call off the core thread with its own copies
// of the relay client and sender, and posts the outcome back as an ApiReply carrying reply_id; no
// reply is queued here.
void start_security_worker(RuntimeState& state, std::uint64_t reply_id, SecurityAction action) {
  if (!state_get_account(state.store)) return queue_reply(state, reply_id, not_signed_in_reply());
  runtime_spawn_worker(
      state, "yonder-api",
      [client = state.relay, sender = state.sender, reply_id, action = std::move(action)]() mutable {
        SecurityOutcome done = account_security_call(*client, action);
        (void)sender.send(msg::ApiReply{
            api::SecurityDone{reply_id, std::move(done.result), done.account_changed, done.refresh_account}});
      },
      {});
}

// Returns the reply to send, unless the approval goes out through send_remote_approval, which
// takes the reply_id; deferred is then set and the null return is ignored.
JsonValue remote_answer(RuntimeState& state, std::uint64_t reply_id, const JsonValue& params, bool& deferred) {
  auto host = param_text(params, "hostDeviceId");
  auto request_id = u64_param(params, "requestId");
  auto token = param_text(params, "token");
  if (!host || !request_id || !token) return validation_error("hostDeviceId, requestId and token are required");
  // Pending requests are keyed by the colon-joined host id, request id and token, so all three
  // must match the stored request.
  auto it = state.tasks.sealed_requests.find(format_colon_triple(*host, *request_id, *token));
  if (it == state.tasks.sealed_requests.end()) return error_reply("not_found", "That request is no longer waiting.");
  const JsonValue* exp = it->second.get("expiresAt");
  // Only a JSON integer counts; a missing or string expiresAt leaves expires_at empty and is
  // answered as expired.
  const auto expires_at = exp && (exp->is_u64() || exp->is_i64()) ? exp->as_i64() : std::nullopt;
  // Expiry is strict: with now_unix 1000, an expiresAt of 1000 is expired and 1001 is still
  // accepted.
  if (!expires_at || *expires_at <= static_cast<std::int64_t>(state.now_unix))
    return error_reply("expired", "That request expired.");
  // A missing or unreadable "allow" becomes a refusal.
  const bool allow = flexible_bool(member(params, "allow")).value_or(false);
  JsonValue answer = JsonValue::object();
  answer["v"] = 1;
  answer["type"] = "answer";
  answer["fromDeviceId"] = state.device_id;
  answer["hostDeviceId"] = *host;
  answer["requestId"] = *request_id;
  answer["token"] = *token;
  answer["expiresAt"] = *expires_at;
  answer["allow"] = allow;
  send_remote_approval(state, *host, answer, reply_id, allow);
  deferred = true;
  return nullptr;
}

}  // namespace

// Returns true once the method is one of its own and its reply has been queued or deferred, and
// false for anything else so the dispatcher tries the next handler.
bool handle_session_request(RuntimeState& state, std::uint64_t reply_id, std::string_view method,
                            const JsonValue& params) {
  if (method == "remote.setEnabled") {
    // Comparing the optional to true maps both a missing and an unreadable "enabled" to false.
    queue_reply(state, reply_id, config_reply("remote-access", flexible_bool(member(params, "enabled")) == true));
    return true;
  }
  if (method == "remote.setTakeover") {
    // A missing mode means "ask". Only ASCII letters are lowercased, so "ALWAYS" is accepted as
    // "always" while any other word gets a validation error.
    std::string mode = param_text(params, "mode").value_or("ask");
    for (char& c : mode)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (mode != "off" && mode != "ask" && mode != "always")
      queue_reply(state, reply_id, validation_error("takeover must be off, ask or always"));
    else
      queue_reply(state, reply_id, config_reply("remote-access-takeover", mode));
    return true;
  }
  if (method == "remote.setSessionTimeout") {
    // Bad input becomes 0 through minutes_param rather than a validation error.
    queue_reply(state, reply_id, config_reply("remote-access-session-timeout", minutes_param(member(params, "minutes"))));
    return true;
  }
  if (method == "remote.intro.dismiss") {
    // A missing choice is stored as "1".
    const std::string choice = param_text(params, "choice").value_or("1");
    // A choice that was not stored is not reported as dismissed.
    if (auto st = state_put_kv(state.store, kKeyIntroShown, choice); !st) {
      queue_reply(state, reply_id, save_failed(st));
      return true;
    }
    // Marked only after the store write, since remote_status reports intro_shown from the presence
    // of this key.
    runtime_mark_status_changed(state);
    // For "off" or "verify" with a signed-in account, the security worker's outcome becomes the
    // reply. The choice is already stored whatever that call returns.
    if ((choice == "off" || choice == "verify") && state_get_account(state.store))
      start_security_worker(state, reply_id, security::SetVerifyOnly{choice == "verify"});
    else
      queue_reply(state, reply_id, JsonValue::object());
    return true;
  }
  if (method == "remote.attach.remoteAnswer") {
    bool deferred = false;
    JsonValue r = remote_answer(state, reply_id, params, deferred);
    if (!deferred) queue_reply(state, reply_id, std::move(r));
    return true;
  }
  return false;
}

bool handle_account_request(RuntimeState& state, std::uint64_t reply_id, std::string_view method,
                            const JsonValue& params) {
  // security_action_from yields either an action or a ready error reply; an error is queued
  // directly and no worker is started.
  if (is_security_method(method)) {
    auto action = security_action_from(method, params);
    if (auto* err = std::get_if<JsonValue>(&action)) {
      queue_reply(state, reply_id, std::move(*err));
      return true;
    }
    start_security_worker(state, reply_id, std::get<SecurityAction>(std::move(action)));
    return true;
  }
  // The key is written before the in-memory flag is set, so wipe_recorded is never true without
  // the stored key.
  if (method == "remote.account.recordWipe") {
    // A wipe that was not recorded must not be reported as recorded.
    if (auto st = state_put_kv(state.store, kKeyWipePending, "1"); !st) {
      queue_reply(state, reply_id, save_failed(st));
      return true;
    }
    state.tasks.wipe_recorded = true;
    JsonValue ok = JsonValue::object();
    ok["ok"] = true;
    queue_reply(state, reply_id, std::move(ok));
    return true;
  }
  if (method == "remote.account.wipeAck") {
    // The pending-wipe key is cleared first, and the ack-pending key is written only if that
    // succeeds. If the second write fails, the pending-wipe key stays cleared and no ack is
    // started.
    Status st = state_put_kv(state.store, kKeyWipePending, std::nullopt);
    if (st) st = state_put_kv(state.store, kKeyWipeAckPending, "1");
    if (!st) {
      queue_reply(state, reply_id, save_failed(st));
      return true;
    }
    // spawn_wipe_ack takes the reply_id; no reply is queued here.
    spawn_wipe_ack(state, reply_id);
    return true;
  }
  if (method == "remote.account.removeDevice") {
    // Checks run in order (deviceId given, signed in, not this device), so a request naming this
    // device's own id gets "self" without any relay call.
    auto device = param_text(params, "deviceId");
    if (!device) {
      queue_reply(state, reply_id, validation_error("deviceId is required"));
      return true;
    }
    if (!state_get_account(state.store)) {
      queue_reply(state, reply_id, not_signed_in_reply());
      return true;
    }
    if (*device == state.device_id) {
      queue_reply(state, reply_id, error_reply("self", "That is this device. Sign out instead of removing it."));
      return true;
    }
    // wipe defaults to false and reaches the relay only through the path remove_device_path
    // builds.
    const bool wipe = flexible_bool(member(params, "wipe")).value_or(false);
    runtime_spawn_worker(
        state, "yonder-api",
        [client = state.relay, sender = state.sender, reply_id, path = remove_device_path(*device, wipe),
         device = *device]() mutable {
          // DELETE with no body; the raw result goes back with the device id and reply_id as a
          // DeviceRemoved message.
          auto result = client->relay_call_generic("DELETE", path, std::nullopt);
          (void)sender.send(msg::ApiReply{api::DeviceRemoved{device, std::move(result), reply_id}});
        },
        {});
    return true;
  }
  return false;
}

}  // namespace vorn::yonder_runtime
