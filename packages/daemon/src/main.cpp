// Process entry: hands the command line to the dispatcher.
#include "vorn/daemon/entry.hpp"

int main(int argc, char** argv) { return vorn::daemon::entry_main(argc, argv); }
