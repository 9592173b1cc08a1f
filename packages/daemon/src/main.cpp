// Process entry: prepares the standard descriptors, then hands the command
// line to the dispatcher.
#include "vorn/daemon/cli/entry.hpp"

int main(int argc, char** argv) {
  vorn::daemon::prepare_process();
  return vorn::daemon::entry_main(argc, argv);
}
