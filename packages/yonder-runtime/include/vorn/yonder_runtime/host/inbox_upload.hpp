// Saving a file a device sent into the inbox directory: a free numbered name
// beside existing files (report.pdf, report-2.pdf, ...), written under a
// ".vorn-part" name first and then moved into place, never over a file.
#pragma once

#include <string>
#include <string_view>

#include "vorn/base/result.hpp"

namespace vorn::yonder_runtime {

// Gives the path the file landed at. The name is already cleaned by the
// session engine; an empty one is saved as "file".
Result<std::string> save_upload(const std::string& inbox_dir, std::string_view file_name, std::string_view bytes);

}  // namespace vorn::yonder_runtime
