// The client message handler. The greeting comes first; once greeted, each
// request goes to the handler of its kind, and everything a client has no
// business sending is dropped without an answer.
#include "vorn/daemon/daemon/handler.hpp"

#include "vorn/base/format.hpp"
#include "vorn/daemon/daemon/attach_handler.hpp"
#include "vorn/daemon/daemon/clients.hpp"
#include "vorn/daemon/daemon/host_calls.hpp"
#include "vorn/daemon/daemon/input.hpp"
#include "vorn/daemon/daemon/session_new.hpp"
#include "vorn/daemon/daemon/sessions.hpp"
#include "vorn/daemon/sys/version.hpp"

namespace vorn::daemon {

namespace {

session_proto::Message welcome(const DaemonState& state) {
  session_proto::DWelcome w;
  w.proto = daemon_proto_version;
  w.version = std::string(vornd_version);
  w.hostname = state.host_name;
  w.os = "linux";
  w.arch = "x86_64";
  w.user = state.user_name;
  for (auto cap : welcome_caps) w.caps.emplace_back(cap);
  return w;
}


// Runs for the first message only. A wrong message kind or protocol number queues a DError and
// sets `closing` while leaving `hello` unset. On success the welcome and then the pane list are
// queued, in that order.
void greet(DaemonState& state, ClientRecord& client, session_proto::Message& message) {
  auto* hello = std::get_if<session_proto::DHello>(&message);
  if (!hello) {
    client_queue_message(client, session_proto::DError{"bad_hello", "the first message must be D_HELLO"});
    client.closing = true;
    return;
  }
  if (hello->proto != daemon_proto_version) {
    client_queue_message(
        client, session_proto::DError{"proto_mismatch", vorn::format("this vornd speaks proto {}, the client {}",
                                                                     daemon_proto_version, hello->proto)});
    client.closing = true;
    return;
  }
  // Stored before the log line below, so the label shows the peer's own texts rather than the
  // connection number.
  client.hello = HelloInfo{std::move(hello->client), std::string(hello->platform.text()), std::move(hello->client_id)};
  client_queue_message(client, welcome(state));
  client_queue_message(client, session_proto::PaneList{build_pane_list(state)});
  daemon_log(state, vorn::format("connect {}", client_label(client)));
}

}  // namespace

// Handlers receive the client's index, not the record. The DPing branch also looks the record up
// again through `state.clients[index]` instead of using `client`.
void handle_client_message(DaemonState& state, size_t index, session_proto::Message message, MonotonicTime now) {
  ClientRecord& client = state.clients[index];
  if (!client.hello) {
    greet(state, client, message);
    return;
  }
  // Everything not listed (a second D_HELLO included) is dropped without an
  // answer.
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        // A ping is the only request answered here directly.
        if constexpr (std::is_same_v<T, session_proto::DPing>) {
          client_queue_message(state.clients[index], session_proto::DPong{});
        } else if constexpr (std::is_same_v<T, session_proto::Attach>) {
          handle_attach(state, index, m, now);
        } else if constexpr (std::is_same_v<T, session_proto::Detach>) {
          handle_detach(state, index, m, now);
        } else if constexpr (std::is_same_v<T, session_proto::Ack>) {
          handle_ack(state, index, m);
        } else if constexpr (std::is_same_v<T, session_proto::ResyncRequest>) {
          handle_resync_request(state, index, m);
        } else if constexpr (std::is_same_v<T, session_proto::Input>) {
          // Plain and sequenced input share one handler. Unsequenced input passes false with seq
          // 0, and InputSeq passes true with its own seq.
          handle_client_input(state, index, m.pane, false, 0, std::move(m.data), now);
        } else if constexpr (std::is_same_v<T, session_proto::InputSeq>) {
          handle_client_input(state, index, m.pane, true, m.seq, std::move(m.data), now);
        } else if constexpr (std::is_same_v<T, session_proto::Resize>) {
          handle_resize(state, index, m, now);
        } else if constexpr (std::is_same_v<T, session_proto::AgentHint>) {
          // The agent hint is the one handler given no client index.
          handle_agent_hint(state, m, now);
        } else if constexpr (std::is_same_v<T, session_proto::SessionNew>) {
          handle_session_new(state, index, m, now);
        } else if constexpr (std::is_same_v<T, session_proto::SessionKill>) {
          handle_session_kill(state, index, m, now);
        } else if constexpr (std::is_same_v<T, session_proto::HostCall>) {
          handle_host_call(state, index, m, now);
        }
      },
      message);
}

}  // namespace vorn::daemon
