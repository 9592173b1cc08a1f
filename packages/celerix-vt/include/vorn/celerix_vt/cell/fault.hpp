// Broken invariants of the terminal model. They cannot come from input; when
// one shows up the VT worker's thread top catches VtFault and stops emulating.
#pragma once

#include <stdexcept>

namespace vorn::celerix_vt {

struct VtFault : std::logic_error {
  using std::logic_error::logic_error;
};

[[noreturn]] void vt_fault(const char* what);

}  // namespace vorn::celerix_vt
