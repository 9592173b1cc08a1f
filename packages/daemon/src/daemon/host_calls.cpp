// The method table of HOST_CALL. The QUIC listener and the remote-access
// runtime answer as absent where this build has none; the input queue's
// methods are refused until the queue exists.
#include "vorn/daemon/daemon/host_calls.hpp"

#include <unistd.h>

#include "vorn/base/format.hpp"
#include "vorn/daemon/daemon/clients.hpp"
#include "vorn/daemon/daemon/session_rows.hpp"
#include "vorn/daemon/daemon/sessions.hpp"
#include "vorn/daemon/paths.hpp"
#include "vorn/daemon/version.hpp"

namespace vorn::daemon {

namespace {

using Reply = Result<JsonValue>;

JsonValue daemon_info(const DaemonState& state) {
  JsonValue info = JsonValue::object();
  info["exe"] = state.exe.exe_path;
  info["pending"] = state.lock_info.pending ? JsonValue(*state.lock_info.pending) : JsonValue(nullptr);
  info["pid"] = static_cast<long long>(::getpid());
  info["started"] = state.lock_info.started;
  info["version"] = std::string(vornd_version);
  return info;
}

Reply queue_call(DaemonState& state, const ClientRecord& client, const proto::HostCall& call) {
  std::string session_id;
  if (call.pane_id) {
    const SessionRecord* s = find_session(state, *call.pane_id);
    if (!s) return make_error("gone");
    bool attached = false;
    for (const auto& a : client.attachments) attached = attached || a.session == s->id;
    if (!attached) return make_error("not_attached");
    session_id = s->id;
  } else {
    if (client.attachments.empty()) return make_error("not_attached");
    session_id = client.attachments.front().session;
  }
  const SessionRecord* s = find_session(state, session_id);
  if (!s || s->id != session_id) return make_error("gone");
  return make_error(vorn::format("{}: the input queue is not available in this build", call.method));
}

// Forwarding needs the runtime; without one the start's failure is the answer.
std::optional<Reply> yonder_call(DaemonState& state, const proto::HostCall& call) {
  if (!state.runtime) {
    auto data_dir = daemon_data_dir();
    if (!data_dir) return Reply(make_error(data_dir.error_text()));
    if (!state.runtime_starter) return Reply(make_error("the remote-access runtime is not available"));
    auto started = state.runtime_starter(state.config, *data_dir, state.wake);
    if (!started) return Reply(make_error(started.error_text()));
    state.runtime = std::move(started.value());
    state.runtime->send_pane_list(state);
  }
  const JsonValue* command = call.params.get("command");
  const std::string* text = command ? command->as_string() : nullptr;
  if (!text || text->size() < 7 || text->rfind("remote.", 0) != 0)
    return Reply(make_error("expected a remote.* runtime command"));
  return Reply(make_error("the remote-access runtime takes no requests in this build"));
}

}  // namespace

void handle_host_call(DaemonState& state, size_t client_index, const proto::HostCall& call, MonotonicTime) {
  const std::string& m = call.method;
  std::optional<Reply> reply;
  if (m == "daemon.sessions") {
    reply = Reply(session_rows(state));
  } else if (m == "daemon.who") {
    reply = Reply(client_rows(state));
  } else if (m == "daemon.info") {
    reply = Reply(daemon_info(state));
  } else if (m == "daemon.quic.bootstrap") {
    reply = Reply(make_error("QUIC unavailable"));
  } else if (m == "daemon.yonder.call") {
    reply = yonder_call(state, call);
  } else if (m.rfind("queue.", 0) == 0) {
    reply = queue_call(state, state.clients[client_index], call);
  } else {
    reply = Reply(make_error(vorn::format("unsupported method {}", m)));
  }
  if (!reply) return;
  proto::HostReply out;
  out.request_id = call.request_id;
  if (*reply) {
    out.ok = true;
    out.result = std::move(reply->value());
  } else {
    out.ok = false;
    out.error = reply->error_text();
  }
  client_queue_message(state.clients[client_index], out);
}

}  // namespace vorn::daemon
