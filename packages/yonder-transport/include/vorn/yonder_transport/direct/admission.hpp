// Who may wait on the direct listener before proving itself, and how loud
// a refused stranger may be. A peer is pending from accept until the runtime
// admits it (a sealed frame of its session opened); pending peers share a
// small table, and every connection counts against a total that leaves the
// daemon its own descriptors.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "vorn/base/clock.hpp"
#include "vorn/base/unique_fd.hpp"

namespace vorn::yonder_transport {

// One line, then a count: the first repeat of a window is told at once, the
// others are counted into one line at the end of the window. The caller
// serialises access and takes the summary before asking `allow`.
class RepeatLimiter {
 public:
  explicit RepeatLimiter(std::chrono::nanoseconds window = std::chrono::seconds(10)) : window_(window) {}
  // True when this occurrence may be told now; otherwise it is counted.
  bool allow(MonotonicTime now);
  // How many were counted and not told, once their window is over (then 0).
  std::optional<uint64_t> take_summary(MonotonicTime now);

 private:
  std::chrono::nanoseconds window_;
  std::optional<MonotonicTime> opened_;
  uint64_t counted_ = 0;
};

struct AdmissionLimits {
  size_t max_pending = 32;
  size_t max_connections = 256;
};

// The total a process with this many descriptors can afford: an eighth of
// them (each pending one holds a second for its shutdown, and the table may
// run past the total by its own size), at most `ceiling`.
size_t affordable_connections(size_t ceiling);

class DirectAdmission {
 public:
  explicit DirectAdmission(AdmissionLimits limits) : limits_(limits) {}

  struct Entered {
    bool taken = false;
    // The pending connection shut to make room.
    std::optional<uint64_t> evicted;
    std::string evicted_peer;
  };
  // A new connection from `address` (the host part of its peer). A full
  // pending table makes room by shutting the oldest pending connection of
  // the address that holds the most slots (the newcomer counting for its
  // own), so a flood from one place never keeps another out. `fd` is duplicated for that shutdown. Refused only
  // when the total is reached and nobody is pending.
  Entered enter(uint64_t number, const std::string& address, const std::string& peer, int fd);
  // The peer proved itself: its pending slot goes, its place in the total stays.
  void admit(uint64_t number);
  // The connection ended.
  void leave(uint64_t number);

  size_t pending() const;
  size_t total() const;

 private:
  struct Entry {
    uint64_t number = 0;
    std::string address;
    std::string peer;
    UniqueFd probe;
  };
  std::optional<Entry> take_victim(const std::string& newcomer);

  AdmissionLimits limits_;
  mutable std::mutex mu_;
  std::deque<Entry> pending_;  // accept order
  size_t total_ = 0;
};

// The host part of a peer text: "1.2.3.4:5" -> "1.2.3.4", "[::1]:5" -> "::1".
std::string peer_host(std::string_view peer);

}  // namespace vorn::yonder_transport
