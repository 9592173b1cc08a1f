// The one way an operating-system error reads in this system's messages:
// the system's description, then "(os error N)".
#pragma once

#include <cerrno>
#include <string>

#include "vorn/base/result.hpp"

namespace vorn {

// "Permission denied (os error 13)".
std::string os_error_text(int err);

// os_error_text(errno), read at the call.
inline std::string last_os_error() { return os_error_text(errno); }

// An Error whose text is "{what}: {os error}", e.g. "bind /run/x.sock: ...".
Error os_error(std::string_view what, int err);

// The refusal of a link where vornd opens only files and directories of its
// own: "{path} is a symbolic link; vornd does not follow it".
std::string symlink_refused_text(std::string_view path);

}  // namespace vorn
