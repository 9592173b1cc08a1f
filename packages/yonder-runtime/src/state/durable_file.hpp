// Whole-file replacement for the owner-only files of remote access: written
// to a temporary file in the same directory (mode 600 from its creation),
// flushed to the disk and renamed over the real name.
#pragma once

#include <string>
#include <string_view>

namespace vorn::yonder_runtime {

// Creates the parent directory of `path` and its missing ancestors (mode 777
// before the umask). 0 or the errno of the failure.
int make_parent_dirs(const std::string& path);

// Writes `bytes` to `tmp_path` (created or truncated, permission bits 600),
// fsyncs it and renames it over `path`. 0 or the errno of the first failure;
// `path` keeps its old content then.
int replace_file(const std::string& path, const std::string& tmp_path, std::string_view bytes);

// The whole content of a file, or the errno of the failure (ENOENT: none).
int read_whole_file(const std::string& path, std::string& out);

}  // namespace vorn::yonder_runtime
