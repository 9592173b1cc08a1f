// The loop's session steps that already act on processes: reaping only the
// session shells, ending a shell's process group, and the forced end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon_fixture.hpp"
#include "vorn/daemon/daemon/sessions.hpp"
#include "vorn/daemon/session/ring.hpp"

namespace vorn::daemon {
namespace {

// A child leading its own process group, running until a signal (or exiting
// with `code` when it is not negative).
pid_t spawn_child(int code) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (code >= 0) ::_exit(code);
    for (;;) ::pause();
  }
  ::setpgid(pid, pid);
  return pid;
}

// Waits (without reaping) until the child has ended.
void wait_ended(pid_t pid) {
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

struct SessionsTest : testing::StateFixture {
  SessionRecord& add(pid_t pid, std::string id) {
    SessionRecord s;
    s.id = std::move(id);
    s.name = "n-" + s.id;
    s.shell_pid = pid;
    state->sessions.push_back(std::move(s));
    return state->sessions.back();
  }
};

TEST_F(SessionsTest, ReapsOnlySessionShells) {
  pid_t exits = spawn_child(3);
  pid_t killed = spawn_child(-1);
  pid_t stranger = spawn_child(0);  // a child some other thread waits for
  add(exits, "a");
  add(killed, "b");
  ::kill(killed, SIGKILL);
  wait_ended(exits);
  wait_ended(killed);
  wait_ended(stranger);

  reap_session_shells(*state);
  EXPECT_EQ(state->sessions[0].exit_status, 3);
  EXPECT_EQ(state->sessions[1].exit_status, 128 + SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(stranger, &status, WNOHANG), stranger);  // still there for its owner

  finish_ended_sessions(*state);
  EXPECT_TRUE(state->sessions.empty());
}

TEST_F(SessionsTest, EndingHangsUpTheGroupOnceAndForcingKills) {
  pid_t shell = spawn_child(-1);
  add(shell, "a");
  session_request_end(state->sessions[0], now());
  wait_ended(shell);
  reap_session_shells(*state);
  EXPECT_EQ(state->sessions[0].exit_status, 128 + SIGHUP);

  pid_t stubborn = spawn_child(-1);
  add(stubborn, "b");
  auto first = now();
  session_request_end(state->sessions[1], first);
  clock.advance(std::chrono::seconds(1));
  session_request_end(state->sessions[1], now());
  EXPECT_EQ(state->sessions[1].kill_requested_at, first);
  session_force_end(state->sessions[1], now());
  EXPECT_EQ(state->sessions[1].exit_status, -1);
  int status = 0;
  ASSERT_EQ(::waitpid(stubborn, &status, 0), stubborn);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(SessionsTest, PaneReferenceMatchesIdsBeforeNames) {
  add(-1, "x1").name = "x2";
  add(-1, "x2").name = "other";
  EXPECT_EQ(find_session(*state, "x2")->id, "x2");
  EXPECT_EQ(find_session(*state, "other")->id, "x2");
  EXPECT_EQ(find_session(*state, "nope"), nullptr);
}

// A quiet ring is packed a few pieces a turn across sessions, but not while
// output is recent or a client has yet to read it all.
TEST_F(SessionsTest, QuietRingsArePackedInSlicesOnceTheirClientsHaveEverything) {
  const std::string text(ring_awake_capacity, 'x');
  add(-1, "a1");
  add(-1, "b1");
  SessionRecord& a = state->sessions[0];
  SessionRecord& b = state->sessions[1];
  for (SessionRecord* s : {&a, &b}) {
    ring_write(s->io.ring, text);
    s->io.last_output_at = now();
  }
  const uint64_t full = a.io.ring.reserved();
  ClientRecord reader;
  reader.attachments.push_back(Attachment{.session = "b1", .sent = text.size() - 10});
  state->clients.push_back(std::move(reader));

  ASSERT_EQ(ring_pack_due(*state, a), now() + ring_quiet_before_packing);
  sessions_upkeep(*state, now());
  EXPECT_EQ(a.io.ring.reserved(), full) << "output too recent";

  clock.advance(ring_quiet_before_packing);
  sessions_upkeep(*state, now());
  EXPECT_LT(a.io.ring.reserved(), full);
  EXPECT_TRUE(ring_packable(a.io.ring)) << "one slice per turn";
  while (ring_pack_due(*state, a)) sessions_upkeep(*state, now());
  EXPECT_LT(a.io.ring.reserved(), full / 20);
  EXPECT_EQ(ring_read_from(a.io.ring, a.io.ring.oldest()).value(), text);

  EXPECT_EQ(ring_pack_due(*state, b), std::nullopt) << "its client still reads";
  EXPECT_EQ(b.io.ring.reserved(), full);
  state->clients[0].attachments[0].sent = text.size();
  EXPECT_EQ(ring_pack_due(*state, b), b.io.last_output_at + ring_quiet_before_packing);
}

}  // namespace
}  // namespace vorn::daemon
