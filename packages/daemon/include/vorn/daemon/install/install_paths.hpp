// The five files that install writes or deletes under the install root
// (~/.local/share/vorn), always in this order. The daemon's data directory
// beside them belongs to none of these operations.
#pragma once

#include <array>
#include <string>

namespace vorn::daemon {

struct InstallPaths {
  std::string daemon_path;           // root/bin/vornd
  std::string shim_path;             // root/bin/vorn, a link to "vornd"
  std::string manifest_path;         // root/vornd.json
  std::string helper_path;           // root/vorn-helper, only ever deleted
  std::string helper_manifest_path;  // root/helper.json, only ever deleted

  // The five paths in their fixed order.
  std::array<std::string, 5> in_order() const;
};

InstallPaths install_paths(const std::string& root);

// root/bin, removed by uninstall only when it is left empty.
std::string install_bin_dir(const std::string& root);

// True when an entry exists at `path`, links not followed.
bool install_entry_present(const std::string& path);

}  // namespace vorn::daemon
