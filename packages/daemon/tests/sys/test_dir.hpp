// The daemon's tests name the shared temporary directory in their namespace.
#pragma once

#include "vorn/test_support/test_dir.hpp"

namespace vorn::daemon::testing {

using vorn::test_support::TestDir;

}  // namespace vorn::daemon::testing
