// Broken model invariants become a VtFault for the VT worker's thread top.
#include "vorn/vt/cell/fault.hpp"

namespace vorn::vt {

void vt_fault(const char* what) { throw VtFault(what); }

}  // namespace vorn::vt
