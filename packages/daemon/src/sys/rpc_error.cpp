// RpcError's text form and the builders for failed system calls.
#include "vorn/daemon/sys/rpc_error.hpp"

#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"

namespace vorn::daemon {

// Example: code 5 with message "boom" reads "[5] boom".
std::string RpcError::text() const { return vorn::format("[{}] {}", code, message); }

// An error code of 0 means none was set and becomes rpc_host_error; any other code is kept.
RpcError rpc_error_from(const Error& error) {
  return rpc_error(error.code != 0 ? error.code : rpc_host_error, error.text);
}

RpcError rpc_io_error(std::string_view op, std::string_view path, int err) {
  return RpcError{rpc_host_error, vorn::format("{} {}: {}", op, path, os_error_text(err)),
                  RpcIoData{std::string(op), std::string(path), err}};
}

// Shaped like rpc_io_error, but the data carries no errno value.
RpcError rpc_io_error_nul_path(std::string_view op, std::string_view path) {
  return RpcError{rpc_host_error, vorn::format("{} {}: file name contained an unexpected NUL byte", op, path),
                  RpcIoData{std::string(op), std::string(path), std::nullopt}};
}

}  // namespace vorn::daemon
