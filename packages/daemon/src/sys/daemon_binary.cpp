// locate_daemon_binary: argv[0] from /proc/self/cmdline, else /proc/self/exe.
#include "vorn/daemon/sys/daemon_binary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/base/unique_fd.hpp"

namespace vorn::daemon {

namespace {

// Reads until the first NUL, which ends argv[0], or until end of file, and returns only that first
// string. Returns an empty string when the file cannot be opened.
std::string read_argv0() {
  UniqueFd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.find('\0') != std::string::npos) break;
  }
  return text.substr(0, text.find('\0'));
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<std::string> locate_daemon_binary() {
  std::string argv0 = read_argv0();
  // Only an absolute argv[0] is used. A last component of exactly "vorn" is swapped for its
  // sibling, so /opt/x/vorn becomes /opt/x/vornd. The result must be a regular file; otherwise, or
  // for a relative argv[0], the /proc/self/exe link target is returned.
  if (!argv0.empty() && argv0[0] == '/') {
    auto slash = argv0.rfind('/');
    if (argv0.substr(slash + 1) == "vorn") argv0 = argv0.substr(0, slash + 1) + "vornd";
    if (is_regular_file(argv0)) return argv0;
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error(vorn::format("locating vornd: {}", os_error_text(ec.value())));
  return exe.string();
}

}  // namespace vorn::daemon
