// Placeholder entry until the dispatcher lands.
#include <cstdio>

#include "vorn/daemon/entry.hpp"

namespace vorn::daemon {

int entry_main(int, char**) {
  std::puts("0.6.0");
  return 0;
}

}  // namespace vorn::daemon
