// The listening socket: binding over a stale file, refusing a second daemon,
// long paths, the peer-uid check on accept, a full descriptor table, and the
// socket-file watch.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "daemon_fixture.hpp"
#include "vorn/daemon/daemon/unix_listener.hpp"

namespace vorn::daemon {
namespace {

using namespace std::chrono_literals;

// Connects to `path` from its directory, so long paths work too.
UniqueFd connect_to(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = path.substr(0, slash), name = path.substr(slash + 1);
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return {};
  if (::chdir(dir.c_str()) != 0) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, name.c_str(), sizeof addr.sun_path - 1);
  int r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (::chdir(cwd) != 0) return {};
  if (r != 0) return {};
  return fd;
}

struct ListenerTest : testing::StateFixture {
  std::string sock_path = dir.sub("run/vornd/vornd.sock");

  void bind_state() {
    auto l = listener_bind(sock_path);
    ASSERT_TRUE(l) << l.error_text();
    state->socket_path = sock_path;
    state->listener = std::move(l.value());
    state->socket_identity = socket_file_identity(sock_path);
  }
};

TEST_F(ListenerTest, BindMakesAPrivateSocketOverAStaleFile) {
  bind_state();
  struct stat st {};
  ASSERT_EQ(::stat(sock_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir.sub("run/vornd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A second daemon on the same path is refused while the first listens.
  auto second = listener_bind(sock_path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error_text(), sock_path + " is in use by another daemon");

  // Once nobody listens, the file is stale and is replaced.
  state->listener.reset();
  auto again = listener_bind(sock_path);
  EXPECT_TRUE(again) << again.error_text();
}

TEST_F(ListenerTest, BindErrors) {
  EXPECT_EQ(listener_bind("/").error_text(), "socket path has no directory");
  EXPECT_EQ(listener_bind(dir.sub("x/")).error_text(), "socket path has no name");
}

TEST_F(ListenerTest, LongPathBindsByItsFileName) {
  std::string deep = dir.path();
  while (deep.size() < 150) deep += "/a-rather-long-directory-name";
  sock_path = deep + "/vornd.sock";
  bind_state();
  EXPECT_TRUE(connect_to(sock_path));
}

TEST_F(ListenerTest, PeerUidCheck) {
  EXPECT_TRUE(peer_uid_allowed(1000u, 1000u));
  EXPECT_FALSE(peer_uid_allowed(0u, 1000u));
  EXPECT_FALSE(peer_uid_allowed(std::nullopt, 1000u));
}

TEST_F(ListenerTest, AcceptsAllWaitingSameUidPeersAndRefusesOthers) {
  bind_state();
  auto a = connect_to(sock_path), b = connect_to(sock_path);
  ASSERT_TRUE(a && b);
  state->idle_since = now();
  accept_clients(*state, now());
  ASSERT_EQ(state->clients.size(), 2u);
  EXPECT_EQ(state->clients[0].id, 1u);
  EXPECT_EQ(state->clients[1].id, 2u);
  EXPECT_FALSE(state->idle_since);

  // The same peer seen by a daemon of another uid.
  state->own_uid = ::getuid() + 1;
  auto c = connect_to(sock_path);
  accept_clients(*state, now());
  EXPECT_EQ(state->clients.size(), 2u);
  EXPECT_NE(log().find("refused connection from uid " + std::to_string(::getuid()) + "\n"), std::string::npos);
  char byte;
  EXPECT_EQ(::recv(c.get(), &byte, 1, 0), 0);  // closed at once
}

TEST_F(ListenerTest, FullDescriptorTablePausesAccepting) {
  bind_state();
  auto a = connect_to(sock_path);
  ASSERT_TRUE(a);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  int probe = ::dup(0);
  ::close(probe);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(probe);  // the next descriptor is out of reach
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  accept_clients(*state, now());
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_TRUE(state->clients.empty());
  ASSERT_TRUE(state->accept_paused_until);
  EXPECT_EQ(*state->accept_paused_until, now() + accept_pause);
  // Once descriptors are free again the waiting peer is taken.
  accept_clients(*state, now());
  EXPECT_EQ(state->clients.size(), 1u);
}

TEST_F(ListenerTest, VanishedSocketIsBoundAgainOnceASecond) {
  bind_state();
  ::unlink(sock_path.c_str());
  clock.advance(999ms);
  socket_check(*state, now());
  EXPECT_FALSE(socket_file_identity(sock_path));
  clock.advance(1ms);
  socket_check(*state, now());
  EXPECT_TRUE(socket_file_identity(sock_path));
  EXPECT_EQ(state->socket_identity, socket_file_identity(sock_path));
  EXPECT_NE(log().find("socket " + sock_path + " was gone; bound it again"), std::string::npos);
  EXPECT_TRUE(connect_to(sock_path));
}

TEST_F(ListenerTest, ForeignSocketIsLeftAlone) {
  bind_state();
  ::unlink(sock_path.c_str());
  auto foreign = listener_bind(sock_path);  // another daemon took the path
  ASSERT_TRUE(foreign);
  clock.advance(1s);
  socket_check(*state, now());
  EXPECT_FALSE(state->socket_identity);
  EXPECT_EQ(log().find("was gone"), std::string::npos);
  socket_remove_if_ours(*state);
  EXPECT_TRUE(socket_file_identity(sock_path));
}

}  // namespace
}  // namespace vorn::daemon
