// The binary-change watch on one thread: the probe runs inline, so every
// outcome (newer, equal, older, silent, the fourth silence) is decided
// without sleeping.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "daemon_fixture.hpp"
#include "vorn/daemon/daemon/exe_watch.hpp"
#include "vorn/daemon/sys/lock.hpp"

namespace vorn::daemon {
namespace {

using namespace std::chrono_literals;

// The watched binary is a file in the temporary directory whose first identity is recorded at
// start. The probe is a lambda that counts calls and returns answer, and start_thread runs its job
// inline, so the next binary_watch_step already finds the result.
struct ExeWatchTest : testing::StateFixture {
  std::string exe = dir.sub("vornd");
  ProbeAnswer answer;
  int probes = 0;

  ExeWatchTest() {
    touch("a");
    state->exe.exe_path = exe;
    // Because the starting contents are recorded as known, a check with the file untouched starts
    // no probe.
    state->exe.known_identity = file_identity(exe);
    state->exe.probe = [this](const std::string&) {
      ++probes;
      return answer;
    };
    state->exe.start_thread = [](std::string name, std::function<void()> job) -> Status {
      EXPECT_EQ(name, "exe-probe");
      job();
      return {};
    };
    // The lock file is opened so a pending version can be written into it, and lock_info carries
    // the running version 0.6.0 that probe answers are compared with.
    state->lock_fd = UniqueFd(::open(dir.sub("vornd.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    state->lock_info = LockInfo{1, "/s", "0.6.0", 5, std::nullopt, std::nullopt};
  }
  void touch(const std::string& content) { std::ofstream(exe, std::ios::trunc) << content; }
  // A SIGUSR1 check followed by the loop step that takes the answer.
  void check() {
    binary_check(*state, now());
    binary_watch_step(*state, now());
  }
  // The lock file is read back; an unparsable file yields "unreadable", which can never match
  // nullopt or a version.
  std::optional<std::string> pending_on_disk() {
    auto rec = lock_info_parse(testing::slurp(dir.sub("vornd.lock")));
    return rec ? rec->pending : std::optional<std::string>("unreadable");
  }
};

TEST_F(ExeWatchTest, UnchangedFileIsNotProbed) {
  check();
  EXPECT_EQ(probes, 0);
}

// A newer version and an equal one both become pending. The update is logged with the count of
// live sessions, 0 here.
TEST_F(ExeWatchTest, NewerOrEqualBecomesPendingOnce) {
  touch("newer build");
  answer = "0.7.0";
  check();
  EXPECT_EQ(state->lock_info.pending, "0.7.0");
  EXPECT_EQ(pending_on_disk(), "0.7.0");
  EXPECT_NE(log().find("update to 0.7.0 installed at " + exe + "; it takes over when the last of 0 session(s) ends"),
            std::string::npos);
  check();  // same identity: no second probe
  EXPECT_EQ(probes, 1);

  touch("equal build!");
  answer = "0.6.0";
  check();
  EXPECT_EQ(state->lock_info.pending, "0.6.0");
}

// An older answer clears a pending version set earlier, both in memory and in the lock file, and
// is logged as refused.
TEST_F(ExeWatchTest, OlderIsRefusedAndClearsPending) {
  state->lock_info.pending = "0.7.0";
  touch("older build");
  answer = "0.5.9";
  check();
  EXPECT_EQ(state->lock_info.pending, std::nullopt);
  EXPECT_EQ(pending_on_disk(), std::nullopt);
  EXPECT_NE(log().find(exe + " is now 0.5.9, older than this 0.6.0: not switching (`vornd restart` does)"),
            std::string::npos);
}

// The first three silent probes each log "yet; asking again". The fourth logs that the file is
// ignored, and a fifth check of the same file starts no probe.
TEST_F(ExeWatchTest, SilentFileIsAskedFourTimesThenIgnored) {
  touch("hangs");
  answer = std::nullopt;
  for (int i = 0; i < 3; ++i) check();
  EXPECT_EQ(probes, 3);
  std::string l = log();
  size_t yet = 0;
  for (size_t at = l.find("yet; asking again"); at != std::string::npos; at = l.find("yet; asking again", at + 1))
    ++yet;
  EXPECT_EQ(yet, 3u);
  check();
  EXPECT_NE(log().find(exe + " changed but does not answer `version`: ignored"), std::string::npos);
  check();
  EXPECT_EQ(probes, 4);
}

TEST_F(ExeWatchTest, PeriodicCheckAndOneProbeAtATime) {
  touch("changed");
  answer = "0.7.0";
  // The thread is started but does not run yet: a second check starts nothing.
  std::function<void()> held;
  state->exe.start_thread = [&](std::string, std::function<void()> job) -> Status {
    held = std::move(job);
    return {};
  };
  // 29 s after the start no periodic check is due; at 30 s the step starts a probe, which the held
  // job keeps in flight.
  clock.advance(29s);
  binary_watch_step(*state, now());
  EXPECT_FALSE(state->exe.probe_in_flight);
  clock.advance(1s);
  binary_watch_step(*state, now());
  ASSERT_TRUE(state->exe.probe_in_flight);
  // With a probe in flight, a SIGUSR1 check starts no second thread, so held is still the first
  // job.
  binary_check(*state, now());
  ASSERT_TRUE(held);
  held();
  binary_watch_step(*state, now());
  EXPECT_FALSE(state->exe.probe_in_flight);
  EXPECT_EQ(state->lock_info.pending, "0.7.0");
}

// A thread that cannot start is logged with its error and leaves no probe in flight.
TEST_F(ExeWatchTest, ThreadThatCannotStartIsLogged) {
  touch("changed");
  state->exe.start_thread = [](std::string, std::function<void()>) -> Status { return make_error("no threads"); };
  check();
  EXPECT_NE(log().find("probing " + exe + ": no threads"), std::string::npos);
  EXPECT_FALSE(state->exe.probe_in_flight);
}

// A file that no longer exists is neither probed nor logged.
TEST_F(ExeWatchTest, MissingFileIsNotProbed) {
  ::unlink(exe.c_str());
  check();
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace vorn::daemon
