// One byte stream over a TCP socket, plain or TLS (OpenSSL), with deadlines
// instead of blocking calls: the socket stays non-blocking and every wait is
// a poll(). The HTTP client, the WebSocket layer and the direct listener all
// read and write through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vorn/base/result.hpp"
#include "vorn/base/unique_fd.hpp"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace vorn::yonder_transport {

using Deadline = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

inline Deadline deadline_after(Duration d) { return std::chrono::steady_clock::now() + d; }

enum class IoKind { Other, TimedOut, NotFound, Closed };

struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;
};

template <class T>
using IoResult = Result<T, IoError>;

inline IoError io_error(IoKind kind, std::string text) { return IoError{kind, std::move(text)}; }

// The trust anchors for TLS, loaded once (SSL_CERT_FILE and SSL_CERT_DIR when
// set, else the system bundle) into a client context that verifies the peer
// and its host name. Unreadable files and entries are skipped.
class TlsClientContext {
 public:
  static std::shared_ptr<TlsClientContext> load_system();
  ~TlsClientContext();
  SSL_CTX* get() const { return ctx_; }
  size_t anchors() const { return anchors_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  size_t anchors_ = 0;
};

class Stream {
 public:
  Stream() = default;
  // Takes a connected socket; makes it non-blocking.
  explicit Stream(UniqueFd fd);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // Resolves host and port and tries each address in the resolver's order,
  // each connect bounded by `timeout`; the first that connects wins.
  static IoResult<Stream> connect_tcp(const std::string& host, uint16_t port, Duration timeout);

  // TLS client session with SNI and host-name verification against `ctx`.
  IoResult<void> start_tls(const std::shared_ptr<TlsClientContext>& ctx, const std::string& host, Deadline deadline);

  // Bytes read (0 at end of stream); TimedOut when nothing came by the
  // deadline, or when `wake_fd` (unless -1) became readable first.
  IoResult<size_t> read_some(std::span<char> buf, Deadline deadline, int wake_fd = -1);
  IoResult<void> write_all(std::string_view data, Deadline deadline);
  // Whether bytes are already buffered (by us or by TLS) without reading the socket.
  bool has_buffered() const;
  // Puts bytes back in front of what read_some gives next.
  void unread(std::string_view bytes);

  // TLS close_notify when TLS is on (best effort), then the socket closes.
  void close();
  bool is_open() const { return fd_.valid(); }
  bool is_tls() const { return ssl_ != nullptr; }
  int fd() const { return fd_.get(); }
  // False once the peer has closed or sent unexpected bytes on an idle stream.
  bool idle_alive();

 private:
  UniqueFd fd_;
  SSL* ssl_ = nullptr;
  std::shared_ptr<TlsClientContext> ctx_;
  std::string pushback_;
};

// "host:port" with IPv6 in brackets; an IPv4-mapped IPv6 peer prints as IPv4.
std::string sockaddr_text(const void* sockaddr, size_t len);

}  // namespace vorn::yonder_transport
