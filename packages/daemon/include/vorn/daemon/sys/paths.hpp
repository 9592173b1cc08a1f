// Where the user's files live and the small operations every front-end and
// the daemon share: home directory, private directories, ids, user name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/base/result.hpp"

namespace vorn::daemon {

// JSON-RPC code carried by home_dir's error for callers that answer JSON-RPC.
inline constexpr int home_dir_error_code = -32000;

// One entry of the password database.
struct PasswdEntry {
  std::string name;
  std::string home;
};

// Looks `uid` up in a passwd-format file. Read directly rather than through
// getpwuid: the static release binary must not load NSS modules.
std::optional<PasswdEntry> passwd_lookup(uid_t uid, const std::string& passwd_file = "/etc/passwd");

// $HOME when absolute, else the passwd entry's home, else the error
// "cannot determine the home directory: ..." with code -32000.
Result<std::string> home_dir();
// home_dir with its inputs given: the value of HOME (nullptr when unset), the
// passwd file and the uid.
Result<std::string> home_dir_from(const char* home_env, const std::string& passwd_file, uid_t uid);

// ~/.local/share/vorn/daemon; creates nothing.
Result<std::string> daemon_data_dir();
// ~/.local/share/vorn, where install puts bin/vornd and bin/vorn.
Result<std::string> install_root();

// The mode of the ordinary directories the daemon creates on the way to its
// private ones (~/.local, ~/.local/share/vorn, ...). Never wider, whatever the umask.
inline constexpr mode_t shared_dir_mode = 0755;

// mkdir -p with `mode` for every directory it makes; an existing directory
// (links followed) is fine. Returns 0 or the errno of the failing step.
int create_dir_all(const std::string& path, mode_t mode);

// Creates the parent chain (shared_dir_mode) and the directory itself (700),
// then tightens the directory to 700 whether it was new or not. The directory
// itself must not be a symbolic link and must belong to this user: either is
// refused with an error naming it.
Status ensure_private_dir(const std::string& path);

// The checks ensure_private_dir makes of an existing directory, without
// creating or changing anything: not a link, a directory, ours.
Status check_own_dir(const std::string& path);

// True when {root}/bin/vorn can be examined, links followed.
bool shim_installed(const std::string& install_root);

// 16 lower-case hex digits from /dev/urandom (from the clock if that fails).
std::string random_hex_id();
// The clock fallback of random_hex_id, given the wall clock's seconds and
// nanoseconds since the epoch (negative seconds: the clock reads before 1970).
std::string random_hex_id_from_clock(int64_t secs, int64_t nanos);

// $USER when set and not empty, else the passwd entry's name, else "".
std::string user_name();

// Sets FD_CLOEXEC; failures are ignored.
void set_cloexec(int fd);

// Code-point ranges a client may ask to widen: each pair needs low <= high < 0x110000.
using CodePointRange = std::pair<uint32_t, uint32_t>;
Result<std::vector<CodePointRange>> validate_widen_ranges(const std::vector<std::pair<uint32_t, uint32_t>>& pairs);

// `dir` joined with `name` by one '/'.
std::string path_join(std::string_view dir, std::string_view name);

}  // namespace vorn::daemon
