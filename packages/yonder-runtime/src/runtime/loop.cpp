// yonder-core: the start-up steps, one message at a time, and settling the
// effects the handlers queued.
#include <utility>

#include "vorn/base/format.hpp"
#include "vorn/base/overload.hpp"
#include "vorn/yonder_runtime/runtime/api_apply.hpp"
#include "vorn/yonder_runtime/runtime/state.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"

namespace vorn::yonder_runtime {

namespace {

void emit(RuntimeState& state, RuntimeEvent event) {
  if (state.sink) state.sink(std::move(event));
}

void configure(RuntimeState& state, RuntimeOptions next) {
  RuntimeOptions old = std::move(state.options);
  next.managed = old.managed;
  if (next.device_name != old.device_name) state.relay->set_device_name(next.device_name);
  if (relay_base_url(old.relay_url) != relay_base_url(next.relay_url)) {
    state.relay = state.deps.relay(RelaySetup{relay_base_url(next.relay_url), &state.identity, next.device_name,
                                              next.platform, next.app_version});
  }
  state.relay->set_host_kind(next.managed ? "daemon" : "gui");
  state.host_calls = next.host_calls;
  state.options = std::move(next);
  state.status_changed = true;
}

// A Stop ends the loop at once; the requests queued behind it are still
// answered, so no caller waits for ever.
void answer_queued(RuntimeState& state, Receiver<RuntimeMessage>& receiver) {
  for (;;) {
    auto next = receiver.try_recv();
    if (!next.ok()) return;
    if (auto* req = std::get_if<msg::RemoteRequest>(&*next.value)) emit(state, ev::Reply{stopped_reply(), req->reply_id});
    if (auto* stop = std::get_if<msg::Stop>(&*next.value)) (void)stop->ack.send({});
  }
}

}  // namespace

void queue_log(RuntimeState& state, LogLevel level, std::string text) {
  state.effects.push_back(effect::Log{std::move(text), level});
}

void queue_reply(RuntimeState& state, std::uint64_t reply_id, JsonValue value) {
  state.effects.push_back(effect::Reply{std::move(value), reply_id});
}

void queue_event(RuntimeState& state, RuntimeEvent event) { state.effects.push_back(effect::Event{std::move(event)}); }

bool runtime_spawn_worker(RuntimeState& state, std::string name, std::function<void()> body,
                          const std::function<void()>& on_fail) {
  auto started = state.deps.start_thread(name, std::move(body));
  if (started) {
    if (started->joinable()) started->detach();
    return true;
  }
  queue_log(state, LogLevel::Warning, vorn::format("could not start {}: {}", name, started.error_text()));
  if (on_fail) on_fail();
  return false;
}

void handle_message(RuntimeState& state, RuntimeMessage message) {
  std::visit(Overload{
                 [&](msg::Configure& m) { configure(state, std::move(m.options)); },
                 [&](msg::DaemonPaneList& m) { state.published_panes = std::move(m.panes); },
                 [&](msg::PaneOutput&) {},
                 [&](msg::RemoteRequest& m) { handle_remote_request(state, m.reply_id, m.method, m.params); },
                 [&](msg::Stop&) {},
                 [&](msg::Tick& m) { runtime_tick(state, m); },
                 // Straight to the daemon, ahead of what this step queued.
                 [&](msg::WorkerLog& m) { emit(state, ev::Log{std::move(m.text), m.level}); },
                 [&](msg::HostCallReply&) {},
                 [&](msg::ApiReply& m) { handle_api_reply(state, std::move(m.reply)); },
             },
             message);
}

void settle_pending(RuntimeState& state) {
  while (!state.effects.empty()) {
    auto effects = std::exchange(state.effects, {});
    for (auto& e : effects) {
      std::visit(Overload{
                     [&](effect::Log& l) { emit(state, ev::Log{std::move(l.text), l.level}); },
                     [&](effect::Reply& r) { emit(state, ev::Reply{std::move(r.value), r.reply_id}); },
                     [&](effect::Event& e) { emit(state, std::move(e.event)); },
                 },
                 e);
    }
  }
  if (std::exchange(state.status_changed, false)) emit(state, ev::StatusUpdated{});
}

void stop_relay(RuntimeState& state) {
  state.hosting = false;
  state.relay_running = false;
}

void runtime_main_loop(RuntimeState& state, Receiver<RuntimeMessage>& receiver) {
  // The legacy host PIN is gone for good.
  if (state_get_kv(state.store, kKeyPinRetired)) {
    if (auto st = state_put_kv(state.store, kKeyPinRetired, std::nullopt); !st)
      queue_log(state, LogLevel::Warning, vorn::format("could not retire the host PIN: {}", st.error_text()));
    if (state.store.secrets().lookup("pin").state == SecretState::Present)
      (void)state.store.secrets().put("pin", std::nullopt);
  }
  settle_pending(state);

  for (;;) {
    auto next = receiver.recv();
    if (!next.ok()) {
      stop_relay(state);
      return;
    }
    state.now_unix = unix_secs(state.deps.clock->wall());
    if (auto* stop = std::get_if<msg::Stop>(&*next.value)) {
      stop_relay(state);
      settle_pending(state);
      answer_queued(state, receiver);
      (void)stop->ack.send({});
      return;
    }
    handle_message(state, std::move(*next.value));
    settle_pending(state);
  }
}

}  // namespace vorn::yonder_runtime
