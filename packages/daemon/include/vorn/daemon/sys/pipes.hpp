// The daemon's three pipes: the close-on-exec status pipe of `run --detach`,
// the wake pipe other threads use to make the poll loop turn, and the signal
// pipe the signal handlers write one byte per caught signal into.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "vorn/base/result.hpp"
#include "vorn/base/unique_fd.hpp"

namespace vorn::daemon {

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

// A pipe with FD_CLOEXEC on both ends; the error is the system's text.
Result<PipeEnds> pty_cloexec_pipe();

// The same with O_NONBLOCK added on both ends.
Result<PipeEnds> nonblocking_cloexec_pipe();

// The shared write end of the wake pipe. Cloned (as a shared_ptr) into every
// thread that must wake the poll loop; the descriptor closes with the last one.
class WakeHandle {
 public:
  explicit WakeHandle(UniqueFd write_end) : fd_(std::move(write_end)) {}
  // Writes the byte 1; a full pipe already wakes the loop, so failures are ignored.
  void wake() const;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};
using SharedWake = std::shared_ptr<const WakeHandle>;

struct WakePipe {
  UniqueFd read;
  SharedWake handle;
};

// Error text "wake pipe: {}" on failure.
Result<WakePipe> wake_pipe_new();

// Installs, for every listed signal, a handler that writes the signal number
// as one byte into a fresh non-blocking close-on-exec pipe (SA_RESTART, plus
// SA_NOCLDSTOP for SIGCHLD), and ignores SIGPIPE, then unblocks the listed
// signals. Returns the read end. A second call replaces the pipe the handlers
// write to.
Result<UniqueFd> install_signal_pipe(std::initializer_list<int> signals);

// Blocks the listed signals in the calling thread. The mask survives an exec,
// so a signal sent while the new image has no handler yet stays pending
// instead of taking its default action (install_signal_pipe unblocks it).
void block_signals(std::initializer_list<int> signals);

// Reads a non-blocking pipe `chunk` bytes at a time until a read returns 0 or
// fails; returns what was read.
std::string drain_pipe(int fd, size_t chunk);

}  // namespace vorn::daemon
