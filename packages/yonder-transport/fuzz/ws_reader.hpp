// The WebSocket frame reader under fuzzing: the first byte picks small or
// default limits, the rest arrives on a socket as a peer would send it, and
// every message read must keep the reader's promises.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "vorn/base/utf8.hpp"
#include "vorn/yonder_transport/ws/websocket.hpp"

namespace vorn::yonder_transport {

inline int fuzz_ws_reader(const uint8_t* data, size_t size, bool client) {
  if (size < 1) return 0;
  WsLimits limits;
  if (data[0] & 1) limits.max_message = 300;
  if (data[0] & 2) limits.max_frame = 100;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // Fits the socket's buffer whole; the far end stays open for pongs.
  if (::write(fds[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) __builtin_trap();
  ::shutdown(fds[1], SHUT_WR);
  {
    WebSocket ws(Stream(UniqueFd(fds[0])), client, limits);
    for (int guard = 0; guard < 100000; ++guard) {
      auto m = ws.read_message(deadline_after(std::chrono::seconds(5)));
      if (!m.ok()) break;
      if (m->kind == WsKind::Close) break;
      if (m->data.size() > limits.max_message) __builtin_trap();
      if (m->kind == WsKind::Text && !utf8_is_valid(m->data)) __builtin_trap();
    }
  }
  ::close(fds[1]);
  return 0;
}

}  // namespace vorn::yonder_transport
