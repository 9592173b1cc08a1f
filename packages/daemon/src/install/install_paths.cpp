// The install root's fixed file layout.
#include "vorn/daemon/install/install_paths.hpp"

#include <sys/stat.h>

#include "vorn/daemon/sys/paths.hpp"

namespace vorn::daemon {

// The order returned here is the order in which uninstall_plan lists entries and uninstall_remove
// unlinks them: daemon, shim, manifest, helper, helper manifest.
std::array<std::string, 5> InstallPaths::in_order() const {
  return {daemon_path, shim_path, manifest_path, helper_path, helper_manifest_path};
}

std::string install_bin_dir(const std::string& root) { return path_join(root, "bin"); }

InstallPaths install_paths(const std::string& root) {
  std::string bin = install_bin_dir(root);
  return InstallPaths{
      path_join(bin, "vornd"),        path_join(bin, "vorn"),         path_join(root, "vornd.json"),
      path_join(root, "vorn-helper"), path_join(root, "helper.json"),
  };
}

// lstat does not follow links, so a dangling symbolic link still counts as present. Any lstat
// failure reads as absent, not only a missing entry.
bool install_entry_present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace vorn::daemon
