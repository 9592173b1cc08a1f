// The plan and the removal behind `vornd uninstall` and uninstall.apply.
#include "vorn/daemon/install/uninstall_plan.hpp"

#include <unistd.h>

#include <cerrno>

#include "vorn/base/utf8.hpp"
#include "vorn/daemon/sys/paths.hpp"

namespace vorn::daemon {

std::vector<UninstallPlanEntry> uninstall_plan(const std::string& root) {
  std::vector<UninstallPlanEntry> plan;
  for (const std::string& path : install_paths(root).in_order())
    plan.push_back(UninstallPlanEntry{path, install_entry_present(path)});
  return plan;
}

RpcResult<std::vector<std::string>> uninstall_remove(const std::string& root) {
  std::vector<std::string> removed;
  for (const std::string& path : install_paths(root).in_order()) {
    // unlink removes a symbolic link itself, never what it points at.
    if (::unlink(path.c_str()) == 0) {
      removed.push_back(path);
    } else if (errno != ENOENT) {
      return rpc_io_error("remove", path, errno);
    }
  }
  // Only an empty bin goes; other people's files in it keep it alive.
  (void)::rmdir(install_bin_dir(root).c_str());
  return removed;
}

RpcResult<JsonValue> rpc_uninstall_apply() {
  auto root = install_root();
  if (!root) return rpc_error_from(root.error());
  auto removed = uninstall_remove(*root);
  if (!removed) return std::move(removed).error();
  JsonValue list = JsonValue::array();
  for (const std::string& p : *removed) list.push_back(JsonValue(utf8_lossy(p)));
  JsonValue out = JsonValue::object();
  out["removed"] = std::move(list);
  return out;
}

}  // namespace vorn::daemon
