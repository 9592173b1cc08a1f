// The pending table's choice of whom to close, the total, and the limiter
// of repeated lines, on one thread with socket pairs and a manual clock.
#include "vorn/yonder_transport/direct/admission.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace vorn::yonder_transport {
namespace {

using namespace std::chrono_literals;

// One accepted connection: our end, and the peer's end that sees the shutdown.
struct Conn {
  UniqueFd ours, theirs;
  static Conn make() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return Conn{UniqueFd(fds[0]), UniqueFd(fds[1])};
  }
  bool shut() const {
    char c;
    return ::recv(theirs.get(), &c, 1, MSG_DONTWAIT) == 0;
  }
};

TEST(DirectAdmission, AFullTableClosesTheOldestOfTheAddressHoldingTheMost) {
  DirectAdmission a({3, 100});
  std::vector<Conn> conns;
  for (int i = 0; i < 6; ++i) conns.push_back(Conn::make());
  struct Step {
    const char* address;
    std::optional<uint64_t> evicted;
  };
  // 1 from .9, then 2..3 from .1: full. Every newcomer closes .1's oldest,
  // whoever it comes from; .9's one slot is never the most held.
  const std::vector<Step> steps = {{"10.0.0.9", {}}, {"10.0.0.1", {}}, {"10.0.0.1", {}},
                                   {"10.0.0.1", 2},  {"10.0.0.7", 3},  {"10.0.0.1", 4}};
  for (size_t i = 0; i < steps.size(); ++i) {
    auto e = a.enter(i + 1, steps[i].address, "peer", conns[i].ours.get());
    EXPECT_TRUE(e.taken) << i;
    EXPECT_EQ(e.evicted, steps[i].evicted) << i;
    if (e.evicted) {
      EXPECT_TRUE(conns[*e.evicted - 1].shut()) << i;
    }
  }
  EXPECT_FALSE(conns[0].shut());
  EXPECT_EQ(a.pending(), 3u);
}

TEST(DirectAdmission, AdmittedPeersLeaveTheTableButStayInTheTotal) {
  DirectAdmission a({2, 2});
  Conn c1 = Conn::make(), c2 = Conn::make(), c3 = Conn::make();
  ASSERT_TRUE(a.enter(1, "h", "p", c1.ours.get()).taken);
  ASSERT_TRUE(a.enter(2, "h", "p", c2.ours.get()).taken);
  a.admit(1);
  a.admit(2);
  EXPECT_EQ(a.pending(), 0u);
  EXPECT_EQ(a.total(), 2u);
  // Nobody pending to close: the total turns the newcomer away.
  EXPECT_FALSE(a.enter(3, "h", "p", c3.ours.get()).taken);
  a.leave(1);
  EXPECT_TRUE(a.enter(3, "h", "p", c3.ours.get()).taken);
  EXPECT_FALSE(c2.shut());
}

TEST(DirectAdmission, ClosedButNotYetGoneConnectionsBoundTheTotalToo) {
  // At the total, newcomers close pending ones, but only as far as the
  // table's size past it: the closed threads must leave first.
  DirectAdmission a({1, 1});
  std::vector<Conn> conns;
  for (int i = 0; i < 3; ++i) conns.push_back(Conn::make());
  EXPECT_TRUE(a.enter(1, "h", "p", conns[0].ours.get()).taken);
  EXPECT_EQ(a.enter(2, "h", "p", conns[1].ours.get()).evicted, 1u);
  EXPECT_FALSE(a.enter(3, "h", "p", conns[2].ours.get()).taken);
  a.leave(1);
  EXPECT_TRUE(a.enter(3, "h", "p", conns[2].ours.get()).taken);
}

TEST(PeerHost, StripsThePort) {
  EXPECT_EQ(peer_host("1.2.3.4:5"), "1.2.3.4");
  EXPECT_EQ(peer_host("[::ffff:1.2.3.4]:5"), "::ffff:1.2.3.4");
  EXPECT_EQ(peer_host("name"), "name");
}

TEST(RepeatLimiter, TellsOneLineAWindowAndCountsTheRest) {
  ManualClock clock;
  RepeatLimiter lim(10s);
  EXPECT_TRUE(lim.allow(clock.monotonic()));
  EXPECT_FALSE(lim.allow(clock.monotonic()));
  clock.advance(5s);
  EXPECT_FALSE(lim.allow(clock.monotonic()));
  EXPECT_EQ(lim.take_summary(clock.monotonic()), std::nullopt);  // the window is not over
  clock.advance(5s);
  // A new window while a count waits: it is counted, and the summary tells all.
  EXPECT_FALSE(lim.allow(clock.monotonic()));
  EXPECT_EQ(lim.take_summary(clock.monotonic()), 3u);
  EXPECT_EQ(lim.take_summary(clock.monotonic()), std::nullopt);
  // The summary opened a window of its own.
  EXPECT_FALSE(lim.allow(clock.monotonic()));
  clock.advance(10s);
  EXPECT_EQ(lim.take_summary(clock.monotonic()), 1u);
  clock.advance(10s);
  EXPECT_TRUE(lim.allow(clock.monotonic()));
}

}  // namespace
}  // namespace vorn::yonder_transport
