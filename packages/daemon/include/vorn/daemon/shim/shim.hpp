// The `vorn` shim: started under the name "vorn", it packs one view, edit,
// jump, learn or ignore request into an OSC 8801 sequence for the desktop
// terminal and writes it to the controlling terminal. No daemon, no socket.
#pragma once

#include <string>
#include <string_view>

#include "vorn/daemon/sys/args.hpp"

namespace vorn::daemon {

// 366 bytes, printed unchanged.
std::string_view shim_help_text();

// Exit status 0 or 1.
int shim_main(const Args& args);

// The current directory, or $PWD when that names the same directory (so
// paths through symbolic links survive); lossy UTF-8; "/" when unknown.
std::string shim_working_dir();

// The compact JSON request {"args":[...],"cmd":...,"cwd":...,"v":1}.
std::string shim_request_json(std::string_view cmd, const Args& args, std::string_view cwd);

// ESC "]8801;vorn;" base64url(request, no padding) BEL.
std::string shim_sequence(std::string_view cmd, const Args& args, std::string_view cwd);

}  // namespace vorn::daemon
