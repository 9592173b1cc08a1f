// The daemon client: socket path, connecting, framing, handshake and host
// calls against a scripted peer on a socket pair.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "../sys/test_dir.hpp"
#include "vorn/daemon/client/client.hpp"
#include "vorn/session_proto/codec.hpp"

namespace vorn::daemon {
namespace {

// Sets or unsets one environment variable for a scope, and on destruction puts back the earlier
// value or removes the variable. name_ is kept as a pointer, so the name must outlive the object;
// every caller here passes a literal.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    // The old value is copied into saved_ before setenv, because the pointer getenv returns may
    // not survive a later change.
    const char* old = getenv(name);
    if (old) saved_ = old;
    had_ = old != nullptr;
    // A null value means the variable is unset for the scope.
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~Env() {
    if (had_)
      setenv(name_, saved_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

// The runtime directory is used only when it is set, non-empty and absolute. Otherwise the socket
// goes under $HOME/.local/share. The inner block restores XDG_RUNTIME_DIR before the fallback
// cases run.
TEST(DaemonSocketPath, RuntimeDirOrDataDir) {
  Env home("HOME", "/home/u");
  {
    Env rt("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(*daemon_socket_path(), "/run/user/1000/vornd/vornd.sock");
  }
  for (const char* rt_value : {"", "run/user", static_cast<const char*>(nullptr)}) {
    Env rt("XDG_RUNTIME_DIR", rt_value);
    EXPECT_EQ(*daemon_socket_path(), "/home/u/.local/share/vorn/daemon/vornd.sock");
  }
}

// Encodes a message through the real codec and unwraps the result.
std::string frame_of(const session_proto::Message& m) { return *session_proto::proto_encode_frame(m); }

// Builds a frame by hand, a 4-byte big-endian length and then the payload, so the peer can send
// frames the encoder would not produce. A 3-byte payload is prefixed by 00 00 00 03.
std::string raw_frame(std::string_view payload) {
  std::string out(4, '\0');
  uint32_t n = static_cast<uint32_t>(payload.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + std::string(payload);
}

// A connected socket pair. ours_ plays the client end and peer_ plays the daemon. Tests call SetUp
// again for a fresh pair, which also replaces decoder_ and drops any bytes it buffered.
class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ours_.reset(sv[0]);
    peer_.reset(sv[1]);
    decoder_ = session_proto::FrameDecoder();
  }
  void peer_write(const std::string& bytes) {
    ASSERT_EQ(write(peer_.get(), bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }
  // Everything the client sent so far, decoded.
  std::vector<session_proto::Message> peer_read_all() {
    // Shutting down the client's write side makes the peer's read return 0 after the last client
    // byte, so the loop ends instead of blocking. Callers first move the client socket back into
    // ours_.
    shutdown(ours_.get(), SHUT_WR);
    session_proto::FrameDecoder d;
    char buf[65536];
    ssize_t n;
    while ((n = read(peer_.get(), buf, sizeof buf)) > 0) d.push(std::string_view(buf, n));
    std::vector<session_proto::Message> out;
    for (;;) {
      auto m = d.next();
      // Stops at the first decode error, or when no whole frame is left.
      if (!m.ok() || !m->has_value()) break;
      out.push_back(std::move(**m));
    }
    return out;
  }
  session_proto::DWelcome welcome() {
    session_proto::DWelcome w;
    w.proto = 1;
    w.version = "0.6.0";
    return w;
  }
  UniqueFd ours_, peer_;
  session_proto::FrameDecoder decoder_;
};

// The first payload's type byte 0x0e is unassigned, so that frame is skipped and the pong comes
// back. The zero-length frame is the next error. A header of 0x01000001 announces 16777217 bytes
// and is refused from the header alone, with no payload sent.
TEST_F(Pair, ReadSkipsUnassignedTypesAndReportsBadFrames) {
  peer_write(raw_frame("\x0e{}") + frame_of(session_proto::DPong{}) + raw_frame(""));
  auto m = client_read_message(ours_.get(), decoder_);
  ASSERT_TRUE(m.ok()) << m.error_text();
  ASSERT_TRUE(m->has_value());
  EXPECT_TRUE(std::holds_alternative<session_proto::DPong>(**m));
  m = client_read_message(ours_.get(), decoder_);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error_text(), "vornd: empty message");
  peer_write(std::string("\x01\x00\x00\x01", 4));
  m = client_read_message(ours_.get(), decoder_);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error_text().rfind("vornd: plain frame of 16777217 bytes", 0), 0u) << m.error_text();
}

// A peer that closes before sending anything gives success with no message, as a clean end of
// stream.
TEST_F(Pair, ReadEndOfStream) {
  peer_.reset();
  auto m = client_read_message(ours_.get(), decoder_);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->has_value());
}

// Two of the four header bytes followed by end of file fail one way. A full header for 5 bytes
// followed by only 1 byte fails another way.
TEST_F(Pair, ReadTruncatedFrames) {
  peer_write(std::string("\x00\x00", 2));
  peer_.reset();
  EXPECT_EQ(client_read_message(ours_.get(), decoder_).error_text(), "vornd: unexpected end of file");
  SetUp();
  peer_write(std::string("\x00\x00\x00\x05\x70", 5));
  peer_.reset();
  EXPECT_EQ(client_read_message(ours_.get(), decoder_).error_text(), "vornd: failed to fill whole buffer");
}

// The pane list and the pong sent before the welcome are passed over. The pane list counted is the
// first one after the welcome, here with 1 pane. The client sends exactly one hello, whose
// client_id is the client name, "-" and the process id, and leaves the request counter at 1.
TEST_F(Pair, HandshakeNeedsWelcomeBeforePaneList) {
  session_proto::PaneList early;
  early.panes.resize(2);
  session_proto::PaneList late;
  late.panes.resize(1);
  peer_write(frame_of(early) + frame_of(session_proto::DPong{}) + frame_of(welcome()) + frame_of(late));
  auto c = client_handshake(std::move(ours_), "vornd-cli/0.6.0");
  ASSERT_TRUE(c.ok()) << c.error_text();
  EXPECT_EQ(c->welcome.version, "0.6.0");
  EXPECT_EQ(c->panes.size(), 1u);
  EXPECT_EQ(c->next_request_id, 1u);
  // The client takes ownership of the socket, so it is handed back before reading what was sent.
  ours_ = std::move(c->socket);
  auto sent = peer_read_all();
  ASSERT_EQ(sent.size(), 1u);
  auto* hello = std::get_if<session_proto::DHello>(&sent[0]);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->proto, 1u);
  EXPECT_EQ(hello->client, "vornd-cli/0.6.0");
  EXPECT_EQ(hello->platform.text(), "linux");
  EXPECT_EQ(hello->client_id, "vornd-cli/0.6.0-" + std::to_string(getpid()));
}

// A daemon error before the welcome reports its message with its code in parentheses. A welcome
// followed by end of file, with no pane list, reports the closed connection.
TEST_F(Pair, HandshakeFailures) {
  session_proto::DError e;
  e.code = "bad_hello";
  e.message = "the first message must be D_HELLO";
  peer_write(frame_of(e));
  EXPECT_EQ(client_handshake(std::move(ours_), "x").error_text(),
            "vornd: the first message must be D_HELLO (bad_hello)");
  SetUp();
  peer_write(frame_of(welcome()));
  shutdown(peer_.get(), SHUT_WR);
  EXPECT_EQ(client_handshake(std::move(ours_), "x").error_text(), "vornd closed the connection");
}

// Replies to other request ids and the pong in between are skipped until the reply for the call's
// own id arrives. Ids go 1, 2, 3 across the three calls. An ok reply with no result gives null,
// and a failed reply with no error text gives an empty error.
TEST_F(Pair, HostCallWaitsForItsOwnReply) {
  DaemonClient c;
  c.socket = std::move(ours_);
  session_proto::HostReply other;
  other.request_id = 9;
  other.ok = true;
  other.result = JsonValue("wrong");
  session_proto::HostReply mine;
  mine.request_id = 1;
  mine.ok = true;
  mine.result = JsonValue::parse(R"([{"name":"w"}])").value();
  session_proto::HostReply second;
  second.request_id = 2;
  second.ok = true;  // no result: null
  session_proto::HostReply third;
  third.request_id = 3;
  third.ok = false;  // no error text: empty
  peer_write(frame_of(other) + frame_of(session_proto::DPong{}) + frame_of(mine) + frame_of(second) + frame_of(third));
  auto r = client_host_call(c, "daemon.sessions", JsonValue());
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r->dump(), R"([{"name":"w"}])");
  r = client_host_call(c, "daemon.who", JsonValue::object());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_null());
  r = client_host_call(c, "daemon.info", JsonValue());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "");
  ours_ = std::move(c.socket);
  auto sent = peer_read_all();
  ASSERT_EQ(sent.size(), 3u);
  auto* call = std::get_if<session_proto::HostCall>(&sent[0]);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->request_id, 1u);
  EXPECT_EQ(call->method, "daemon.sessions");
  EXPECT_FALSE(call->pane_id);
  // The third call also went out, with id 3, even though its reply failed.
  EXPECT_EQ(std::get<session_proto::HostCall>(sent[2]).request_id, 3u);
}

// A closed peer may show up as end of file or as a read or write error, so both forms are
// accepted.
TEST_F(Pair, HostCallConnectionClosed) {
  DaemonClient c;
  c.socket = std::move(ours_);
  peer_.reset();
  auto r = client_host_call(c, "daemon.sessions", JsonValue());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error_text() == "vornd closed the connection" || r.error_text().rfind("vornd: ", 0) == 0)
      << r.error_text();
}

// A pane list that arrives while waiting replaces c.panes. The opened reply for id 4 is skipped,
// and id 5 from next_request_id matches. The next request takes id 6, whose reply has no pane id
// and so counts as a refusal.
TEST_F(Pair, SessionRequestKeepsPaneListsAndSharesIds) {
  DaemonClient c;
  c.socket = std::move(ours_);
  c.next_request_id = 5;
  session_proto::PaneList list;
  list.panes.resize(3);
  session_proto::PaneOpened other;
  other.request_id = 4;
  other.pane_id = "nope";
  session_proto::PaneOpened mine;
  mine.request_id = 5;
  mine.pane_id = "0123456789abcdef";
  session_proto::PaneOpened refused;
  refused.request_id = 6;
  peer_write(frame_of(list) + frame_of(other) + frame_of(mine) + frame_of(refused));
  auto r = client_request_session(c, session_proto::SessionNew{});
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(*r, "0123456789abcdef");
  EXPECT_EQ(c.panes.size(), 3u);
  r = client_request_session(c, session_proto::SessionNew{});
  EXPECT_EQ(r.error_text(), "the session was not created");
}

// The socket path is at least 100 characters. connect_unix_socket must still connect, must leave
// the working directory as it was, and must report a missing socket as ENOENT.
TEST(ConnectUnixSocket, LongPathsGoThroughTheirDirectory) {
  testing::TestDir tmp;
  const std::string dir = tmp.path();
  std::string deep = dir + "/" + std::string(60, 'd');
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  std::string path = deep + "/" + std::string(40, 's') + ".sock";
  ASSERT_GE(path.size(), 100u);
  // Bind through the directory too: sun_path is too short for the full path.
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(deep.c_str()), 0);
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = std::string(40, 's') + ".sock";
  // A name relative to the current directory, so bind creates the socket inside deep.
  memcpy(addr.sun_path, name.data(), name.size());
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener.get(), 4), 0);
  // The working directory is restored before connecting, so the check after the call shows the
  // client itself left it unchanged.
  ASSERT_EQ(chdir(cwd), 0);

  auto c = connect_unix_socket(path);
  EXPECT_TRUE(std::holds_alternative<UniqueFd>(c));
  char after[4096];
  ASSERT_TRUE(getcwd(after, sizeof after));
  EXPECT_STREQ(after, cwd);
  auto missing = connect_unix_socket(dir + "/absent.sock");
  ASSERT_TRUE(std::holds_alternative<ConnectError>(missing));
  EXPECT_EQ(std::get<ConnectError>(missing).err, ENOENT);
}

}  // namespace
}  // namespace vorn::daemon
