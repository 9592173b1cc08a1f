// The method table of HOST_CALL. The QUIC listener answers offers when it
// started; the remote-access runtime answers as absent where this build has
// none; `queue.` methods go to the pane's input queue.
#include "vorn/daemon/daemon/host_calls.hpp"

#include <unistd.h>

#include "vorn/base/format.hpp"
#include "vorn/daemon/daemon/clients.hpp"
#include "vorn/daemon/daemon/session_queue.hpp"
#include "vorn/daemon/daemon/session_rows.hpp"
#include "vorn/daemon/daemon/sessions.hpp"
#include "vorn/daemon/sys/paths.hpp"
#include "vorn/daemon/sys/version.hpp"
#include "vorn/yonder_runtime/runtime/runtime.hpp"

namespace vorn::daemon {

namespace {

// What a method answers: a result, an error text, or nothing yet.
struct Answer {
  bool deferred = false;
  std::optional<std::string> error;
  JsonValue result;

  static Answer ok(JsonValue v) {
    Answer a;
    a.result = std::move(v);
    return a;
  }
  static Answer fail(std::string text) {
    Answer a;
    a.error = std::move(text);
    return a;
  }
};

JsonValue daemon_info(const DaemonState& state) {
  JsonValue info = JsonValue::object();
  info["exe"] = state.exe.exe_path;
  info["pending"] = state.lock_info.pending ? JsonValue(*state.lock_info.pending) : JsonValue(nullptr);
  info["pid"] = static_cast<long long>(::getpid());
  info["started"] = state.lock_info.started;
  info["version"] = std::string(vornd_version);
  return info;
}

Answer queue_call(DaemonState& state, const ClientRecord& client, const session_proto::HostCall& call,
                  MonotonicTime now) {
  std::string session_id;
  if (call.pane_id) {
    const SessionRecord* s = find_session(state, *call.pane_id);
    if (!s) return Answer::fail("gone");
    if (!client_attachment(client, s->id)) return Answer::fail("not_attached");
    session_id = s->id;
  } else {
    if (client.attachments.empty()) return Answer::fail("not_attached");
    session_id = client.attachments.front().session;
  }
  SessionRecord* s = session_by_id(state, session_id);
  if (!s) return Answer::fail("gone");
  auto reply = session_queue_call(*s, call.method, call.params, now);
  if (!reply) return Answer::fail(reply.error_text());
  return Answer::ok(std::move(*reply));
}

// Forwarding needs the runtime: started on demand, also with `yonder` off;
// a failed start is the answer. The runtime's Reply answers the call later.
Answer yonder_call(DaemonState& state, const ClientRecord& client, const session_proto::HostCall& call) {
  if (!state.runtime) {
    auto data_dir = daemon_data_dir();
    if (!data_dir) return Answer::fail(data_dir.error_text());
    if (!state.runtime_starter) return Answer::fail("the remote-access runtime is not available");
    auto started = state.runtime_starter(state.config, *data_dir, state.wake);
    if (!started) {
      daemon_log(state, vorn::format("Yonder startup failed: {}", started.error_text()));
      return Answer::fail(started.error_text());
    }
    state.runtime = std::move(started.value());
    state.runtime->send_pane_list(state);
  }
  const JsonValue* command = call.params.is_object() ? call.params.get("command") : nullptr;
  const std::string* text = command ? command->as_string() : nullptr;
  if (!text || !text->starts_with("remote.")) return Answer::fail("expected a remote.* runtime command");
  const JsonValue* args = call.params.get("args");
  // A runtime that went away answers as a stopping one does: the error
  // object's JSON text as the reply's error.
  if (!state.runtime->forward(client.id, call.request_id, *text, args ? *args : JsonValue::object()))
    return Answer::fail(yonder_runtime::stopped_reply().dump());
  Answer a;
  a.deferred = true;
  return a;
}

Answer quic_offer(DaemonState& state) {
  if (!state.quic) return Answer::fail("QUIC unavailable");
  auto offer = state.quic->bootstrap_offer();
  if (!offer) return Answer::fail(offer.error_text());
  return Answer::ok(std::move(*offer));
}

Answer dispatch(DaemonState& state, size_t client_index, const session_proto::HostCall& call, MonotonicTime now) {
  const std::string& m = call.method;
  if (m == "daemon.sessions") return Answer::ok(session_rows(state));
  if (m == "daemon.who") return Answer::ok(client_rows(state));
  if (m == "daemon.info") return Answer::ok(daemon_info(state));
  if (m == "daemon.quic.bootstrap") return quic_offer(state);
  if (m == "daemon.yonder.call") return yonder_call(state, state.clients[client_index], call);
  if (m.rfind("queue.", 0) == 0) return queue_call(state, state.clients[client_index], call, now);
  return Answer::fail(vorn::format("unsupported method {}", m));
}

}  // namespace

void handle_host_call(DaemonState& state, size_t client_index, const session_proto::HostCall& call, MonotonicTime now) {
  Answer answer = dispatch(state, client_index, call, now);
  if (answer.deferred) return;
  session_proto::HostReply out;
  out.request_id = call.request_id;
  out.ok = !answer.error;
  if (answer.error)
    out.error = std::move(answer.error);
  else
    out.result = std::move(answer.result);
  client_queue_message(state.clients[client_index], out);
}

}  // namespace vorn::daemon
