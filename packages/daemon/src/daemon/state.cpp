// Release of the daemon's state, and its log writer.
#include "vorn/daemon/daemon/state.hpp"

#include "vorn/daemon/daemon/start.hpp"

namespace vorn::daemon {

SpillDir& SpillDir::operator=(SpillDir&& other) noexcept {
  if (this != &other) {
    remove_now();
    path = std::move(other.path);
    lock = std::move(other.lock);
    other.path.clear();
  }
  return *this;
}

SpillDir::~SpillDir() { remove_now(); }

void SpillDir::remove_now() {
  if (!path.empty()) remove_tree(path);
  path.clear();
  lock.reset();
}

DaemonState::~DaemonState() {
  // The threads' subsystems first: they may still hold the wake handle.
  quic.reset();
  runtime.reset();
  clients.clear();
  sessions.clear();
  spill.reset();
}

void daemon_log(DaemonState& state, std::string_view text) { log_write_line(state.log, text, *state.clock); }

}  // namespace vorn::daemon
