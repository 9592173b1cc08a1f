// The daemon's pipes: the close-on-exec status pipe of `run --detach` and
// the signal pipe the signal handlers write one byte per caught signal into.
// The wake pipe other threads use to make the poll loop turn is base's.
#pragma once

#include <initializer_list>
#include <string>

#include "vorn/base/result.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/base/wake.hpp"

namespace vorn::daemon {

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

// A pipe with FD_CLOEXEC on both ends; the error is the system's text.
Result<PipeEnds> pty_cloexec_pipe();

// The same with O_NONBLOCK added on both ends.
Result<PipeEnds> nonblocking_cloexec_pipe();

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
