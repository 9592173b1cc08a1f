// The status and signal pipes. Every end is close-on-exec from birth so
// no shell or re-executed image inherits one by accident.
#include "vorn/daemon/sys/pipes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "vorn/base/os_error.hpp"

namespace vorn::daemon {

namespace {

// The write end the handlers use; -1 until install_signal_pipe runs.
std::atomic<int> g_signal_write_fd{-1};

extern "C" void on_signal(int signo) {
  int saved = errno;
  int fd = g_signal_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(signo);
    ssize_t r = ::write(fd, &byte, 1);
    (void)r;
  }
  errno = saved;
}

Result<PipeEnds> make_pipe(int flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | flags) != 0) return make_error(last_os_error());
  return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

Result<PipeEnds> pty_cloexec_pipe() { return make_pipe(0); }

Result<PipeEnds> nonblocking_cloexec_pipe() { return make_pipe(O_NONBLOCK); }

Result<UniqueFd> install_signal_pipe(std::initializer_list<int> signals) {
  auto ends = nonblocking_cloexec_pipe();
  if (!ends) return make_error(ends.error_text());
  // Swap first, close after, so a handler never sees a closed descriptor number.
  int old = g_signal_write_fd.exchange(ends->write.release());
  if (old >= 0) ::close(old);

  ::signal(SIGPIPE, SIG_IGN);
  for (int signo : signals) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | (signo == SIGCHLD ? SA_NOCLDSTOP : 0);
    ::sigaction(signo, &sa, nullptr);
  }
  // Signals blocked across an exec waited for these handlers; they arrive now.
  sigset_t set;
  sigemptyset(&set);
  for (int signo : signals) sigaddset(&set, signo);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return std::move(ends->read);
}

void block_signals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : signals) sigaddset(&set, signo);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string drain_pipe(int fd, size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace vorn::daemon
