// The relay worker threads of yonder-core.
#include "vorn/yonder_runtime/pairing/api_workers.hpp"

#include "vorn/base/percent.hpp"
#include "vorn/yonder_runtime/pairing/pairing.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"

namespace vorn::yonder_runtime {

// The worker holds its own shared_ptr to the client, so the client outlives a relay swap made
// while the call runs. Without a client it logs, runs on_fail and returns false. Otherwise it
// returns runtime_spawn_worker's result, with on_fail passed on.
bool spawn_api_call(RuntimeState& state, ApiCall call, const std::function<void()>& on_fail) {
  std::shared_ptr<RelayClient> client = state.relay;
  if (!client) {
    queue_log(state, LogLevel::Warning, "could not start yonder-api: no relay client");
    if (on_fail) on_fail();
    return false;
  }
  return runtime_spawn_worker(
      state, "yonder-api",
      [client = std::move(client), tx = state.sender, call = std::move(call)]() mutable {
        // A runtime that stopped meanwhile drops the outcome.
        (void)tx.send(msg::ApiReply{call(*client)});
      },
      on_fail);
}

// Unlike spawn_api_call, a missing client is not logged. Only on_fail runs.
bool spawn_flush_worker(RuntimeState& state, bool unpairs, std::vector<std::string> items,
                        const std::function<void()>& on_fail) {
  std::shared_ptr<RelayClient> client = state.relay;
  if (!client) {
    if (on_fail) on_fail();
    return false;
  }
  return runtime_spawn_worker(
      state, "yonder-flush",
      [client = std::move(client), tx = state.sender, unpairs, items = std::move(items)]() mutable {
        // Items are sent in list order, one reply per item, through the same handlers as single
        // calls.
        for (const std::string& item : items) {
          ApiReply reply = unpairs ? ApiReply(api::RelayUnpaired{item, client->relay_delete_pair(item)})
                                   : ApiReply(api::ShareRevoked{item, client->relay_pair_revoke(item)});
          // A failed send means the runtime is gone. The loop stops without sending FlushDone.
          if (!tx.send(msg::ApiReply{std::move(reply)})) return;
        }
        (void)tx.send(msg::ApiReply{api::FlushDone{unpairs}});
      },
      on_fail);
}

void spawn_revoke_code_worker(RuntimeState& state, const std::string& code) {
  spawn_api_call(state, [code](RelayClient& c) { return api::PairingCodeRetired{code, c.relay_pair_revoke(code)}; });
}

// With no client this does nothing, and no failure callback is given to the spawn.
void spawn_link_poller(RuntimeState& state) {
  std::shared_ptr<RelayClient> client = state.relay;
  if (!client) return;
  const Clock* clock = state.deps.clock;
  Sleeper sleep = state.deps.sleep;
  runtime_spawn_worker(
      state, "yonder-link-poll",
      [client = std::move(client), tx = state.sender, clock, sleep = std::move(sleep)]() mutable {
        using Reply = RelayResult<JsonValue>;
        LinkPollHooks<Reply> hooks;
        // The hooks capture locals of this lambda by reference. They stay valid because
        // poll_account_link returns before those locals end.
        hooks.get_me = [&] { return client->relay_get_me(); };
        hooks.send = [&](Reply r) { return tx.send(msg::ApiReply{api::AccountFetched{std::move(r)}}); };
        hooks.sleep = [&](std::chrono::milliseconds d) { sleep(d); };
        hooks.reply_json = [](const Reply& r) -> const JsonValue* { return r.ok() ? &r.value() : nullptr; };
        poll_account_link(*clock, hooks);
      },
      {});
}

void spawn_sign_in_link_worker(RuntimeState& state, std::uint64_t id) {
  spawn_request_call(state, id, [id](RelayClient& c) { return api::SignInLink{c.relay_auth_link_code(), id}; });
}

void spawn_sign_out_worker(RuntimeState& state, std::uint64_t id, bool wipe_backups) {
  // The in-flight flag is set before spawning. on_fail clears it and answers the request as
  // unstarted, so a failed spawn leaves no stuck flag.
  state.pairing.sign_out_in_flight = true;
  spawn_api_call(
      state,
      [id, wipe_backups](RelayClient& c) {
        // With wipe_backups the worker calls relay_logout_wipe(true) instead of relay_auth_logout.
        return api::SignedOut{wipe_backups ? c.relay_logout_wipe(true) : c.relay_auth_logout(), id};
      },
      [&state, id] {
        state.pairing.sign_out_in_flight = false;
        answer_unstarted(state, id);
      });
}

void spawn_account_devices_worker(RuntimeState& state, std::uint64_t id) {
  spawn_request_call(state, id, [id](RelayClient& c) {
    return api::AccountDevices{c.relay_call_generic("GET", "/account/devices", std::nullopt), id};
  });
}

void spawn_remove_device_worker(RuntimeState& state, std::string path, std::string device_id, std::uint64_t id) {
  spawn_request_call(state, id, [path = std::move(path), device_id = std::move(device_id), id](RelayClient& c) {
    return api::DeviceRemoved{device_id, c.relay_call_generic("DELETE", path, std::nullopt), id};
  });
}

RelayResult<PairConfirm> confirm_with_fingerprint(RelayClient& client, const std::string& code,
                                                  const std::string& fingerprint) {
  JsonValue body = JsonValue::object();
  body["fingerprint"] = fingerprint;
  // The code is percent-encoded as one path component, so a code with "/" cannot change the path.
  auto reply = client.relay_call_generic("POST", "/pair/" + percent_encode_component(code) + "/confirm", body);
  // Relay errors pass through unchanged. A reply that does not read as a confirmation becomes a
  // network error prefixed "confirm: ".
  if (!reply.ok()) return std::move(reply).error();
  auto record = read_pair_confirm(*reply);
  if (!record.ok()) return network_error("confirm: " + record.error_text());
  return std::move(*record);
}

}  // namespace vorn::yonder_runtime
