// fs.list, fs.stat and fs.read. fs.read opens without blocking and reads only
// regular files, so a FIFO or a device path can never hang the endpoint.
#include "vorn/daemon/serve/fsops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "vorn/base/base64.hpp"
#include "vorn/base/format.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/daemon/sys/paths.hpp"
#include "vorn/daemon/sys/user_path.hpp"

namespace vorn::daemon {

namespace {

// Only the S_IFMT bits are compared, so permission bits never affect the kind. Sockets, FIFOs and
// devices all map to "other".
const char* kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFLNK: return "symlink";
    case S_IFDIR: return "dir";
    case S_IFREG: return "file";
    default: return "other";
  }
}

int64_t mtime_of(const struct stat& st) {
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000) return 0;
  // tv_sec already counts whole seconds toward negative infinity; truncating
  // toward zero means a pre-1970 time with a fraction moves up one second.
  int64_t secs = st.st_mtim.tv_sec;
  if (secs < 0 && st.st_mtim.tv_nsec > 0) secs += 1;
  return secs;
}

// readlinkat neither NUL-terminates nor reports truncation, so a result that fills the buffer is
// treated as possibly cut short and retried at double size. A 300-byte target fills 256, then fits
// in 512. Past 1 MiB it gives up with nullopt, as it does for any readlinkat error.
std::optional<std::string> read_link(int dirfd, const char* name) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return utf8_lossy(buf);
    }
    if (buf.size() >= 1 << 20) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// The same code serves readdir entries (a directory fd plus a relative name) and stat of a full
// path (AT_FDCWD plus the path). Only symlinks get a target.
FsEntry entry_from(std::string name, int dirfd, const char* link_name, const struct stat& st) {
  FsEntry e;
  e.name = std::move(name);
  e.kind = kind_of(st.st_mode);
  e.size = static_cast<uint64_t>(st.st_size);
  e.mtime = mtime_of(st);
  // 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits.
  e.mode = static_cast<uint32_t>(st.st_mode & 07777);
  if ((st.st_mode & S_IFMT) == S_IFLNK) e.target = read_link(dirfd, link_name);
  return e;
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// fs.list passes true,true, so every listed entry has a name and a target key (null when it isn't
// a link or can't be read). fs.stat passes false,false, so it omits both keys except for a
// readable link.
JsonValue entry_json(const FsEntry& e, bool with_name, bool target_always) {
  JsonValue::Object o;
  o["kind"] = JsonValue(e.kind);
  o["mode"] = JsonValue(static_cast<uint64_t>(e.mode));
  o["mtime"] = JsonValue(e.mtime);
  o["size"] = JsonValue(e.size);
  if (with_name) o["name"] = JsonValue(e.name);
  if (e.target) {
    o["target"] = JsonValue(*e.target);
  } else if (target_always) {
    o["target"] = JsonValue(nullptr);
  }
  return JsonValue(std::move(o));
}

// offset/len: absent or null is the default; only a non-negative integer counts.
RpcResult<uint64_t> count_param(const JsonValue& params, const char* name, uint64_t fallback) {
  const JsonValue* v = params.is_object() ? params.get(name) : nullptr;
  if (!v || v->is_null()) return fallback;
  if (!v->is_number()) return rpc_error(rpc_invalid_params, vorn::format("{} must be a number", name));
  if (auto u = v->as_u64()) return *u;
  return rpc_error(rpc_invalid_params, vorn::format("{} must be a non-negative integer", name));
}

RpcResult<std::string> resolved_path_param(const JsonValue& params) {
  auto path = required_path_param(params);
  if (!path) return std::move(path).error();
  auto resolved = resolve_user_path(*path);
  if (!resolved) return std::move(resolved).error();
  return std::move(*resolved);
}

}  // namespace

FsEntry make_fs_entry(std::string name, const std::string& full_path, const struct stat& st) {
  return entry_from(std::move(name), AT_FDCWD, full_path.c_str(), st);
}

RpcResult<std::vector<FsEntry>> fs_list_dir(const std::string& path, bool hidden) {
  if (has_nul(path)) return rpc_io_error_nul_path("list", path);
  // O_NONBLOCK: a FIFO given as a directory must fail, not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return rpc_io_error("list", path, errno);
  // On success the DIR owns fd and closedir closes it; only on failure must fd be closed here.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return rpc_io_error("list", path, err);
  }
  std::vector<FsEntry> entries;
  for (;;) {
    // errno is cleared because readdir returns null both at the end and on error; only a non-zero
    // errno tells them apart.
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (!d) {
      int err = errno;
      if (err != 0) {
        ::closedir(dir);
        return rpc_io_error("list", path, err);
      }
      break;
    }
    std::string_view raw(d->d_name);
    if (raw == "." || raw == "..") continue;
    if (!hidden && raw.front() == '.') continue;
    struct stat st;
    // An entry that vanishes or can't be stat'ed between readdir and fstatat is skipped, not
    // reported. NOFOLLOW makes links show as links.
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(entry_from(utf8_lossy(raw), ::dirfd(dir), d->d_name, st));
  }
  ::closedir(dir);
  // Sorting is by bytes of the UTF-8-lossy name, so the order doesn't depend on readdir order.
  std::sort(entries.begin(), entries.end(), [](const FsEntry& a, const FsEntry& b) { return a.name < b.name; });
  return entries;
}

RpcResult<FsEntry> fs_stat_path(const std::string& path) {
  if (has_nul(path)) return rpc_io_error_nul_path("stat", path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return rpc_io_error("stat", path, errno);
  return make_fs_entry(std::string(), path, st);
}

RpcResult<FsSlice> fs_read_slice(const std::string& path, uint64_t offset, uint64_t len) {
  if (has_nul(path)) return rpc_io_error_nul_path("read", path);
  // Never block on open: a FIFO without a writer or a device would otherwise
  // hold the endpoint forever. Only regular files are read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return rpc_io_error("read", path, errno);
  struct stat st;
  // fstat on the opened fd checks the object actually opened, not one a path could later point to.
  if (::fstat(fd.get(), &st) != 0) return rpc_io_error("read", path, errno);
  if (S_ISDIR(st.st_mode)) return rpc_error(rpc_host_error, vorn::format("read {}: Is a directory", path));
  if (!S_ISREG(st.st_mode)) return rpc_error(rpc_host_error, vorn::format("read {}: Not a regular file", path));
  // This guard keeps the cast to off_t from going negative; such an offset fails as EINVAL.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return rpc_io_error("read", path, EINVAL);
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return rpc_io_error("read", path, errno);

  // n caps a single reply at fs_read_max. Short reads loop, EINTR retries, and 0 means end of
  // file.
  uint64_t n = std::min(len, fs_read_max);
  FsSlice slice;
  slice.bytes.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd.get(), slice.bytes.data() + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return rpc_io_error("read", path, errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  slice.bytes.resize(got);
  // If offset+got wraps past 2^64, end saturates at the maximum.
  uint64_t end = offset + got < offset ? std::numeric_limits<uint64_t>::max() : offset + got;
  // eof is set when the read stopped early or the slice reaches the size seen at fstat. For a
  // 100-byte file, offset 90 and len 10 gives got 10, end 100, so eof is true. Offset 200 reads 0
  // bytes and is also eof. With len 0 it is eof only if offset is at least the size.
  slice.eof = got < n || end >= static_cast<uint64_t>(st.st_size);
  return slice;
}

RpcResult<std::string> required_path_param(const JsonValue& params) {
  const JsonValue* v = params.is_object() ? params.get("path") : nullptr;
  // A present null is not treated as missing: it fails as "must be a string".
  if (!v) return rpc_error(rpc_invalid_params, "missing required param: path");
  if (!v->is_string()) return rpc_error(rpc_invalid_params, "path must be a string");
  return *v->as_string();
}

RpcResult<JsonValue> fs_list(const JsonValue& params) {
  auto path = required_path_param(params);
  if (!path) return std::move(path).error();
  bool hidden = false;
  // params is known to be an object here, because required_path_param succeeded.
  if (const JsonValue* h = params.get("hidden"); h && !h->is_null()) {
    if (!h->is_bool()) return rpc_error(rpc_invalid_params, "hidden must be a boolean");
    hidden = *h->as_bool();
  }
  auto resolved = resolve_user_path(*path);
  if (!resolved) return std::move(resolved).error();
  auto entries = fs_list_dir(*resolved, hidden);
  if (!entries) return std::move(entries).error();
  JsonValue::Array list;
  for (const FsEntry& e : *entries) list.push_back(entry_json(e, true, true));
  JsonValue::Object result;
  result["entries"] = JsonValue(std::move(list));
  return JsonValue(std::move(result));
}

RpcResult<JsonValue> fs_stat(const JsonValue& params) {
  auto path = resolved_path_param(params);
  if (!path) return std::move(path).error();
  auto entry = fs_stat_path(*path);
  if (!entry) return std::move(entry).error();
  return entry_json(*entry, false, false);
}

RpcResult<JsonValue> fs_read(const JsonValue& params) {
  auto path = required_path_param(params);
  if (!path) return std::move(path).error();
  // All params are checked before the path is resolved, so a bad offset or len is reported ahead
  // of any path error.
  auto offset = count_param(params, "offset", 0);
  if (!offset) return std::move(offset).error();
  auto len = count_param(params, "len", fs_read_max);
  if (!len) return std::move(len).error();
  auto resolved = resolve_user_path(*path);
  if (!resolved) return std::move(resolved).error();
  auto slice = fs_read_slice(*resolved, *offset, *len);
  if (!slice) return std::move(slice).error();
  JsonValue::Object result;
  result["data"] = JsonValue(base64_encode(slice->bytes));
  result["eof"] = JsonValue(slice->eof);
  return JsonValue(std::move(result));
}

}  // namespace vorn::daemon
