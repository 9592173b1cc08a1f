// System error descriptions in the "(os error N)" form.
#include "vorn/base/os_error.hpp"

#include <cstring>

#include "vorn/base/format.hpp"

namespace vorn {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return format("{} (os error {})", text, err);
}

Error os_error(std::string_view what, int err) { return make_error(format("{}: {}", what, os_error_text(err))); }

std::string symlink_refused_text(std::string_view path) {
  return format("{} is a symbolic link; vornd does not follow it", path);
}

}  // namespace vorn
