// Owner-only files written whole: create exclusively with mode 600, write,
// fsync, rename; read without following links.
#include "durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vorn/base/os_error.hpp"
#include "vorn/base/unique_fd.hpp"

namespace vorn::yonder_runtime {

namespace {

bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// O_EXCL never opens an existing name, a link included, so nothing planted
// at the temporary name is written through. A leftover regular file (an
// earlier save that died between create and rename) is unlinked, which
// removes the name itself whatever it is, and the create is tried once more.
// ELOOP stands for a link found there.
int create_temp(const std::string& tmp_path, UniqueFd& out) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out = UniqueFd(::open(tmp_path.c_str(), kFlags, 0600));
    if (out) return 0;
    if (errno != EEXIST) return errno;
    if (is_link(tmp_path)) return ELOOP;
    if (attempt == 0 && ::unlink(tmp_path.c_str()) != 0 && errno != ENOENT) return errno;
  }
  return EEXIST;
}

int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int write_synced(int fd, std::string_view bytes) {
  if (int err = write_all(fd, bytes)) return err;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

int make_parent_dirs(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return 0;
  std::string dir = path.substr(0, slash);
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0777) == 0 || errno == EEXIST) continue;
    return errno;
  }
  // An existing non-directory in the way shows up here.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return 0;
}

Error file_error(const std::string& path, int err) {
  if (err == ELOOP) return make_error(symlink_refused_text(path));
  return os_error(path, err);
}

Status replace_file(const std::string& path, const std::string& tmp_path, std::string_view bytes) {
  // The rename would put a regular file in the link's place, leaving its
  // target with the old content: the link is refused instead.
  if (is_link(path)) return make_error(symlink_refused_text(path));
  UniqueFd fd;
  if (int err = create_temp(tmp_path, fd)) return err == ELOOP ? file_error(tmp_path, err) : os_error(path, err);
  int err = write_synced(fd.get(), bytes);
  if (err == 0 && ::rename(tmp_path.c_str(), path.c_str()) != 0) err = errno;
  if (err == 0) return {};
  ::unlink(tmp_path.c_str());
  return os_error(path, err);
}

int read_whole_file(const std::string& path, std::string& out) {
  out.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace vorn::yonder_runtime
