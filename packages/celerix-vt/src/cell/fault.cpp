// Broken model invariants become a VtFault for the VT worker's thread top.
#include "vorn/celerix_vt/cell/fault.hpp"

namespace vorn::celerix_vt {

void vt_fault(const char* what) { throw VtFault(what); }

}  // namespace vorn::celerix_vt
