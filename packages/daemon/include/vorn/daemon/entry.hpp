// The executable's entry: personality from argv[0], then verb dispatch.
#pragma once

namespace vorn::daemon {

int entry_main(int argc, char** argv);

}  // namespace vorn::daemon
