// The inbox thread, its event handler and the peer legs.
#include "vorn/yonder_runtime/relay/inbox.hpp"

#include <thread>

#include "vorn/base/format.hpp"
#include "vorn/base/percent.hpp"
#include "vorn/base/thread.hpp"

namespace vorn::yonder_runtime {

namespace yt = yonder_transport;
using namespace std::chrono_literals;

namespace {

std::string relay_failure_text(const RelayError& e) {
  return vorn::format("HTTP {} {}: {}", e.status, e.code, e.message);
}

std::string seconds_text(std::chrono::nanoseconds d) {
  return vorn::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

yt::RelayLoopOptions loop_options(const RelayConnectEnv& env) {
  yt::RelayLoopOptions opt = env.loop;
  opt.keepalive = true;
  return opt;
}

}  // namespace

// Turns each relay event into a message for the core, tagged with generation so that reports from
// a replaced thread can be told apart. A close is reported as RelayEnded, with a code shown as
// "(1000) reason", and returns false to end the loop. Any other event keeps the loop running while
// sender accepts messages and the stop flag is clear.
yt::RelayEventHandler inbox_event_handler(RelaySender sender, RelayStopFlag stop, uint64_t generation) {
  return [sender = std::move(sender), stop = std::move(stop), generation](RelayEvent event) {
    if (auto* closed = std::get_if<RelayEvent::Closed>(&event.v)) {
      std::string reason = closed->code ? vorn::format("({}) {}", *closed->code, closed->reason) : closed->reason;
      sender(RelayEnded{std::move(reason), generation});
      return false;
    }
    bool sent = sender(RelayInbox{std::move(event), generation});
    return sent && !stop->load();
  };
}

// Keeps the self inbox connected until the stop flag is set or sender refuses a message. Each
// round authenticates, connects and runs relay_loop until it ends, then logs any failure and waits
// before trying again.
void relay_inbox_thread(RelaySender sender, std::shared_ptr<RelayClient> client, RelayStopFlag stop,
                        uint64_t generation, RelayConnectEnv env) {
  if (stop->load()) return;
  auto sleep = env.sleep ? env.sleep : [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  std::chrono::nanoseconds delay = env.first_delay;
  const std::string path = "/v1/relay?as=self";
  for (;;) {
    std::optional<std::string> failure;
    auto token = client->authenticate_device();
    if (!token.ok()) {
      failure = relay_failure_text(token.error());
    } else {
      std::string url = yt::relay_ws_url(client->relay_client_base_url()) + path;
      auto ws = yt::relay_connect(url, *token, std::chrono::duration_cast<yt::Duration>(env.connect_timeout), env.tls);
      if (!ws.ok()) {
        if (auto up = yt::parse_relay_error(ws.error()))
          failure = vorn::format("HTTP {} {}: {}", up->status, up->code, up->message);
        else
          failure = ws.error().io.text;
      } else {
        if (!sender(LogLine{2, "relay: connected " + path})) {
          ws->close();
          return;
        }
        // A successful connection resets the backoff, so the wait after it drops starts at
        // first_delay.
        delay = env.first_delay;
        // When the outbox drains, RelayDrained goes to the core so that writers waiting for room
        // can continue.
        auto drained = std::make_shared<std::function<void()>>([sender] { sender(RelayDrained{}); });
        auto [socket, outbox] = yt::relay_outbox_new(std::move(drained));
        // If the core refuses the socket, the connection is closed and the thread ends.
        if (!sender(RelayConnected{std::move(socket), generation})) {
          ws->close();
          return;
        }
        yt::relay_loop(std::move(*ws), std::move(outbox), loop_options(env),
                       inbox_event_handler(sender, stop, generation));
      }
    }
    if (failure && !sender(LogLine{0, "relay: connect failed: " + *failure})) return;
    if (stop->load()) return;
    sender(LogLine{1, "relay: reconnecting in " + seconds_text(delay)});
    // The wait is cut into sleep_step slices with a stop check before each one, so a stop takes
    // effect within one slice instead of after the whole delay.
    for (std::chrono::nanoseconds waited{0}; waited < delay; waited += env.sleep_step) {
      if (stop->load()) return;
      sleep(env.sleep_step);
    }
    // Doubles the delay up to max_delay: with first_delay 1 s and max_delay 30 s, the waits go 1,
    // 2, 4, 8, 16, 30, 30 seconds.
    delay = std::min(delay * 2, env.max_delay);
    if (stop->load()) return;
  }
}

yt::RelayEventHandler peer_leg_event_handler(RelaySender sender, LegKey key) {
  return [sender = std::move(sender), key](RelayEvent event) { return sender(PeerLegEvent{std::move(event), key}); };
}

// Opens one connection to a peer and tries only once; any failure is reported as PeerLegFailed
// without a retry. The relay's own error code is used when parse_relay_error finds one; otherwise
// the code is "network" with the transport's text.
void open_peer_leg(RelaySender sender, std::string peer_device_id, std::shared_ptr<RelayClient> client, LegKey key,
                   RelayConnectEnv env) {
  auto token = client->authenticate_device();
  if (!token.ok()) {
    sender(PeerLegFailed{token.error().code, token.error().message, key});
    return;
  }
  std::string url = yt::relay_ws_url(client->relay_client_base_url()) +
                    "/v1/relay?peer=" + percent_encode_component(peer_device_id);
  auto ws = yt::relay_connect(url, *token, std::chrono::duration_cast<yt::Duration>(env.connect_timeout), env.tls);
  if (!ws.ok()) {
    if (auto up = yt::parse_relay_error(ws.error()))
      sender(PeerLegFailed{up->code, up->message, key});
    else
      sender(PeerLegFailed{"network", ws.error().io.text, key});
    return;
  }
  auto [socket, outbox] = yt::relay_outbox_new();
  if (!sender(PeerLegOpened{std::move(socket), key})) {
    ws->close();
    return;
  }
  yt::relay_loop(std::move(*ws), std::move(outbox), loop_options(env), peer_leg_event_handler(sender, key));
}

// The thread is named after key.driver and detached; only a failure to start it is reported.
Status spawn_peer_leg(RelaySender sender, std::string peer_device_id, std::shared_ptr<RelayClient> client, LegKey key,
                      RelayConnectEnv env) {
  auto thread = spawn_named_thread(
      vorn::format("yonder-client-{}", key.driver), [sender = std::move(sender), peer = std::move(peer_device_id),
                                                     client = std::move(client), key, env = std::move(env)]() mutable {
        open_peer_leg(std::move(sender), std::move(peer), std::move(client), key, std::move(env));
      });
  if (!thread.ok()) return std::move(thread).error();
  thread->detach();
  return {};
}

// Does nothing when the thread is already running. Each start takes a new generation and a fresh
// stop flag, so messages from an earlier thread carry an older generation than current_generation.
Status start_relay_thread(RelayThreadState& state, const RelayThreadHooks& hooks) {
  if (state.running) return {};
  // Incremented before the spawn, so a failed spawn still uses up a generation.
  uint64_t generation = ++state.relay_generation;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> body = [sender = hooks.sender, client = hooks.client, stop, generation,
                                env = hooks.env]() mutable {
    relay_inbox_thread(std::move(sender), std::move(client), std::move(stop), generation, std::move(env));
  };
  auto thread = hooks.start_thread ? hooks.start_thread("yonder-relay", std::move(body))
                                   : spawn_named_thread("yonder-relay", std::move(body));
  if (!thread.ok()) return make_error(vorn::format("spawn relay thread: {}", thread.error_text()));
  // Detached: the state keeps only the stop flag, and stopping never joins the thread.
  if (thread->joinable()) thread->detach();
  state.running = true;
  state.stop = stop;
  state.current_generation = generation;
  if (hooks.persist_pending_state) hooks.persist_pending_state();
  if (hooks.log) hooks.log(2, "relay inbox starting");
  state.status_changed = true;
  return {};
}

// Only raises the flag. The thread notices it at its next check, so it may still send messages,
// under the old generation, for a short while.
void stop_relay_thread(RelayThreadState& state, const RelayThreadHooks& hooks) {
  if (!state.running) return;
  state.running = false;
  // connection_lost runs before the stop flag is set.
  if (hooks.connection_lost) hooks.connection_lost();
  if (RelayStopFlag stop = std::move(state.stop)) stop->store(true);
  state.stop.reset();
  if (hooks.log) hooks.log(2, "relay inbox stopped");
  state.status_changed = true;
}

}  // namespace vorn::yonder_runtime
