// Host-call tasks (exec, tunnels) and relayed approvals on yonder-core: the
// settle steps start the workers, the messages they send back come here.
#include "vorn/yonder_runtime/tasks/tasks.hpp"

#include <algorithm>

#include "vorn/base/base64.hpp"
#include "vorn/base/format.hpp"
#include "vorn/yonder_runtime/account/security.hpp"
#include "vorn/yonder_runtime/shared/hooks.hpp"
#include "vorn/yonder_runtime/shared/relay_link.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"

namespace vorn::yonder_runtime {
namespace {

void erase_tunnel(RuntimeState& state, const ConnId& conn, std::uint32_t tunnel) {
  std::erase_if(state.tasks.tunnels, [&](const TunnelEntry& t) { return t.conn == conn && t.tunnel == tunnel; });
}


// The injected random source, or the OS's.
yonder::RandomSource random_of(const RuntimeState& state) {
  return state.deps.random ? state.deps.random : yonder::RandomSource(yonder::random_bytes);
}

}  // namespace

std::string format_colon_triple(std::string_view a, std::uint64_t n, std::string_view b) {
  return vorn::format("{}:{}:{}", a, n, b);
}

TunnelEntry* find_tunnel(RuntimeState& state, const ConnId& conn, std::uint32_t tunnel) {
  for (auto& t : state.tasks.tunnels)
    if (t.conn == conn && t.tunnel == tunnel) return &t;
  return nullptr;
}

void settle_exec(RuntimeState& state, effect::Exec& e) {
  // Kept by the audit log: who ran something where, never what.
  queue_log(state, LogLevel::Warning, exec_audit_text(conn_text(e.conn), e.device_id, e.request_id, e.request.cwd));
  runtime_spawn_worker(
      state, "yonder-exec",
      [sender = state.sender, conn = e.conn, id = e.request_id, request = std::move(e.request)]() mutable {
        auto outcome = run_exec(request);
        Result<JsonValue> result = std::holds_alternative<ExecResult>(outcome)
                                       ? Result<JsonValue>(exec_result_json(std::get<ExecResult>(outcome)))
                                       : Result<JsonValue>(Error{std::get<std::string>(std::move(outcome))});
        (void)sender.send(msg::ExecFinished{conn, std::move(result), id});
      },
      {});
}

void settle_open_tunnel(RuntimeState& state, effect::OpenTunnel& e) {
  queue_log(state, LogLevel::Warning, tunnel_audit_text(conn_text(e.conn), e.device_id, e.tunnel, e.port));
  if (TunnelEntry* old = find_tunnel(state, e.conn, e.tunnel)) {
    (void)old->commands.send(TunnelClose{});
    erase_tunnel(state, e.conn, e.tunnel);
  }
  auto [tx, rx] = make_channel<TunnelCommand>();
  auto window = std::make_shared<TunnelWindow>();
  state.tasks.tunnels.push_back(TunnelEntry{e.conn, e.tunnel, tx, window});
  auto job = std::make_shared<TunnelJob>(TunnelJob{
      e.port, window, std::move(rx), [sender = state.sender, conn = e.conn, id = e.tunnel](TunnelReport r) mutable {
        return std::visit(
            [&](auto& report) -> bool {
              using R = std::decay_t<decltype(report)>;
              if constexpr (std::is_same_v<R, TunnelOpened>)
                return sender.send(msg::TunnelOpenResult{std::move(report.error), conn, id});
              else if constexpr (std::is_same_v<R, TunnelRead>)
                return sender.send(msg::TunnelBytes{std::move(report.bytes), conn, id});
              else
                return sender.send(msg::TunnelEnded{conn, id});
            },
            r);
      }});
  runtime_spawn_worker(
      state, "yonder-tunnel", [job]() mutable { open_tunnel_worker(std::move(*job)); },
      [&state, conn = e.conn, id = e.tunnel] { erase_tunnel(state, conn, id); });
}

void settle_tunnel_write(RuntimeState& state, effect::TunnelWrite& e) {
  if (TunnelEntry* t = find_tunnel(state, e.conn, e.tunnel)) (void)t->commands.send(TunnelData{std::move(e.bytes)});
}

void settle_close_tunnel(RuntimeState& state, effect::CloseTunnel& e) {
  if (TunnelEntry* t = find_tunnel(state, e.conn, e.tunnel)) {
    (void)t->commands.send(TunnelClose{});
    erase_tunnel(state, e.conn, e.tunnel);
  }
}

// ---- relayed approvals ----

void send_remote_approval(RuntimeState& state, const std::string& target, const JsonValue& message,
                          std::optional<std::uint64_t> reply_id, bool allow) {
  auto keys = trusted_device_keys(state.store, target);
  if (!keys) {
    if (reply_id) queue_reply(state, *reply_id, error_reply("not_trusted", "That device is no longer trusted."));
    return;
  }
  const JsonValue* rid = message.get("requestId");
  const JsonValue* host = message.get("hostDeviceId");
  const JsonValue* token = message.get("token");
  auto sealed = seal_approval_message(keys->pair_secret, message, state.options.device_name,
                                      static_cast<std::int64_t>(state.now_unix), random_of(state));
  if (!sealed.ok()) {
    if (reply_id) queue_reply(state, *reply_id, error_reply("encrypt_failed", sealed.error().text()));
    return;
  }
  api::ApprovalDelivery delivery{reply_id,
                                 host && host->as_string() ? *host->as_string() : std::string(),
                                 rid && rid->is_u64() ? *rid->as_u64() : 0,
                                 token && token->as_string() ? *token->as_string() : std::string(),
                                 allow,
                                 network_error("not sent")};
  runtime_spawn_worker(
      state, "yonder-api",
      [client = state.relay, sender = state.sender, body = approval_post_body(target, sealed.value(), message),
       delivery = std::move(delivery)]() mutable {
        delivery.result = client->relay_call_generic("POST", "/account/approval-message", body);
        (void)sender.send(msg::ApiReply{std::move(delivery)});
      },
      {});
}

bool relay_approval_event(RuntimeState& state, RuntimeEvent& event) {
  if (auto* need = std::get_if<ev::ApprovalNeeded>(&event)) {
    std::array<std::uint8_t, 32> raw{};
    if (!random_of(state)(raw).ok()) {
      runtime_resolve_approval(state, need->approval_id, "denied", "denied");
      return true;
    }
    const std::string token = base64url_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), 32));
    const std::int64_t expires_at = static_cast<std::int64_t>(state.now_unix) +
                                    static_cast<std::int64_t>(std::min<std::uint64_t>(need->timeout_secs, 60));
    ApprovalAsk ask{need->approval_id, need->device_id, need->device_name, need->platform,
                    need->pair_id,     need->pane_id,   need->pane_title,  need->timeout_secs};
    const JsonValue message = approval_request_message(state.store, ask, state.device_id, state.options.device_name,
                                                       token, expires_at);
    RelayedApproval record{token, {}, expires_at};
    for (const auto& id : approval_recipients(state.store, need->device_id, state.device_id)) {
      send_remote_approval(state, id, message, std::nullopt, false);
      record.recipients.insert(id);
    }
    state.tasks.relayed.insert_or_assign(need->approval_id, std::move(record));
    return true;
  }
  if (auto* done = std::get_if<ev::ApprovalResolved>(&event)) {
    auto it = state.tasks.relayed.find(done->approval_id);
    if (it == state.tasks.relayed.end()) return false;
    RelayedApproval record = std::move(it->second);
    state.tasks.relayed.erase(it);
    const JsonValue message = approval_resolved_message(done->approval_id, state.device_id, record, done->outcome);
    for (const auto& id : record.recipients) send_remote_approval(state, id, message, std::nullopt, false);
  }
  return false;
}

void runtime_resolve_pending_request(RuntimeState& state, std::string_view device_id, std::uint64_t request_id,
                                     std::string_view token, std::string_view outcome) {
  const std::string key = format_colon_triple(device_id, request_id, token);
  auto it = state.tasks.sealed_requests.find(key);
  if (it == state.tasks.sealed_requests.end()) return;
  const JsonValue* exp = it->second.get("expiresAt");
  const std::int64_t until = exp && (exp->is_u64() || exp->is_i64()) && exp->as_i64()
                                 ? *exp->as_i64()
                                 : static_cast<std::int64_t>(state.now_unix);
  state.tasks.sealed_requests.erase(it);
  state.tasks.resolved_requests.insert_or_assign(key, until);
  queue_event(state, ev::RequestResolved{std::string(device_id), std::string(token), request_id, std::string(outcome)});
}

void prune_sealed_requests(RuntimeState& state) {
  const std::uint64_t now = state.now_unix;
  std::vector<std::pair<std::string, JsonValue>> due;
  for (const auto& [key, payload] : state.tasks.sealed_requests) {
    const JsonValue* exp = payload.get("expiresAt");
    if (!exp || !exp->is_u64() || *exp->as_u64() <= now) due.emplace_back(key, payload);
  }
  for (const auto& [key, payload] : due) {
    const JsonValue* host = payload.get("hostDeviceId");
    const JsonValue* token = payload.get("token");
    const JsonValue* rid = payload.get("requestId");
    runtime_resolve_pending_request(state, host && host->as_string() ? *host->as_string() : std::string(),
                                    rid && rid->is_u64() ? *rid->as_u64() : 0,
                                    token && token->as_string() ? *token->as_string() : std::string(), "timeout");
    // A payload that does not name its own key would otherwise come back every tick.
    state.tasks.sealed_requests.erase(key);
  }
  std::erase_if(state.tasks.resolved_requests,
                [&](const auto& e) { return e.second <= static_cast<std::int64_t>(now); });
}

// ---- pane-list publishing ----

void publish_pane_list(RuntimeState& state) {
  PublishInputs in;
  in.relay_running = state.relay_thread.running;
  in.hosting = state.hosting;
  in.enabled = state.options.enabled;
  in.host_name = state.options.device_name;
  in.now = state.now_mono;
  in.wall_ms = unix_ms(state.deps.clock->wall());
  in.panes = &state.published_panes;
  in.random = random_of(state);
  in.log = [&state](LogLevel level, std::string text) { queue_log(state, level, std::move(text)); };
  auto job = publish_step(state.tasks.publish, state.store, in);
  if (!job) return;
  // A worker that can't start would leave the flag set for good: clear it so
  // a later tick tries again.
  runtime_spawn_worker(
      state, "yonder-api",
      [client = state.relay, sender = state.sender, job = std::move(*job)]() mutable {
        auto result = client->relay_call_generic("PUT", "/panes", job.body);
        (void)sender.send(msg::ApiReply{api::PanesPut{std::move(job.fingerprint), std::move(result)}});
      },
      [&state] { state.tasks.publish.in_flight = false; });
}

// ---- replies ----

bool handle_task_api_reply(RuntimeState& state, ApiReply& reply) {
  if (auto* put = std::get_if<api::PanesPut>(&reply)) {
    const RelayError* err = put->result.ok() ? nullptr : &put->result.error();
    publish_apply_reply(state.tasks.publish, std::move(put->published), !err, err ? err->code : "",
                        err ? std::optional<int>(err->status) : std::nullopt, state.now_mono,
                        [&state](LogLevel level, std::string text) { queue_log(state, level, std::move(text)); });
    return true;
  }
  if (auto* d = std::get_if<api::ApprovalDelivery>(&reply)) {
    if (!d->request_id) {
      if (!d->result.ok())
        queue_log(state, LogLevel::Warning, "remote approval delivery failed: " + d->result.error().message);
      return true;
    }
    if (!d->result.ok()) {
      queue_reply(state, *d->request_id, relay_error_json(d->result.error()));
    } else if (const JsonValue* delivered = d->result.value().get("delivered");
               delivered && delivered->as_bool() == true) {
      runtime_resolve_pending_request(state, d->host_device_id, d->approval, d->token, d->allow ? "allowed" : "denied");
      queue_reply(state, *d->request_id, JsonValue::object());
    } else {
      queue_reply(state, *d->request_id,
                  error_reply("host_offline", "The host is offline; approval was not delivered."));
    }
    return true;
  }
  if (auto* s = std::get_if<api::SecurityDone>(&reply)) {
    queue_reply(state, s->request_id, std::move(s->reply));
    if (s->status_changed) queue_event(state, ev::AccountChanged{});
    if (s->refresh_account) spawn_api_worker(state, true);
    return true;
  }
  return false;
}

}  // namespace vorn::yonder_runtime
