// The wake pipe's two ends and its one-byte wake.
#include "vorn/base/wake.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"

namespace vorn {

// Only EINTR is retried. Any other failure is ignored, including a full non-blocking pipe, which
// already holds unread bytes.
void WakeHandle::wake() const {
  unsigned char byte = 1;
  ssize_t r;
  do {
    r = ::write(fd_.get(), &byte, 1);
  } while (r < 0 && errno == EINTR);
}

Result<WakePipe> wake_pipe_new() {
  int fds[2];
  // Both ends are non-blocking and close-on-exec.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return make_error(vorn::format("wake pipe: {}", last_os_error()));
  WakePipe pipe;
  pipe.read = UniqueFd(fds[0]);
  pipe.handle = std::make_shared<const WakeHandle>(UniqueFd(fds[1]));
  return pipe;
}

// Reads until the pipe is empty (EAGAIN) or closed, so the next readiness comes from a new wake.
void wake_pipe_clear(int read_fd) {
  unsigned char buf[256];
  for (;;) {
    ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

}  // namespace vorn
