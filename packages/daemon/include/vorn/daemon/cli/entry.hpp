// The executable's entry: personality from argv[0], then verb dispatch.
#pragma once

#include <string_view>

namespace vorn::daemon {

// Runs before anything else in main: SIGPIPE ignored, so writes to a closed
// pipe fail instead of killing the process, and descriptors 0-2 opened on
// /dev/null when closed, so no later open lands on them.
void prepare_process();

// The file-name part of argv[0], "" when it has none ("/", ".", "..", empty).
std::string_view program_file_name(std::string_view argv0);

int entry_main(int argc, char** argv);

}  // namespace vorn::daemon
