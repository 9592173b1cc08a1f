/*
 * Exercises QuicAuthMaps, the tables behind QUIC client authorization. register_offer stores a
 * single-use bootstrap token paired with a resume secret. bootstrap_token_take redeems the token
 * before its deadline, and only then can the resume secret be used. resume_secret_check and
 * resume_secret_rotate then validate and replace that secret. Every time is a MonotonicTime passed
 * in by the caller, so the deadlines are tested at exact seconds: the pending-offer cap, the
 * resume-table cap with its eviction, the lapse after a day without use, and the chain limit.
 */
#include "vorn/daemon/quic/auth_tables.hpp"

#include <gtest/gtest.h>

namespace vorn::daemon {
namespace {

using std::chrono::seconds;

// Builds distinct secrets from a tag and a 16-bit index held little-endian in the first three
// bytes, all other bytes zero; e.g. secret(1, 258) starts with bytes 1, 2, 1.
Secret32 secret(std::uint8_t tag, std::uint16_t n = 0) {
  Secret32 s{};
  s[0] = tag;
  s[1] = static_cast<std::uint8_t>(n);
  s[2] = static_cast<std::uint8_t>(n >> 8);
  return s;
}

// A base time 1000 s past the clock's zero, so every test time is a fixed offset from it.
const MonotonicTime t0 = MonotonicTime{} + seconds(1000);

TEST(QuicAuthMaps, TokenIsTakenOnceAndOnlyBeforeItsDeadline) {
  struct Case {
    seconds presented_after;
    bool valid;
  };
  // The token works from 0 to 119 s after the offer and is refused from 120 s on. Taking removes
  // the offer either way, so pending_count is 0 afterwards. The resume secret works only if the
  // token was redeemed in time.
  for (Case c :
       {Case{seconds(0), true}, Case{seconds(119), true}, Case{seconds(120), false}, Case{seconds(500), false}}) {
    QuicAuthMaps maps;
    ASSERT_TRUE(maps.register_offer(secret(1), secret(2), t0));
    const MonotonicTime now = t0 + c.presented_after;
    EXPECT_EQ(maps.bootstrap_token_take(secret(1), now), c.valid) << c.presented_after.count();
    EXPECT_FALSE(maps.bootstrap_token_take(secret(1), now)) << "a second presentation always fails";
    EXPECT_EQ(maps.pending_count(), 0u);
    EXPECT_EQ(maps.resume_secret_check(secret(2), now), c.valid);
  }
}

TEST(QuicAuthMaps, UnredeemedOffersResumeSecretIsRefused) {
  QuicAuthMaps maps;
  ASSERT_TRUE(maps.register_offer(secret(1), secret(2), t0));
  EXPECT_FALSE(maps.resume_secret_check(secret(2), t0));
  EXPECT_FALSE(maps.resume_secret_rotate(secret(2), secret(3), t0));
}

TEST(QuicAuthMaps, PendingOffersAreCappedUntilTheyExpire) {
  QuicAuthMaps maps;
  for (std::uint16_t i = 0; i < max_pending_bootstraps; ++i)
    ASSERT_TRUE(maps.register_offer(secret(1, i), secret(2, i), t0 + seconds(i % 2)));
  // At t0 + 119 s none of them has expired yet, so the cap still holds.
  auto refused = maps.register_offer(secret(3), secret(4), t0 + seconds(119));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text(), "too many pending QUIC bootstraps");
  // The first half expires 120 s after its offer and makes room.
  EXPECT_TRUE(maps.register_offer(secret(3), secret(4), t0 + seconds(120)));
  // At t0 + 120 s only the half offered at t0 has expired; the half offered at t0 + 1 s remains,
  // plus the new offer.
  EXPECT_EQ(maps.pending_count(), max_pending_bootstraps / 2 + 1);
}

TEST(QuicAuthMaps, RotationHandsOnOnceAndKeepsTheChainLimit) {
  QuicAuthMaps maps;
  ASSERT_TRUE(maps.register_offer(secret(1), secret(2), t0));
  ASSERT_TRUE(maps.bootstrap_token_take(secret(1), t0));

  // Two connections pass the check with one secret; only one rotation wins.
  const MonotonicTime t1 = t0 + seconds(3600);
  // A check does not consume the secret, so both checks pass.
  EXPECT_TRUE(maps.resume_secret_check(secret(2), t1));
  EXPECT_TRUE(maps.resume_secret_check(secret(2), t1));
  EXPECT_TRUE(maps.resume_secret_rotate(secret(2), secret(3), t1));
  // The losing rotation fails, and its replacement secret(4) is never stored.
  EXPECT_FALSE(maps.resume_secret_rotate(secret(2), secret(4), t1));
  EXPECT_FALSE(maps.resume_secret_check(secret(2), t1));
  EXPECT_FALSE(maps.resume_secret_check(secret(4), t1));

  // Daily resumes keep the chain alive, never past 7 days from redemption.
  Secret32 current = secret(3);
  MonotonicTime now = t1;
  for (std::uint16_t day = 1;; ++day) {
    // Steps of 86,000 s stay under one day, so the idle lapse never triggers. The loop stops at
    // the first step at or past resume_chain_limit, measured from t0, the redemption time.
    now = t0 + seconds(86'000) * day;
    if (now >= t0 + resume_chain_limit) break;
    Secret32 next = secret(5, day);
    ASSERT_TRUE(maps.resume_secret_rotate(current, next, now)) << day;
    current = next;
  }
  // At exactly the chain limit the secret is refused, even though its last rotation was less than
  // a day earlier.
  EXPECT_FALSE(maps.resume_secret_check(current, t0 + resume_chain_limit));
}

TEST(QuicAuthMaps, SecretLapsesAfterADayWithoutResume) {
  QuicAuthMaps maps;
  ASSERT_TRUE(maps.register_offer(secret(1), secret(2), t0));
  ASSERT_TRUE(maps.bootstrap_token_take(secret(1), t0));
  // The lapse is measured from the last redemption or rotation: at 86,399 s the secret is still
  // valid, and at 86,400 s it is refused.
  EXPECT_TRUE(maps.resume_secret_check(secret(2), t0 + seconds(86'399)));
  EXPECT_FALSE(maps.resume_secret_check(secret(2), t0 + seconds(86'400)));
  EXPECT_FALSE(maps.resume_secret_rotate(secret(2), secret(3), t0 + seconds(86'400)));
}

TEST(QuicAuthMaps, FullTableEvictsTheSecretThatExpiresFirst) {
  QuicAuthMaps maps;
  for (std::uint16_t i = 0; i < max_resume_secrets; ++i)
    maps.resume_secrets_insert(secret(1, i), ResumeEntry{t0 + seconds(10'000 - i), t0 + seconds(20'000)}, t0);
  // One insert past the cap must evict exactly one entry, the one with the earliest expiry, not
  // the oldest insert.
  maps.resume_secrets_insert(secret(2), ResumeEntry{t0 + seconds(50'000), t0 + seconds(60'000)}, t0);
  EXPECT_EQ(maps.resume_count(), max_resume_secrets);
  EXPECT_FALSE(maps.resume_secret_check(secret(1, max_resume_secrets - 1), t0));
  EXPECT_TRUE(maps.resume_secret_check(secret(1, 0), t0));
  EXPECT_TRUE(maps.resume_secret_check(secret(2), t0));
}

}  // namespace
}  // namespace vorn::daemon
