// The QUIC server endpoint: one UDP socket, ngtcp2 connections with GnuTLS,
// the accept side (at most 64 connection tasks, further attempts refused),
// and per connection the authorization and the byte bridge to the daemon's
// Unix socket. Everything runs on one worker thread with its own Asio
// context; the daemon's main thread only starts it, reads its port and
// destroys it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/daemon/quic/auth_tables.hpp"

namespace vorn::daemon {

inline constexpr const char* quic_alpn = "vorn-daemon/1";
inline constexpr std::size_t quic_max_connection_tasks = 64;

struct QuicEndpointConfig {
  std::vector<std::uint8_t> certificate_der;
  std::vector<std::uint8_t> private_key_pkcs8_der;
  std::string socket_path;  // every authorized stream is bridged here
  std::shared_ptr<QuicAuthTables> tables;
};

class QuicEndpoint {
 public:
  // Takes the bound UDP socket (closed on failure) and starts the worker.
  static Result<std::unique_ptr<QuicEndpoint>> start(UniqueFd udp_socket, QuicEndpointConfig config);

  // Closes every connection with code 0 and "daemon shutdown", then stops and
  // joins the worker; no descriptor of the endpoint is left open.
  ~QuicEndpoint();

  // The UDP socket's local port, read from the kernel.
  Result<std::uint16_t> local_port() const;

  struct Impl;

 private:
  explicit QuicEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::daemon
