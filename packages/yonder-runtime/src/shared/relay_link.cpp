// The relay inbox thread as the runtime runs it, its reports, and the
// account-record worker.
#include "vorn/yonder_runtime/shared/relay_link.hpp"

#include "vorn/base/format.hpp"
#include "vorn/base/overload.hpp"
#include "vorn/yonder_runtime/shared/hooks.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"

namespace vorn::yonder_runtime {

namespace {

// Minimum gap between unforced account fetches, measured on the monotonic clock in
// spawn_api_worker.
constexpr auto kAccountFetchSpacing = std::chrono::seconds(30);

// The log, persist and connection_lost callbacks capture the state by reference, so the state must
// outlive whatever holds these hooks.
RelayThreadHooks relay_hooks(RuntimeState& state) {
  RelayThreadHooks hooks;
  hooks.sender = runtime_relay_sender(state.sender);
  hooks.client = state.relay;
  hooks.log = [&state](uint8_t level, std::string text) {
    queue_log(state, static_cast<LogLevel>(level), std::move(text));
  };
  hooks.persist_pending_state = [&state] { flush_pending_relay_writes(state); };
  hooks.connection_lost = [&state] { runtime_set_relay_socket(state, std::nullopt); };
  hooks.env = state.deps.relay_connect;
  hooks.start_thread = state.deps.start_thread;
  return hooks;
}

void take_status(RuntimeState& state) {
  // Moves the relay thread's status flag into the runtime's flag and clears it, so one change is
  // reported once.
  if (std::exchange(state.relay_thread.status_changed, false)) state.status_changed = true;
}

// Nobody takes it: the far end sees the connection end.
void shut(yonder_transport::RelaySocket& socket) { socket.push(yonder_transport::RelayOutgoing::close()); }

// A connection thread's reports as runtime messages: log lines become
// WorkerLog, a drained writer OutputDrained, the rest goes as it is.
template <class Report>
std::function<bool(Report)> report_sender(const Sender<RuntimeMessage>& sender) {
  return [sender = Sender<RuntimeMessage>(sender)](Report m) mutable {
    return std::visit(Overload{
                          [&](LogLine& l) {
                            return sender.send(msg::WorkerLog{std::move(l.text), static_cast<LogLevel>(l.level)});
                          },
                          [&](RelayDrained&) { return sender.send(msg::OutputDrained{}); },
                          [&](auto& other) { return sender.send(std::move(other)); },
                      },
                      m);
  };
}

// Messages carry the generation of the relay thread that sent them; those from an earlier thread
// fail this check and are ignored by the handlers below.
bool current(const RuntimeState& state, uint64_t generation) {
  return generation == state.relay_thread.current_generation;
}

}  // namespace

RelaySender runtime_relay_sender(const Sender<RuntimeMessage>& sender) { return report_sender<RelayMessage>(sender); }

yonder_transport::DirectSender runtime_direct_sender(const Sender<RuntimeMessage>& sender) {
  return report_sender<yonder_transport::DirectMessage>(sender);
}

bool relay_inbox_wanted(const RuntimeState& state, bool pairing_waiting) {
  const RuntimeOptions& o = state.options;
  // An enabled takeover always wants the inbox. Otherwise keep_relay is required, and then a
  // stored account, a waiting pairing or any stored pair is enough.
  if (o.enabled && o.takeover != Takeover::Off) return true;
  if (!o.keep_relay) return false;
  return state_get_account(state.store).has_value() || pairing_waiting || !state_list_pairs(state.store).empty();
}

void runtime_sync_relay_inbox(RuntimeState& state, bool pairing_waiting) {
  bool wanted = relay_inbox_wanted(state, pairing_waiting);
  // Starts or stops only when wanted and running differ, so repeated calls with the same answer do
  // nothing.
  if (wanted && !state.relay_thread.running) start_relay(state);
  if (!wanted && state.relay_thread.running) stop_relay_inbox(state);
}

void start_relay(RuntimeState& state) {
  // A failed start is only logged; status is still taken, so any change the attempt made gets
  // reported.
  if (auto st = start_relay_thread(state.relay_thread, relay_hooks(state)); !st)
    queue_log(state, LogLevel::Error, st.error_text());
  take_status(state);
}

void stop_relay_inbox(RuntimeState& state) {
  stop_relay_thread(state.relay_thread, relay_hooks(state));
  take_status(state);
}

void runtime_set_relay_socket(RuntimeState& state, std::optional<yonder_transport::RelaySocket> socket) {
  // Clearing an already empty socket is a no-op. Any other call marks status changed and passes
  // the socket on to the host side, even when it equals the current one.
  if (!socket && !state.relay_socket) return;
  state.relay_socket = socket;
  state.status_changed = true;
  host_set_relay_socket(state, std::move(socket));
}

void handle_relay_connected(RuntimeState& state, msg::RelayConnected& m) {
  // A socket from a stale generation, or one arriving after the thread stopped, is closed rather
  // than adopted.
  if (!current(state, m.generation) || !state.relay_thread.running) return shut(m.socket);
  runtime_set_relay_socket(state, std::move(m.socket));
  // With the socket in place, queued relay writes are flushed, an unforced account fetch is tried
  // subject to the spacing, and trust is refreshed.
  flush_pending_relay_writes(state);
  spawn_api_worker(state, false);
  refresh_trust(state);
}

void handle_relay_inbox(RuntimeState& state, msg::RelayInbox& m) {
  if (!current(state, m.generation)) return;
  handle_inbox_message(state, m.event);
}

void handle_relay_ended(RuntimeState& state, msg::RelayEnded& m) {
  if (!current(state, m.generation)) return;
  runtime_emit(state, ev::Log{vorn::format("relay: connection ended: {}", m.reason), LogLevel::Warning});
  runtime_set_relay_socket(state, std::nullopt);
}

void spawn_api_worker(RuntimeState& state, bool force) {
  // While a fetch is running, a forced request is remembered and replayed from handle_api_reply;
  // an unforced one is simply dropped.
  if (state.account_fetch_in_flight) {
    if (force) state.account_fetch_wanted_again = true;
    return;
  }
  if (!force && state.last_account_fetch) {
    // A stored time later than now skips the fetch. Otherwise a fetch at 100 s blocks unforced
    // ones until 130 s.
    if (*state.last_account_fetch > state.now_mono) return;
    if (state.now_mono - *state.last_account_fetch < kAccountFetchSpacing) return;
  }
  state.last_account_fetch = state.now_mono;
  state.account_fetch_in_flight = true;
  // The worker only sends the reply. The in-flight flag is cleared by handle_api_reply, or by the
  // failure callback if the thread never starts.
  runtime_spawn_worker(
      state, "yonder-api",
      [client = state.relay, sender = state.sender]() mutable {
        (void)sender.send(msg::ApiReply{api::AccountFetched{client->relay_get_me()}});
      },
      [&state] { state.account_fetch_in_flight = false; });
}

void handle_api_reply(RuntimeState& state, ApiReply reply) {
  state.settings_dirty = true;
  if (auto* fetched = std::get_if<api::AccountFetched>(&reply)) {
    state.account_fetch_in_flight = false;
    apply_account_record(state, fetched->result);
    // A forced request that arrived during the fetch starts a new fetch now, bypassing the
    // spacing.
    if (std::exchange(state.account_fetch_wanted_again, false)) spawn_api_worker(state, true);
    return;
  }
  // Replies not claimed by task handling fall through to the general handler.
  if (handle_task_api_reply(state, reply)) return;
  handle_other_api_reply(state, reply);
}

}  // namespace vorn::yonder_runtime
