// Floating-point arguments of format(): shortest text that reads back the same.
#include <charconv>

#include "vorn/base/format.hpp"

namespace vorn::detail {

void append_arg(std::string& out, double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec == std::errc()) out.append(buf, end);
}

}  // namespace vorn::detail
