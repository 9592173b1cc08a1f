// `vornd new [<name>] [options]`: creates a session without attaching and
// prints its id. The daemon refuses a name that is taken.
#include <cstdio>

#include "vorn/base/format.hpp"
#include "vorn/daemon/cli/front_ends.hpp"
#include "vorn/daemon/cli/creation_options.hpp"
#include "vorn/daemon/client/client.hpp"
#include "vorn/daemon/sys/print.hpp"
#include "vorn/daemon/sys/version.hpp"

namespace vorn::daemon {

Status cli_new(const Args& args) {
  auto options = parse_session_options(args);
  if (!options) return std::move(options).error();
  auto socket = client_connect_or_start();
  if (!socket) return std::move(socket).error();
  auto client = client_handshake(std::move(socket).value(), vorn::format("vornd-cli/{}", vornd_version));
  if (!client) return std::move(client).error();

  session_proto::SessionNew request = session_new_from_options(*options);
  request.if_exists = session_proto::IfExists::Error;
  request.cols = options->cols.value_or(80);
  request.rows = options->rows.value_or(24);
  auto pane = client_request_session(*client, std::move(request));
  if (!pane) return std::move(pane).error();
  std::string line = *pane + "\n";
  print_text(line);
  return {};
}

}  // namespace vorn::daemon
