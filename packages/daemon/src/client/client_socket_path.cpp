// Where the daemon's socket lives; the daemon binds it and every front-end
// connects to it.
#include <cstdlib>

#include "vorn/daemon/client/client.hpp"
#include "vorn/daemon/sys/paths.hpp"

namespace vorn::daemon {

Result<std::string> daemon_socket_path() {
  auto home = home_dir();
  if (!home) return std::move(home).error();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return path_join(path_join(runtime, "vornd"), "vornd.sock");
  auto dir = daemon_data_dir();
  if (!dir) return std::move(dir).error();
  return path_join(*dir, "vornd.sock");
}

}  // namespace vorn::daemon
