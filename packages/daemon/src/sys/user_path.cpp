// resolve_user_path and the quoted form its messages show the refused text in.
#include "vorn/daemon/sys/user_path.hpp"

#include "vorn/base/format.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/daemon/sys/paths.hpp"

namespace vorn::daemon {


RpcResult<std::string> resolve_user_path(std::string_view text) {
  if (text.empty()) return rpc_error(rpc_invalid_params, "path must not be empty");
  if (text == "~" || text.substr(0, 2) == "~/") {
    auto home = home_dir();
    if (!home) return rpc_error_from(home.error());
    if (text == "~") return std::move(*home);
    std::string_view rest = text.substr(2);
    // Joining an absolute rest replaces the home directory.
    if (!rest.empty() && rest.front() == '/') return std::string(rest);
    return path_join(*home, rest);
  }
  if (text.front() == '~')
    return rpc_error(
        rpc_invalid_params,
        vorn::format("path {}: ~user expansion is not supported; send an absolute path", debug_quoted(text)));
  if (text.front() == '/') return std::string(text);
  return rpc_error(rpc_invalid_params, vorn::format("path {} must be absolute or start with ~/", debug_quoted(text)));
}

}  // namespace vorn::daemon
