// Token redemption and resume rotation. No timer purges the maps: offers
// sweep the tokens and inserts sweep the secrets, each a bounded scan.
#include "vorn/daemon/quic/auth_tables.hpp"

#include "vorn/yonder/crypto/crypto.hpp"

namespace vorn::daemon {

// Expired offers are swept before the cap check, so only live offers count against
// max_pending_bootstraps. Offering the same token again replaces its deadline and resume secret in
// place instead of adding a second entry.
Status QuicAuthMaps::register_offer(const Secret32& token, const Secret32& resume, MonotonicTime now) {
  std::erase_if(pending_, [now](const auto& kv) { return kv.second.deadline <= now; });
  if (pending_.size() >= max_pending_bootstraps) return make_error("too many pending QUIC bootstraps");
  pending_.insert_or_assign(token, PendingBootstrap{now + bootstrap_token_lifetime, resume});
  return {};
}

// The token is erased before its deadline is checked, so each token gets exactly one attempt even
// when it arrives late. Success starts a resume chain whose hard limit is fixed here at now +
// resume_chain_limit.
bool QuicAuthMaps::bootstrap_token_take(const Secret32& token, MonotonicTime now) {
  auto it = pending_.find(token);
  if (it == pending_.end()) return false;
  PendingBootstrap entry = it->second;
  pending_.erase(it);
  if (entry.deadline <= now) return false;
  resume_secrets_insert(entry.resume, ResumeEntry{now + resume_secret_lifetime, now + resume_chain_limit}, now);
  return true;
}

bool QuicAuthMaps::resume_secret_check(const Secret32& secret, MonotonicTime now) const {
  auto it = resume_.find(secret);
  return it != resume_.end() && now < it->second.expires && now < it->second.limit;
}

// The presented secret is erased before the validity check, so a replayed secret fails. The fresh
// secret gets a new expiry but inherits old.limit, so rotation can extend a secret's life but
// never the chain's end.
bool QuicAuthMaps::resume_secret_rotate(const Secret32& presented, const Secret32& fresh, MonotonicTime now) {
  auto it = resume_.find(presented);
  if (it == resume_.end()) return false;
  ResumeEntry old = it->second;
  resume_.erase(it);
  if (!(now < old.expires && now < old.limit)) return false;
  resume_secrets_insert(fresh, ResumeEntry{now + resume_secret_lifetime, old.limit}, now);
  return true;
}

void QuicAuthMaps::resume_secrets_insert(const Secret32& secret, ResumeEntry entry, MonotonicTime now) {
  std::erase_if(resume_, [now](const auto& kv) { return kv.second.expires <= now || kv.second.limit <= now; });
  // If the map is still full after the sweep, a linear scan evicts the entry with the earliest
  // expiry to make room.
  if (resume_.size() >= max_resume_secrets) {
    auto earliest = resume_.begin();
    for (auto it = resume_.begin(); it != resume_.end(); ++it)
      if (it->second.expires < earliest->second.expires) earliest = it;
    resume_.erase(earliest);
  }
  resume_.insert_or_assign(secret, entry);
}

Result<Secret32> random_bytes32() {
  Secret32 out{};
  VORN_TRY(yonder::random_bytes(out));
  return out;
}

}  // namespace vorn::daemon
