// The greeted client: handshake and host calls over the session protocol.
#include "vorn/base/format.hpp"
#include "vorn/daemon/client.hpp"
#include "vorn/daemon/version.hpp"

namespace vorn::daemon {

namespace {

// TODO(session protocol): send D_HELLO ("vornd-cli/0.6.0") and wait for
// D_WELCOME and PANE_LIST once vorn::proto is available. Until then a running
// daemon cannot be greeted.
Result<DaemonClient> client_handshake(UniqueFd socket, std::string_view client_name) {
  (void)socket;
  return make_error(vorn::format("vornd: cannot greet the daemon as {}: the session protocol is not built yet",
                                 client_name));
}

}  // namespace

Result<std::optional<DaemonClient>> client_connect_running() {
  auto probe = client_probe_daemon();
  if (auto* err = std::get_if<Error>(&probe)) return std::move(*err);
  if (std::holds_alternative<NotRunning>(probe)) return std::optional<DaemonClient>();
  auto client = client_handshake(std::get<UniqueFd>(std::move(probe)), vorn::format("vornd-cli/{}", vornd_version));
  if (!client) return std::move(client).error();
  return std::optional<DaemonClient>(std::move(client).value());
}

// TODO(session protocol): send HOST_CALL and wait for the HOST_REPLY with the
// same request id.
Result<JsonValue> client_host_call(DaemonClient& client, std::string_view method, const JsonValue& params) {
  (void)client;
  (void)params;
  return make_error(vorn::format("vornd: host call {}: the session protocol is not built yet", method));
}

}  // namespace vorn::daemon
