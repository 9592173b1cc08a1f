// Shared pieces of the daemon-process tests: a private temporary directory,
// a DaemonState on a manual clock with its log in that directory, and a
// reader for the frames a client has queued.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../sys/test_dir.hpp"
#include "vorn/base/clock.hpp"
#include "vorn/daemon/daemon/state.hpp"
#include "vorn/session_proto/codec.hpp"

namespace vorn::daemon::testing {

using TempDir = TestDir;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A state with a manual clock and a log file; no descriptors besides.
struct StateFixture : ::testing::Test {
  TempDir dir;
  ManualClock clock;
  std::unique_ptr<DaemonState> state = std::make_unique<DaemonState>();

  StateFixture() {
    state->clock = &clock;
    state->own_uid = ::getuid();
    state->log = DaemonLog(dir.sub("vornd.log"));
    MonotonicTime now = clock.monotonic();
    state->last_input_ack = now;
    state->last_socket_check = now;
    state->exe.last_check = now;
  }
  std::string log() const { return slurp(dir.sub("vornd.log")); }
  MonotonicTime now() const { return clock.monotonic(); }
};

// A connected socket pair: the daemon's end goes into a ClientRecord.
struct SocketPair {
  int daemon_end = -1;
  int peer_end = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) == 0) {
      daemon_end = fds[0];
      peer_end = fds[1];
    }
  }
  ~SocketPair() {
    if (peer_end >= 0) ::close(peer_end);
  }
};

// The frames a client has queued but not written, decoded.
inline std::vector<session_proto::Message> queued_messages(const ClientRecord& client) {
  session_proto::FrameDecoder decoder;
  decoder.push(std::string_view(client.output).substr(client.output_written));
  std::vector<session_proto::Message> out;
  for (;;) {
    auto next = decoder.next();
    if (!next || !next->has_value()) break;
    out.push_back(std::move(**next));
  }
  return out;
}

inline std::string encode_frame(const session_proto::Message& m) {
  auto f = session_proto::proto_encode_frame(m);
  return f ? *f : std::string();
}

}  // namespace vorn::daemon::testing
