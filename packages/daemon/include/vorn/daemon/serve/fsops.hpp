// Read-only file browsing for `vornd serve`: fs.list, fs.stat and fs.read.
// Nothing here writes, creates or deletes; paths arrive only through
// resolve_user_path, and every failed system call becomes an rpc_io_error.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/daemon/sys/rpc_error.hpp"

namespace vorn::daemon {

// The most fs.read returns per call, whatever `len` asks for.
inline constexpr uint64_t fs_read_max = 1048576;

struct FsEntry {
  std::string name;  // fs.list only
  std::string kind;  // "file", "dir", "symlink" or "other"
  uint64_t size = 0;
  int64_t mtime = 0;
  uint32_t mode = 0;                  // mode & 07777
  std::optional<std::string> target;  // symlinks whose content could be read
};

// An entry from a link's own metadata (lstat); `full_path` is read with
// readlink for a symbolic link.
FsEntry make_fs_entry(std::string name, const std::string& full_path, const struct stat& st);

// The typed operations behind the methods, on an already resolved path.
RpcResult<std::vector<FsEntry>> fs_list_dir(const std::string& path, bool hidden);
RpcResult<FsEntry> fs_stat_path(const std::string& path);
struct FsSlice {
  std::string bytes;
  bool eof = false;
};
RpcResult<FsSlice> fs_read_slice(const std::string& path, uint64_t offset, uint64_t len);

// The methods: request params in, JSON result out.
RpcResult<std::string> required_path_param(const JsonValue& params);
RpcResult<JsonValue> fs_list(const JsonValue& params);
RpcResult<JsonValue> fs_stat(const JsonValue& params);
RpcResult<JsonValue> fs_read(const JsonValue& params);

}  // namespace vorn::daemon
