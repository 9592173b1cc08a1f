// A wake pipe: the read end belongs to the one thread that polls it, the
// write end is shared by every thread that must make that thread turn. Both
// ends are close-on-exec and non-blocking.
#pragma once

#include <memory>

#include "vorn/base/result.hpp"
#include "vorn/base/unique_fd.hpp"

namespace vorn {

// The shared write end; the descriptor closes with the last copy.
class WakeHandle {
 public:
  explicit WakeHandle(UniqueFd write_end) : fd_(std::move(write_end)) {}
  // Writes the byte 1; a full pipe already wakes the reader, so failures are ignored.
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

// Reads the read end empty, so that only wakes after this call wake the next poll.
void wake_pipe_clear(int read_fd);

}  // namespace vorn
