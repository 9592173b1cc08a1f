// Writing the shell-integration copy: staged beside its final place and
// renamed in, so a shell never reads a half-written directory.
#include "vorn/daemon/session/shell_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/daemon/sys/paths.hpp"
#include "vorn/shell_integration/files.hpp"

namespace vorn::daemon {
namespace {

constexpr std::string_view staging_prefix = ".tmp-";

// Errors are ignored, so cleanup never replaces the error being returned.
void remove_quietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Loops because write may accept fewer bytes than asked; EINTR retries, and any other error is
// returned with the path.
Status write_all(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(vorn::format("write {}", path), errno);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Each directory between `base` and the file, made private.
Status ensure_parents(const std::string& base, std::string_view relative) {
  // Each '/' in relative ends one parent: "a/b/f" ensures base/a and then base/a/b, and a name
  // without '/' needs none.
  size_t slash = relative.find('/');
  while (slash != std::string_view::npos) {
    VORN_TRY(ensure_private_dir(path_join(base, relative.substr(0, slash))));
    slash = relative.find('/', slash + 1);
  }
  return {};
}

Status write_files(const std::string& staging) {
  for (const shell_integration::IntegrationFile& f : shell_integration::integration_files()) {
    VORN_TRY(ensure_parents(staging, f.path));
    const std::string path = path_join(staging, f.path);
    // O_EXCL fails on an existing file, and the staging directory is recreated empty before this
    // runs; files are owner-only (0600).
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return os_error(vorn::format("create {}", path), errno);
    VORN_TRY(write_all(fd.get(), f.text, path));
  }
  return {};
}

// Deletes every entry of root except keep and any staging directory, which may be another
// process's copy still being written.
void prune(const std::string& root, const std::string& keep) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == keep || name.starts_with(staging_prefix)) continue;
    stale.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : stale) remove_quietly(path_join(root, name));
}

}  // namespace

std::string integration_versioned_dir(const std::string& root, std::string_view version) {
  return path_join(root, shell_integration::integration_dir_name(
                             version, shell_integration::integration_hash(shell_integration::integration_files())));
}

// A copy counts as present when each file is a regular file of the expected size; contents are not
// compared.
bool integration_copy_present(const std::string& dir) {
  for (const shell_integration::IntegrationFile& f : shell_integration::integration_files()) {
    struct stat st;
    const std::string path = path_join(dir, f.path);
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<uint64_t>(st.st_size) != f.text.size()) return false;
  }
  return true;
}

// An existing copy is reused. Otherwise the files are written into a staging directory named after
// pid, which is then renamed to the versioned name.
Result<std::string> integration_write_copy(const std::string& root, std::string_view version, pid_t pid) {
  const std::string target = integration_versioned_dir(root, version);
  if (integration_copy_present(target)) return target;

  const std::string staging = path_join(root, vorn::format("{}{}", staging_prefix, pid));
  auto fail = [&staging](Error e) -> Result<std::string> {
    remove_quietly(staging);
    return e;
  };
  if (auto s = ensure_private_dir(root); !s) return std::move(s).error();
  // Clears a staging directory left by an earlier process with the same pid.
  remove_quietly(staging);
  if (auto s = ensure_private_dir(staging); !s) return fail(std::move(s).error());
  if (auto s = write_files(staging); !s) return fail(std::move(s).error());
  // rename cannot replace a non-empty directory, so any incomplete copy at target is removed
  // first.
  remove_quietly(target);
  if (::rename(staging.c_str(), target.c_str()) != 0)
    return fail(os_error(vorn::format("rename {} -> {}", staging, target), errno));
  // Passes the versioned directory's own name, so only copies for other versions or hashes are
  // pruned.
  prune(root, target.substr(root.size() + 1));
  return target;
}

}  // namespace vorn::daemon
