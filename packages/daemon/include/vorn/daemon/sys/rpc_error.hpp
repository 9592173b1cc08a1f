// The error of every host-services operation: a JSON-RPC code, one sentence,
// and for failed system calls the {op, path, errno} record the client shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vorn/base/result.hpp"

namespace vorn::daemon {

inline constexpr int64_t rpc_parse_error = -32700;
inline constexpr int64_t rpc_invalid_request = -32600;
inline constexpr int64_t rpc_method_not_found = -32601;
inline constexpr int64_t rpc_invalid_params = -32602;
inline constexpr int64_t rpc_host_error = -32000;

// The data of a failed system call; os_errno is empty when the failure was
// found before any call was made (a path holding NUL).
struct RpcIoData {
  std::string op;
  std::string path;
  std::optional<int> os_errno;
};

struct RpcError {
  int64_t code = rpc_host_error;
  std::string message;
  std::optional<RpcIoData> data;

  // "[code] message", the form used on standard error.
  std::string text() const;
};

inline RpcError rpc_error(int64_t code, std::string message) {
  return RpcError{code, std::move(message), std::nullopt};
}

// A base Error as an RpcError: its code when it carries one, else -32000.
RpcError rpc_error_from(const Error& error);

// "{op} {path}: {system text} (os error N)" with code -32000 and data.
RpcError rpc_io_error(std::string_view op, std::string_view path, int err);
// The same shape for a path refused before any system call (it holds NUL).
RpcError rpc_io_error_nul_path(std::string_view op, std::string_view path);

// A value or an RpcError.
template <class T>
using RpcResult = Result<T, RpcError>;

}  // namespace vorn::daemon
