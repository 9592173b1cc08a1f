// `vornd attach`: the creation options, then the raw attach on this terminal.
#include "vorn/daemon/cli/raw_attach.hpp"
#include "vorn/daemon/cli/creation_options.hpp"
#include "vorn/daemon/cli/verbs.hpp"

namespace vorn::daemon {

Status cli_attach(const Args& args) {
  auto options = parse_session_options(args);
  if (!options) return std::move(options).error();
  return raw_attach(*options);
}

}  // namespace vorn::daemon
