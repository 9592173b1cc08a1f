// `vornd leave` (alias `unpair`): signs the daemon out of the account; a
// daemon that is not signed in is left alone.
#include "vorn/daemon/cli/yonder_cli.hpp"

namespace vorn::daemon {

Status cli_leave(const Args& args) {
  if (!args.empty()) return make_error("usage: vornd leave");
  auto client = cli_yonder_connect();
  if (!client) return std::move(client).error();
  auto status = cli_yonder_call(*client, "remote.status", JsonValue::object());
  if (!status) return std::move(status).error();
  const JsonValue* account = status->get("account");
  if (!account || account->is_null()) return {};
  auto out = cli_yonder_call(*client, "remote.account.signOut", JsonValue::object());
  if (!out) return std::move(out).error();
  return {};
}

}  // namespace vorn::daemon
