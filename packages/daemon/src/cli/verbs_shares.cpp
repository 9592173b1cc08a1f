// `vornd shares [new <session-id> view|type | revoke <code>]`: the share
// links, a new one for one session (always with a PIN), or one revoked.
// Connects before it reads the arguments.
#include "vorn/daemon/cli/yonder_cli.hpp"

namespace vorn::daemon {

Result<RemoteCall> shares_call(const Args& args) {
  if (args.empty()) return RemoteCall{"remote.share.list", JsonValue::object()};
  if (args.size() == 2 && args[0] == "revoke") {
    JsonValue params = JsonValue::object();
    params["code"] = args[1];
    return RemoteCall{"remote.share.revoke", std::move(params)};
  }
  if (args.size() == 3 && args[0] == "new" && (args[2] == "view" || args[2] == "type")) {
    JsonValue params = JsonValue::object();
    params["kind"] = "share";
    params["paneId"] = args[1];
    params["allowTyping"] = args[2] == "type";
    params["requirePin"] = true;
    return RemoteCall{"remote.pair.start", std::move(params)};
  }
  return make_error("usage: vornd shares [new <session-id> view|type | revoke <code>]");
}

Status cli_shares(const Args& args) { return cli_remote_json(args, shares_call); }

}  // namespace vorn::daemon
