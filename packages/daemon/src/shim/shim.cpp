// The vorn shim: checks the request, wraps it in OSC 8801 and writes it to
// /dev/tty (standard output when there is no terminal).
#include "vorn/daemon/shim/shim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vorn/base/format.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/daemon/sys/print.hpp"
#include "vorn/daemon/sys/text.hpp"

namespace vorn::daemon {

// The view names static storage, so it stays valid for the whole run. shim_main prints it to
// stderr with status 1 when there are no arguments, and to stdout with status 0 for -h, help or
// --help.
std::string_view shim_help_text() {
  static constexpr std::string_view text =
      "vorn - hand a request to the Vorn terminal on your own computer.\n"
      "\n"
      "  vorn view <path>...   open read-only\n"
      "  vorn edit <path>...   open in the editor\n"
      "  vorn jump [query]     jump to a recent directory\n"
      "  vorn learn <path>     remember a directory\n"
      "  vorn ignore <path>    stop remembering one\n"
      "\n"
      "Anything else vorn does needs the real binary, which this host has not got.\n";
  return text;
}

namespace {

// These are the only five words shim_main forwards. Any other word is refused with status 1 before
// a sequence is built.
bool is_request_word(std::string_view w) {
  return w == "view" || w == "edit" || w == "jump" || w == "learn" || w == "ignore";
}

// The answer is only advisory. It is true for a non-empty VORN_REMOTE, or for a TERM_PROGRAM that
// is valid UTF-8 and equals "vorn". When it is false, shim_main warns but still sends.
bool looks_like_vorn_session() {
  const char* remote = std::getenv("VORN_REMOTE");
  if (remote && *remote) return true;
  const char* program = std::getenv("TERM_PROGRAM");
  return program && utf8_is_valid(program) && std::string_view(program) == "vorn";
}

}  // namespace

// Defaults to "/" when getcwd never succeeds.
std::string shim_working_dir() {
  std::string cwd = "/";
  std::string buf(4096, '\0');
  // On ERANGE the buffer doubles from 4096 bytes. The last size tried is 2 MiB: once the size
  // passes 1 MiB (1 << 20), the next ERANGE stops the loop.
  for (;;) {
    if (getcwd(buf.data(), buf.size())) {
      cwd = utf8_lossy(buf.c_str());
      break;
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) break;
    buf.resize(buf.size() * 2);
  }
  // PWD wins only if it is absolute and stat shows the same device and inode as ".". This keeps
  // the path as the shell spelled it, such as through a symlink, while never naming a different
  // directory.
  const char* pwd = std::getenv("PWD");
  struct stat a, b;
  if (pwd && pwd[0] == '/' && stat(pwd, &a) == 0 && stat(".", &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
    return utf8_lossy(pwd);
  return cwd;
}

int shim_main(const Args& args) {
  if (args.empty()) {
    print_text(shim_help_text(), stderr);
    return 1;
  }
  const std::string& word = args[0];
  if (word == "-h" || word == "help" || word == "--help") {
    print_text(shim_help_text());
    return 0;
  }
  std::string cwd = shim_working_dir();
  if (!is_request_word(word)) {
    print_text(vorn::format("vorn {} is not available on a remote host: only view, edit, jump, learn and ignore "
                            "travel over the terminal.\n",
                            word),
               stderr);
    return 1;
  }
  Args rest(args.begin() + 1, args.end());
  // The working directory and every argument are checked. A control character in any of them
  // refuses the whole request, so nothing is written to the terminal.
  bool refused = has_control_chars(cwd);
  for (const auto& a : rest) refused = refused || has_control_chars(a);
  if (refused) {
    print_text("vorn: control characters cannot be sent.\n", stderr);
    return 1;
  }
  std::string seq = shim_sequence(word, rest, cwd);
  if (!looks_like_vorn_session())
    print_text("vorn: this session does not look like a Vorn one; sending anyway.\n", stderr);
  // O_NOCTTY keeps /dev/tty from becoming this process's controlling terminal. If the open fails,
  // or write_all reports failure, the sequence goes to standard output instead.
  UniqueFd tty(open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (!tty || !write_all(tty.get(), seq)) (void)write_all(STDOUT_FILENO, seq);
  print_text("Handed to Vorn on your computer.\n");
  return 0;
}

}  // namespace vorn::daemon
