// remote.setEnabled, setTakeover, setSessionTimeout, intro.dismiss,
// attach.remoteAnswer and the account and security methods.
#include "vorn/yonder_runtime/tasks/task_requests.hpp"

#include <algorithm>
#include <charconv>

#include "vorn/base/ascii.hpp"
#include "vorn/base/format.hpp"
#include "vorn/yonder_runtime/account/security.hpp"
#include "vorn/yonder_runtime/host/connection.hpp"
#include "vorn/yonder_runtime/shared/hooks.hpp"
#include "vorn/yonder_runtime/publish/notify.hpp"
#include "vorn/yonder_runtime/state/pairs.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/tasks/tasks.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"

namespace vorn::yonder_runtime {
namespace {

const JsonValue* member(const JsonValue& params, std::string_view name) {
  return params.is_object() ? params.get(name) : nullptr;
}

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
  if (v->is_u64()) return *v->as_u64();
  const std::string* s = v->as_string();
  if (!s) return 0;
  std::string_view t = *s;
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || negative) return 0;
  return out;
}

void start_security_worker(RuntimeState& state, std::uint64_t reply_id, SecurityAction action) {
  if (!state_get_account(state.store)) return queue_reply(state, reply_id, not_signed_in_reply());
  runtime_spawn_worker(state, "yonder-api",
                       [client = state.relay, sender = state.sender, reply_id, action = std::move(action)]() mutable {
                         SecurityOutcome done = account_security_call(*client, action);
                         (void)sender.send(msg::ApiReply{api::SecurityDone{
                             reply_id, std::move(done.result), done.account_changed, done.refresh_account}});
                       },
                       {});
}

JsonValue remote_answer(RuntimeState& state, std::uint64_t reply_id, const JsonValue& params, bool& deferred) {
  auto host = param_text(params, "hostDeviceId");
  auto request_id = u64_param(params, "requestId");
  auto token = param_text(params, "token");
  if (!host || !request_id || !token) return validation_error("hostDeviceId, requestId and token are required");
  auto it = state.tasks.sealed_requests.find(format_colon_triple(*host, *request_id, *token));
  if (it == state.tasks.sealed_requests.end()) return error_reply("not_found", "That request is no longer waiting.");
  const JsonValue* exp = it->second.get("expiresAt");
  const auto expires_at = exp && (exp->is_u64() || exp->is_i64()) ? exp->as_i64() : std::nullopt;
  if (!expires_at || *expires_at <= static_cast<std::int64_t>(state.now_unix))
    return error_reply("expired", "That request expired.");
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

JsonValue handover(RuntimeState& state, const JsonValue& params) {
  auto pane = param_text(params, "paneId");
  auto pair_id = param_text(params, "pairId");
  if (!pane || !pair_id) return validation_error("paneId and pairId are required");
  auto pair = state_get_pair(state.store, *pair_id);
  if (!pair || pair->kind == PairKind::Guest) return error_reply("not_found", "No paired device " + *pair_id);
  // A handover lets the device attach without the owner's consent: only a
  // listed controller gets one, whatever the kind of its pair.
  if (!state_is_controller(state.store, pair->peer_device_id) || !state_pair_is_controller(state.store, *pair))
    return error_reply("managed_host", "Only a trusted GUI device can receive a handover.");
  if (!state.hosting) return error_reply("disabled", "Remote Access is off, so that device could not open the pane.");
  runtime_record_handover(state, *pair_id, *pane);
  NotifyEnv env{state.store, state.options.device_name, unix_ms(state.deps.clock->wall()),
                static_cast<std::int64_t>(state.now_unix), &state.relay_socket};
  if (state.deps.random) env.random = state.deps.random;
  env.log = [&state](LogLevel level, std::string text) { queue_log(state, level, std::move(text)); };
  const NotifyRequest request{"handover", state.options.device_name, "A pane was handed to this device", *pane,
                              *pair_id};
  switch (post_notify(env, request)) {
    case NotifyPost::Posted: {
      queue_log(state, LogLevel::Info, vorn::format("handed pane {} to {}", *pane, pair->peer_name));
      JsonValue ok = JsonValue::object();
      ok["ok"] = true;
      return ok;
    }
    case NotifyPost::NotSealed: return error_reply("seal_failed", "Could not seal the handover for that device.");
    case NotifyPost::Offline: break;
  }
  return error_reply("relay_offline", "Not connected to the relay.");
}

}  // namespace

bool handle_session_request(RuntimeState& state, std::uint64_t reply_id, std::string_view method,
                            const JsonValue& params) {
  if (method == "remote.pane.opened") {
    auto key = u64_param(params, "requestId");
    if (!key) {
      queue_reply(state, reply_id, validation_error("requestId is required"));
      return true;
    }
    auto pane = param_text(params, "paneId");
    const std::string error = param_text(params, "error").value_or("The host could not open a session.");
    queue_reply(state, reply_id,
                host_answer_pane_open(state, *key, pane, error)
                    ? JsonValue::object()
                    : error_reply("not_found", "That request is no longer waiting."));
    return true;
  }
  if (method == "remote.attach.answer") {
    auto id = u64_param(params, "requestId");
    if (!id) {
      queue_reply(state, reply_id, validation_error("requestId is required"));
      return true;
    }
    const bool allow = flexible_bool(member(params, "allow")).value_or(false);
    queue_reply(state, reply_id,
                runtime_decide_approval(state, *id, allow)
                    ? JsonValue::object()
                    : error_reply("not_found", "That request is no longer waiting."));
    return true;
  }
  if (method == "remote.pane.size") {
    auto pane = param_text(params, "paneId");
    if (!pane) {
      queue_reply(state, reply_id, validation_error("paneId is required"));
      return true;
    }
    const bool extend = flexible_bool(member(params, "extend")).value_or(false);
    JsonValue r = JsonValue::object();
    r["taken"] = runtime_host_size_claim(state, *pane, extend);
    r["size"] = pane_size_json(size_get_resolved(state.tasks.sizes, *pane));
    queue_reply(state, reply_id, std::move(r));
    return true;
  }
  if (method == "remote.handover") {
    queue_reply(state, reply_id, handover(state, params));
    return true;
  }
  if (method == "remote.sessions.disconnect") {
    auto pair = param_text(params, "pairId");
    if (!pair) {
      queue_reply(state, reply_id, validation_error("pairId is required"));
      return true;
    }
    bool revoked = false;
    for (const auto& share : state_get_shares(state.store)) {
      if (std::find(share.pair_ids.begin(), share.pair_ids.end(), *pair) == share.pair_ids.end()) continue;
      revoke_share(state, share.code, "revoked");
      revoked = true;
      break;
    }
    runtime_close_pair_connections(state, *pair, "disconnected");
    JsonValue r = JsonValue::object();
    r["revokedLink"] = revoked;
    queue_reply(state, reply_id, std::move(r));
    return true;
  }
  if (method == "remote.setEnabled") {
    queue_reply(state, reply_id, config_reply("remote-access", flexible_bool(member(params, "enabled")) == true));
    return true;
  }
  if (method == "remote.setTakeover") {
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
    queue_reply(state, reply_id,
                config_reply("remote-access-session-timeout", minutes_param(member(params, "minutes"))));
    return true;
  }
  if (method == "remote.intro.dismiss") {
    const std::string choice = param_text(params, "choice").value_or("1");
    // A choice that was not stored is not reported as dismissed.
    if (auto st = state_put_kv(state.store, kKeyIntroShown, choice); !st) {
      queue_reply(state, reply_id, save_failed(st));
      return true;
    }
    runtime_mark_status_changed(state);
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
  if (is_security_method(method)) {
    auto action = security_action_from(method, params);
    if (auto* err = std::get_if<JsonValue>(&action)) {
      queue_reply(state, reply_id, std::move(*err));
      return true;
    }
    start_security_worker(state, reply_id, std::get<SecurityAction>(std::move(action)));
    return true;
  }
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
    Status st = state_put_kv(state.store, kKeyWipePending, std::nullopt);
    if (st) st = state_put_kv(state.store, kKeyWipeAckPending, "1");
    if (!st) {
      queue_reply(state, reply_id, save_failed(st));
      return true;
    }
    spawn_wipe_ack(state, reply_id);
    return true;
  }
  if (method == "remote.account.removeDevice") {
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
    const bool wipe = flexible_bool(member(params, "wipe")).value_or(false);
    runtime_spawn_worker(state, "yonder-api",
                         [client = state.relay, sender = state.sender, reply_id,
                          path = remove_device_path(*device, wipe), device = *device]() mutable {
                           auto result = client->relay_call_generic("DELETE", path, std::nullopt);
                           (void)sender.send(msg::ApiReply{api::DeviceRemoved{device, std::move(result), reply_id}});
                         },
                         {});
    return true;
  }
  return false;
}

}  // namespace vorn::yonder_runtime
