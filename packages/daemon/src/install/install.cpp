// install_binary: the executable, its link and the manifest, each written
// under a temporary name beside its target and renamed into place.
#include "vorn/daemon/install/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorn/base/clock.hpp"
#include "vorn/base/format.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/daemon/sys/audit_log.hpp"
#include "vorn/daemon/sys/paths.hpp"
#include "vorn/daemon/sys/version.hpp"

namespace vorn::daemon {

namespace {

// realpath resolves every link and relative part; nullopt when the path does not exist or cannot
// be resolved.
std::optional<std::string> canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// The kernel's link to the running executable, resolved so it compares equal to any canonical path
// naming the same file.
std::optional<std::string> own_executable() { return canonical("/proc/self/exe"); }

// Copies `source` into `dest` (created, mode 755) and syncs it; errno on failure.
int copy_file(const std::string& source, const std::string& dest) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errno;
  (void)::unlink(dest.c_str());
  // The earlier unlink plus O_EXCL and O_NOFOLLOW means an existing file or link at this name is
  // never written through; the unlink's own failure is ignored because this open reports any real
  // problem.
  UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!out) return errno;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    // write may accept fewer bytes than asked, so the inner loop resends the remainder until all n
    // bytes of this block are written.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
  }
  // The contents reach the disk before the caller's rename makes the file visible under its final
  // name.
  if (::fsync(out.get()) != 0) return errno;
  return 0;
}

// Same scheme as copy_file for text: unlinked, created exclusively with mode 644 less the umask,
// written in full and synced; returns 0 or errno.
int write_file(const std::string& path, std::string_view text) {
  (void)::unlink(path.c_str());
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return errno;
  while (!text.empty()) {
    ssize_t w = ::write(out.get(), text.data(), text.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    text.remove_prefix(static_cast<size_t>(w));
  }
  if (::fsync(out.get()) != 0) return errno;
  return 0;
}

// Null when the key is absent or its value is not a string.
const std::string* member_text(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.get(key);
  return m ? m->as_string() : nullptr;
}

}  // namespace

// Members go out in the fixed order version, installed_at, installed_by, one per line inside
// braces; a member that is not valid UTF-8 fails the whole encoding with an error naming it.
RpcResult<std::string> manifest_encode(const Manifest& manifest) {
  std::string out = "{\n";
  const std::pair<const char*, const std::string*> members[] = {{"version", &manifest.version},
                                                                {"installed_at", &manifest.installed_at},
                                                                {"installed_by", &manifest.installed_by}};
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!utf8_is_valid(*value))
      return rpc_error(rpc_host_error, vorn::format("encoding vornd.json: {} is not valid UTF-8", name));
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    json_append_string(out, name);
    out += ": ";
    json_append_string(out, *value);
  }
  out += "\n}";
  return out;
}

std::optional<Manifest> manifest_parse(std::string_view text) {
  auto parsed = JsonValue::parse(text);
  if (!parsed) return std::nullopt;
  // Two shapes are read: an array of exactly three strings in the order version, installed_at,
  // installed_by, or an object with those three string members, other members being ignored; any
  // other shape, or a non-string value, gives nullopt.
  if (const auto* arr = parsed->as_array()) {
    if (arr->size() != 3) return std::nullopt;
    const std::string* v[3];
    for (size_t i = 0; i < 3; ++i)
      if (!(v[i] = (*arr)[i].as_string())) return std::nullopt;
    return Manifest{*v[0], *v[1], *v[2]};
  }
  const std::string* version = member_text(*parsed, "version");
  const std::string* at = member_text(*parsed, "installed_at");
  const std::string* by = member_text(*parsed, "installed_by");
  if (!version || !at || !by) return std::nullopt;
  return Manifest{*version, *at, *by};
}

// Example: "/r/bin/vornd" in process 42 gives "/r/bin/.vornd.tmp.42", and a bare "vornd" gives
// ".vornd.tmp.42"; staying in the target's directory keeps the later rename on one file system,
// replacing the target in a single step.
std::string install_temp_path(const std::string& target) {
  auto slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  return vorn::format("{}.{}.tmp.{}", dir, name, static_cast<long>(::getpid()));
}

RpcResult<Manifest> install_binary(const std::string& root, const std::string& source, const std::string& label,
                                   bool force) {
  const std::string source_text = utf8_lossy(source);
  const InstallPaths paths = install_paths(root);

  // 2: the new version. The running program needs no probe; any other file
  // must answer `version` as vornd does (refused below, once a missing or
  // linked source has had its own error).
  std::string version(vornd_version);
  auto own = own_executable();
  auto source_canonical = canonical(source);
  bool answered = true;
  // A source whose canonical path is the running program keeps vornd_version; any other source is
  // probed, and a probe that yields nothing leaves answered false.
  if (!(own && source_canonical && *own == *source_canonical)) {
    auto probed = probe_binary_version(source);
    answered = probed.has_value();
    if (probed) version = *probed;
  }

  // 3: no silent downgrade.
  if (!force && answered) {
    // A missing, unreadable or unparsable manifest allows any version; only an installed version
    // that compares Greater refuses, so an equal version is reinstalled.
    std::ifstream in(paths.manifest_path, std::ios::binary);
    if (in) {
      std::ostringstream buf;
      buf << in.rdbuf();
      if (auto installed = manifest_parse(buf.str());
          installed && version_compare(installed->version, version) == VersionOrder::Greater)
        return rpc_error(rpc_invalid_params,
                         vorn::format("refusing to replace vornd {} with the older {}; pass --force to downgrade",
                                      installed->version, version));
    }
  }

  // 4: only a regular file, and not through a link.
  struct stat st {};
  // lstat examines the source itself, so a symbolic link is refused as not a regular file even
  // when it points at one.
  if (::lstat(source.c_str(), &st) != 0) return rpc_io_error("stat", source_text, errno);
  if (!S_ISREG(st.st_mode)) return rpc_error(rpc_invalid_params, vorn::format("{} is not a regular file", source_text));
  // Anything else installed as vornd would run in its place, and `vorn` and
  // the daemon's restart would run it too. --force only allows a downgrade.
  if (!answered)
    return rpc_error(rpc_invalid_params,
                     vorn::format("{} does not answer as vornd does (`{} version` printed no vornd version); "
                                  "nothing was installed",
                                  source_text, source_text));

  // 5: bin and its parents.
  const std::string bin = install_bin_dir(root);
  if (int err = create_dir_all(bin, shared_dir_mode)) return rpc_io_error("mkdir", utf8_lossy(bin), err);

  // 6: the executable, or only its mode when it is already in place.
  auto daemon_canonical = canonical(paths.daemon_path);
  // When the source already is the installed executable there is nothing to copy, and only its
  // mode is set.
  if (source_canonical && daemon_canonical && *source_canonical == *daemon_canonical) {
    if (::chmod(paths.daemon_path.c_str(), 0755) != 0)
      return rpc_io_error("chmod", utf8_lossy(paths.daemon_path), errno);
  } else {
    std::string tmp = install_temp_path(paths.daemon_path);
    int err = copy_file(source, tmp);
    // The explicit chmod makes the mode exactly 0755, because the mode passed to open is reduced
    // by the umask.
    if (err == 0 && ::chmod(tmp.c_str(), 0755) != 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), paths.daemon_path.c_str()) != 0) err = errno;
    // On any failure the temporary copy is removed and the installed executable is left untouched.
    if (err != 0) {
      (void)::unlink(tmp.c_str());
      return rpc_io_error("install", utf8_lossy(paths.daemon_path), err);
    }
  }

  // 7: bin/vorn -> vornd, relative so the root can move.
  {
    std::string tmp = install_temp_path(paths.shim_path);
    (void)::unlink(tmp.c_str());
    // symlink fails on an existing name, which is why the temporary name was unlinked first;
    // rename then replaces any existing shim with the new link in one step.
    if (::symlink("vornd", tmp.c_str()) != 0 || ::rename(tmp.c_str(), paths.shim_path.c_str()) != 0) {
      int err = errno;
      (void)::unlink(tmp.c_str());
      return rpc_io_error("symlink", utf8_lossy(paths.shim_path), err);
    }
  }

  // 8: the manifest.
  Manifest manifest{version, log_timestamp(static_cast<int64_t>(unix_now_secs())), label};
  // The manifest is written only after the executable and link are in place; installed_at is the
  // current Unix time in log_timestamp's form, and installed_by is the caller's label.
  auto text = manifest_encode(manifest);
  if (!text) return std::move(text).error();
  {
    std::string tmp = install_temp_path(paths.manifest_path);
    int err = write_file(tmp, *text + "\n");
    if (err == 0 && ::rename(tmp.c_str(), paths.manifest_path.c_str()) != 0) err = errno;
    if (err != 0) return rpc_io_error("write", utf8_lossy(paths.manifest_path), err);
  }

  // 9: the helper of older installs goes.
  for (const std::string* p : {&paths.helper_path, &paths.helper_manifest_path})
    if (install_entry_present(*p)) (void)::unlink(p->c_str());

  // The removal results above are ignored, so a helper file that cannot be removed still returns
  // the manifest just written.
  return manifest;
}

}  // namespace vorn::daemon
