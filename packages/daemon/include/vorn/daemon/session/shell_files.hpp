// The shell-integration files on disk: a copy of the built-in scripts in a
// directory of its own, named after the daemon's version and the scripts'
// hash, so another version or other texts never read a stale copy. Shells of
// older sessions keep their directory until a later write prunes it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "vorn/base/result.hpp"

namespace vorn::daemon {

// root/{version}-{hash}: where the current texts belong.
std::string integration_versioned_dir(const std::string& root, std::string_view version);

// True when every file lies in `dir` as a regular file (links followed) of
// exactly its text's length. The contents are not read.
bool integration_copy_present(const std::string& dir);

// Makes sure the copy is in place and returns its directory: the quick check,
// or a write into root/.tmp-{pid} renamed into place, then every other entry
// of root but staging directories removed. Errors: "create {}: {}",
// "chmod {}: {}", "write {}: {}", "rename {} -> {}: {}"; a failed write
// leaves no staging directory behind.
Result<std::string> integration_write_copy(const std::string& root, std::string_view version, pid_t pid);

}  // namespace vorn::daemon
