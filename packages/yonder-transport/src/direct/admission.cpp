// The pending table of the direct listener and the repeat limiter.
#include "vorn/yonder_transport/direct/admission.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace vorn::yonder_transport {

bool RepeatLimiter::allow(MonotonicTime now) {
  // While a count waits for its summary line, even a new window only counts.
  if (counted_ == 0 && (!opened_ || now - *opened_ >= window_)) {
    opened_ = now;
    return true;
  }
  ++counted_;
  return false;
}

std::optional<uint64_t> RepeatLimiter::take_summary(MonotonicTime now) {
  if (counted_ == 0 || !opened_ || now - *opened_ < window_) return std::nullopt;
  uint64_t n = counted_;
  counted_ = 0;
  opened_ = now;
  return n;
}

size_t affordable_connections(size_t ceiling) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return ceiling;
  return std::clamp<size_t>(static_cast<size_t>(lim.rlim_cur) / 8, 1, ceiling);
}

std::string peer_host(std::string_view peer) {
  if (peer.starts_with('[')) {
    auto end = peer.find(']');
    return std::string(peer.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  auto colon = peer.rfind(':');
  return std::string(colon == std::string_view::npos ? peer : peer.substr(0, colon));
}

std::optional<DirectAdmission::Entry> DirectAdmission::take_victim(const std::string& newcomer) {
  if (pending_.empty()) return std::nullopt;
  // The newcomer counts for its address: a flooder's next connection makes
  // its own address the one that gives way.
  std::map<std::string_view, size_t> held{{newcomer, 1}};
  for (const auto& e : pending_) ++held[e.address];
  size_t most = 0;
  for (const auto& [address, n] : held) most = std::max(most, n);
  // The oldest entry of an address that holds the most slots.
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Entry& e) { return held[e.address] == most; });
  Entry victim = std::move(*it);
  pending_.erase(it);
  return victim;
}

DirectAdmission::Entered DirectAdmission::enter(uint64_t number, const std::string& address, const std::string& peer,
                                                int fd) {
  std::lock_guard lock(mu_);
  Entered out;
  std::optional<Entry> victim;
  // Shut connections still count until their threads leave; the table's own
  // size bounds how far past the total that goes.
  const bool full_total = total_ >= limits_.max_connections;
  if (pending_.size() >= limits_.max_pending || full_total) {
    if (total_ >= limits_.max_connections + limits_.max_pending) return out;
    victim = take_victim(address);
    if (!victim) return out;
  }
  UniqueFd probe(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!probe) {
    if (victim) pending_.push_front(std::move(*victim));
    return out;
  }
  if (victim) {
    ::shutdown(victim->probe.get(), SHUT_RDWR);
    out.evicted = victim->number;
    out.evicted_peer = victim->peer;
  }
  pending_.push_back(Entry{number, address, peer, std::move(probe)});
  ++total_;
  out.taken = true;
  return out;
}

void DirectAdmission::admit(uint64_t number) {
  std::lock_guard lock(mu_);
  std::erase_if(pending_, [&](const Entry& e) { return e.number == number; });
}

void DirectAdmission::leave(uint64_t number) {
  std::lock_guard lock(mu_);
  std::erase_if(pending_, [&](const Entry& e) { return e.number == number; });
  if (total_ > 0) --total_;
}

size_t DirectAdmission::pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

size_t DirectAdmission::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace vorn::yonder_transport
