// Uploads land in the inbox on yonder-core: directory, numbered name,
// part file, rename without replacing.
#include "vorn/yonder_runtime/host/inbox_upload.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/base/unique_fd.hpp"

namespace vorn::yonder_runtime {

namespace {

namespace fs = std::filesystem;

constexpr int kLastNumber = 99;

struct NameParts {
  std::string stem;
  std::string ext;  // without the dot; empty when none
};

NameParts split_name(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string numbered(const NameParts& parts, int n) {
  if (parts.ext.empty()) return vorn::format("{}-{}", parts.stem, n);
  return vorn::format("{}-{}.{}", parts.stem, n, parts.ext);
}

std::string part_name(const std::string& name) { return split_name(name).stem + ".vorn-part"; }

bool path_taken(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// The engine keeps only the last path component; a name that still could
// step out of the inbox is saved under the default name.
std::string safe_name(std::string_view file_name) {
  std::string name(file_name);
  if (auto cut = name.find_last_of('/'); cut != std::string::npos) name.erase(0, cut + 1);
  if (name.empty() || name == "." || name == "..") return "file";
  return name;
}

Status write_part(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return os_error(vorn::format("create {}", path.string()), errno);
  if (!bytes.empty() && !write_all(fd.get(), bytes)) return os_error(vorn::format("write {}", path.string()), errno);
  return {};
}

// EEXIST when the target appeared meanwhile; plain rename where the file
// system can't refuse to replace.
int move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (path_taken(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Result<std::string> save_upload(const std::string& inbox_dir, std::string_view file_name, std::string_view bytes) {
  const fs::path dir(inbox_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error(vorn::format("create {}: {}", dir.string(), os_error_text(ec.value())));

  const std::string name = safe_name(file_name);
  NameParts parts = split_name(name);
  if (parts.stem.empty()) parts.stem = "file";
  for (int n = 1; n <= kLastNumber; ++n) {
    const std::string candidate = n == 1 ? name : numbered(parts, n);
    const fs::path target = dir / candidate;
    if (path_taken(target)) continue;
    const fs::path part = dir / part_name(candidate);
    VORN_TRY(write_part(part, bytes));
    int err = move_no_replace(part, target);
    if (err == 0) return target.string();
    if (err == EEXIST) {
      ::unlink(part.c_str());
      continue;
    }
    return os_error(vorn::format("rename {} to {}", part.string(), target.string()), err);
  }
  return make_error(vorn::format("no free name for {} in {}", name, dir.string()));
}

}  // namespace vorn::yonder_runtime
