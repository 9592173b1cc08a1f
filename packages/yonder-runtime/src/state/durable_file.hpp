// Whole-file replacement for the owner-only files of remote access: written
// to a temporary file in the same directory (mode 600 from its creation),
// flushed to the disk and renamed over the real name. No link is followed:
// neither the file, nor its temporary name, is ever opened through one.
#pragma once

#include <string>
#include <string_view>

#include "vorn/base/result.hpp"

namespace vorn::yonder_runtime {

// Creates the parent directory of `path` and its missing ancestors (mode 777
// before the umask). 0 or the errno of the failure.
int make_parent_dirs(const std::string& path);

// Writes `bytes` to `tmp_path` (created anew, exclusively, permission bits
// 600), fsyncs it and renames it over `path`. A regular file left at
// `tmp_path` by an earlier failure is removed first; a link there or at
// `path` is refused. On failure `path` keeps its old content.
Status replace_file(const std::string& path, const std::string& tmp_path, std::string_view bytes);

// The whole content of a file, or the errno of the failure (ENOENT: none;
// ELOOP: the name is a symbolic link, which is not followed).
int read_whole_file(const std::string& path, std::string& out);

// "{path}: {os error}", or the link refusal for ELOOP.
Error file_error(const std::string& path, int err);

}  // namespace vorn::yonder_runtime
