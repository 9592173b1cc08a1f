// Removal of the installed files, shared by `vornd uninstall` and the serve
// methods uninstall.plan / uninstall.apply. Never touches root/daemon.
#pragma once

#include <string>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/daemon/install/install_paths.hpp"
#include "vorn/daemon/sys/rpc_error.hpp"

namespace vorn::daemon {

// One line of the plan: an installed path and whether it exists now.
struct UninstallPlanEntry {
  std::string path;
  bool present = false;
};

// The five paths of the install root in order, each marked present or not.
std::vector<UninstallPlanEntry> uninstall_plan(const std::string& root);

// Deletes the five paths in order (a link itself, never its target); a path
// that is already gone is skipped. Any other failure stops with the
// rpc_io_error "remove" of that path, leaving earlier removals done. Then
// root/bin goes when it is empty. Returns the removed paths in order.
RpcResult<std::vector<std::string>> uninstall_remove(const std::string& root);

// uninstall.apply: uninstall_remove under the install root of home_dir, as
// {"removed": [path texts]}. home_dir's error is returned unchanged.
RpcResult<JsonValue> rpc_uninstall_apply();

}  // namespace vorn::daemon
