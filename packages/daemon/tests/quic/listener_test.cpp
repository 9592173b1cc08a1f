/*
 * Starts a real QUIC listener, even though the socket path it is given does not exist, and checks
 * the bootstrap offers it hands out. Offers share the port and the certificate, but each one
 * carries its own fresh token and resume secret. The tests also check that destroying the listener
 * joins its worker thread and closes every descriptor it opened, by counting /proc/self entries
 * before and after.
 */
#include "vorn/daemon/quic/listener.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include "vorn/base/base64.hpp"

namespace vorn::daemon {
namespace {

// Counts every directory entry, including . and ..; the tests only compare counts, so those two
// cancel out. It returns 0 if the directory cannot be opened.
std::size_t entries_in(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(QuicListener, OffersShareThePortAndCertificateButNotTheSecrets) {
  auto listener = quic_listener_start("/nonexistent/vornd.sock");
  ASSERT_TRUE(listener) << listener.error_text();
  auto a = (*listener)->bootstrap_offer();
  auto b = (*listener)->bootstrap_offer();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->dump().substr(0, 16), "{\"certificate\":\"");
  EXPECT_EQ(a->get("version")->dump(), "1");
  EXPECT_NE(a->get("port")->dump(), "0");
  EXPECT_EQ(a->get("port")->dump(), b->get("port")->dump());
  EXPECT_EQ(*a->get("certificate")->as_string(), *b->get("certificate")->as_string());
  for (const char* key : {"token", "resume"}) {
    const std::string& text = *a->get(key)->as_string();
    // 32 bytes in padded base64 take ceil(32 / 3) × 4 = 44 characters.
    EXPECT_EQ(text.size(), 44u) << key;
    auto raw = base64_decode(text);
    ASSERT_TRUE(raw) << key;
    EXPECT_EQ(raw->size(), 32u) << key;
    EXPECT_NE(text, *b->get(key)->as_string()) << key;
  }
}

TEST(QuicListener, ReleaseJoinsTheWorkerAndClosesEveryDescriptor) {
  const std::size_t fds = entries_in("/proc/self/fd");
  const std::size_t threads = entries_in("/proc/self/task");
  {
    auto listener = quic_listener_start("/nonexistent/vornd.sock");
    ASSERT_TRUE(listener) << listener.error_text();
    EXPECT_GT(entries_in("/proc/self/fd"), fds);
    // Starting the listener adds exactly one thread, its worker.
    EXPECT_EQ(entries_in("/proc/self/task"), threads + 1);
  }
  EXPECT_EQ(entries_in("/proc/self/fd"), fds);
  EXPECT_EQ(entries_in("/proc/self/task"), threads);
}

TEST(QuicListener, StartErrorTexts) {
  // The text is the error kind in lowercase, a colon, then the detail.
  EXPECT_EQ(quic_start_error_text({QuicStartError::Kind::Io, "Address in use"}), "io: Address in use");
  EXPECT_EQ(quic_start_error_text({QuicStartError::Kind::Quic, "TLS settings: bad"}), "quic: TLS settings: bad");
}

}  // namespace
}  // namespace vorn::daemon
