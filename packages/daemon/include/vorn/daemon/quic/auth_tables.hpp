// The listener's one-time bootstrap tokens and rotating resume secrets, in
// memory only. The daemon's main thread registers offers; the QUIC worker
// redeems, checks and rotates. One lock guards both maps; callers read the
// monotonic clock and pass `now`, so logic tests need no sleeping.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "vorn/base/clock.hpp"
#include "vorn/base/result.hpp"

namespace vorn::daemon {

using Secret32 = std::array<std::uint8_t, 32>;

inline constexpr std::chrono::seconds bootstrap_token_lifetime{120};
inline constexpr std::chrono::seconds resume_secret_lifetime{86'400};
inline constexpr std::chrono::seconds resume_chain_limit{604'800};
inline constexpr std::size_t max_pending_bootstraps = 256;
inline constexpr std::size_t max_resume_secrets = 1'024;

struct PendingBootstrap {
  MonotonicTime deadline;
  Secret32 resume;
};

struct ResumeEntry {
  MonotonicTime expires;  // renewed at every rotation
  MonotonicTime limit;    // fixed at the token's redemption
};

// The secrets are uniformly random, so their first bytes are a fine hash.
struct Secret32Hash {
  std::size_t operator()(const Secret32& s) const {
    std::size_t h;
    std::memcpy(&h, s.data(), sizeof h);
    return h;
  }
};

// The two maps; every operation expects the caller to hold the lock.
class QuicAuthMaps {
 public:
  // Purges expired tokens, refuses at the limit ("too many pending QUIC
  // bootstraps"), then registers the token (an equal one is replaced).
  Status register_offer(const Secret32& token, const Secret32& resume, MonotonicTime now);
  // Removes the token whatever its state; valid when it existed and its
  // deadline is after `now`, which activates the offer's resume secret.
  bool bootstrap_token_take(const Secret32& token, MonotonicTime now);
  // Valid while `now` is before both expires and limit; changes nothing.
  bool resume_secret_check(const Secret32& secret, MonotonicTime now) const;
  // Removes `presented`; only when it was still valid is `fresh` inserted,
  // with a new expires and the old limit.
  bool resume_secret_rotate(const Secret32& presented, const Secret32& fresh, MonotonicTime now);
  // Purges lapsed entries, evicts the earliest expires when full, inserts.
  void resume_secrets_insert(const Secret32& secret, ResumeEntry entry, MonotonicTime now);

  std::size_t pending_count() const { return pending_.size(); }
  std::size_t resume_count() const { return resume_.size(); }

 private:
  std::unordered_map<Secret32, PendingBootstrap, Secret32Hash> pending_;
  std::unordered_map<Secret32, ResumeEntry, Secret32Hash> resume_;
};

// QuicAuthTables: the maps under their one lock, shared by the listener
// handle, the accept loop and every connection task.
class QuicAuthTables {
 public:
  // std::mutex has no poisoning: a holder that threw leaves the maps as they
  // were, and the next caller takes the lock all the same.
  template <class F>
  auto with_lock(F&& f) {
    std::lock_guard<std::mutex> guard(mutex_);
    return f(maps_);
  }

 private:
  std::mutex mutex_;
  QuicAuthMaps maps_;
};

inline constexpr const char* resume_secret_used_error = "resume secret already used";

// 32 bytes from the system's secure random source.
Result<Secret32> random_bytes32();

}  // namespace vorn::daemon
