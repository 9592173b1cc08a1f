// Serve: JSON-RPC 2.0 on standard input and output. The endpoint itself is
// serve_main (serve/jsonrpc.cpp); an I/O error that ended it reads
// "serve: {error}" behind the dispatcher's "vornd: ".
#include "vorn/base/format.hpp"
#include "vorn/daemon/cli/verbs.hpp"
#include "vorn/daemon/serve/jsonrpc.hpp"

namespace vorn::daemon {

Status cli_serve() {
  auto st = serve_main();
  if (st) return st;
  return make_error(vorn::format("serve: {}", st.error_text()));
}

}  // namespace vorn::daemon
