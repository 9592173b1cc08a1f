// `vornd devices [<pair-id> view|type]`: the paired devices, or one device's
// permission changed. Connects before it reads the arguments.
#include "vorn/daemon/cli/yonder_cli.hpp"

namespace vorn::daemon {

Result<RemoteCall> devices_call(const Args& args) {
  if (args.empty()) return RemoteCall{"remote.devices.list", JsonValue::object()};
  if (args.size() == 2 && (args[1] == "view" || args[1] == "type")) {
    JsonValue params = JsonValue::object();
    params["pairId"] = args[0];
    params["permission"] = args[1];
    return RemoteCall{"remote.devices.setPermission", std::move(params)};
  }
  return make_error("usage: vornd devices [<pair-id> view|type]");
}

Status cli_devices(const Args& args) { return cli_remote_json(args, devices_call); }

}  // namespace vorn::daemon
