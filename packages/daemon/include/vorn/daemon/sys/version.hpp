// The program's version, version texts and their comparison, and asking
// another executable for its version (the update watch and install use it).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::daemon {

// The one version constant: `version`, the lock record, the log and the
// handshake. The build passes the project's version from CMakeLists.txt.
inline constexpr std::string_view vornd_version = VORND_VERSION;

struct ParsedVersion {
  std::vector<uint64_t> release;  // "0.7.0" -> {0, 7, 0}
  std::optional<std::string> suffix;  // "rc.1" of "0.7.0-rc.1"
};

// Release numbers (optional '+', digits, fitting 64 bits) separated by '.',
// then optionally '-' and any suffix. None when the text is not a version.
std::optional<ParsedVersion> version_parse(std::string_view text);

enum class VersionOrder { Less, Equal, Greater, NotComparable };

// a compared with b: missing numbers count as 0; no suffix beats a suffix;
// suffixes compare byte by byte.
VersionOrder version_compare(std::string_view a, std::string_view b);

// Runs `path version` (stdin and stderr on /dev/null) for at most 3 seconds
// and returns its trimmed output when that is a version text.
std::optional<std::string> probe_binary_version(const std::string& path);

// Device, inode, size and modification time of a file (links followed).
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::string& path);

}  // namespace vorn::daemon
