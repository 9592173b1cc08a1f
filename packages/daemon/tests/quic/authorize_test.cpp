/*
 * Tests the parser that tells bootstrap from resume connections by an exact 8-byte magic, and the
 * authorization steps over a shared QuicAuthTables driven by a manual clock. For a bootstrap,
 * authorize_secret itself consumes the token, and the answer is a single status byte. For a
 * resume, authorize_secret only checks the secret. authorization_answer then rotates it and
 * returns the status byte followed by a fresh 32-byte secret that replaces the presented one.
 */
#include "vorn/daemon/quic/authorize.hpp"

#include <gtest/gtest.h>

namespace vorn::daemon {
namespace {

TEST(QuicPreamble, OnlyTheTwoFullMagicValuesAreKnown) {
  using std::string_view;
  EXPECT_EQ(preamble_kind(string_view("VORNQ1\0\0", 8)), PreambleKind::Bootstrap);
  EXPECT_EQ(preamble_kind(string_view("VORNQR\0\0", 8)), PreambleKind::Resume);
  // Near misses are refused: wrong trailing bytes, spaces instead of NULs, lowercase, another
  // digit and a short input.
  for (string_view bad : {string_view("VORNQ1\0\1", 8), string_view("VORNQ1  ", 8), string_view("vornq1\0\0", 8),
                          string_view("VORNQ2\0\0", 8), string_view("VORNQ1", 6)})
    EXPECT_EQ(preamble_kind(bad), std::nullopt) << bad;
}

TEST(QuicAuthorize, BootstrapThenResumeRotatesTheSecret) {
  ManualClock clock;
  QuicAuthTables tables;
  Secret32 token{1}, resume{2};
  ASSERT_TRUE(tables.with_lock([&](QuicAuthMaps& m) { return m.register_offer(token, resume, clock.monotonic()); }));

  // The resume secret is refused until its bootstrap token has been redeemed.
  EXPECT_EQ(authorize_secret(tables, PreambleKind::Resume, resume, clock).error_text(),
            "invalid or expired resume secret");
  ASSERT_TRUE(authorize_secret(tables, PreambleKind::Bootstrap, token, clock));
  // The token is single-use, so the second authorization fails.
  EXPECT_EQ(authorize_secret(tables, PreambleKind::Bootstrap, token, clock).error_text(), "invalid or expired token");
  auto plain = authorization_answer(tables, PreambleKind::Bootstrap, token, clock);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, std::string(1, '\x01'));

  ASSERT_TRUE(authorize_secret(tables, PreambleKind::Resume, resume, clock));
  auto answer = authorization_answer(tables, PreambleKind::Resume, resume, clock);
  ASSERT_TRUE(answer) << answer.error_text();
  ASSERT_EQ(answer->size(), 33u);
  EXPECT_EQ((*answer)[0], '\x01');
  Secret32 next{};
  std::memcpy(next.data(), answer->data() + 1, 32);
  EXPECT_NE(next, resume);

  // After rotation the old secret fails both steps, with a distinct "already used" text in the
  // answer step.
  EXPECT_FALSE(authorize_secret(tables, PreambleKind::Resume, resume, clock));
  EXPECT_EQ(authorization_answer(tables, PreambleKind::Resume, resume, clock).error_text(),
            "resume secret already used");
  EXPECT_TRUE(authorize_secret(tables, PreambleKind::Resume, next, clock));
}

}  // namespace
}  // namespace vorn::daemon
