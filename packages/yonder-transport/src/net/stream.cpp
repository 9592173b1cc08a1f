// Sockets with poll() deadlines and the OpenSSL client session on top.
#include "vorn/yonder_transport/net/stream.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/yonder/crypto/crypto.hpp"

namespace vorn::yonder_transport {

namespace {

// Milliseconds left for poll. It is 0 once the deadline has passed and capped at 1,000,000. The +1
// rounds the truncated count up, so 2.7 ms left becomes 3 and poll does not wake just short of the
// deadline.
int remaining_ms(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1'000'000 ? 1'000'000 : static_cast<int>(left.count()) + 1;
}

// Waits for `events`; false when the deadline passed first, or `wake_fd`
// (unless -1) became readable while `fd` was not ready.
IoResult<bool> wait_fd(int fd, short events, Deadline deadline, int wake_fd = -1) {
  // Loops when poll is interrupted, and also when poll times out before the real deadline because
  // of the remaining_ms cap.
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int ms = remaining_ms(deadline);
    int n = ::poll(p, wake_fd < 0 ? 1 : 2, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(IoKind::Other, last_os_error());
    }
    if (n == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      continue;
    }
    // Any revents on fd counts as ready, including POLLERR and POLLHUP. The caller's next read,
    // write or SO_ERROR check then reports the actual failure.
    return p[0].revents != 0;
  }
}

// Appends only the oldest queued OpenSSL error and then clears the rest of the queue, so stale
// errors never attach to a later message.
std::string ssl_error_text(std::string_view what) {
  unsigned long e = ERR_get_error();
  std::string text(what);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// A missing or unreadable file is silently ignored. count grows only for certificates the store
// accepted.
void add_pem_file(X509_STORE* store, const char* path, size_t& count) {
  BIO* bio = BIO_new_file(path, "r");
  if (!bio) {
    ERR_clear_error();
    return;
  }
  // The loop ends when no further PEM certificate can be read, which leaves an error on the
  // OpenSSL queue; it is cleared below.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++count;
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
}

void add_pem_dir(X509_STORE* store, const char* dir, size_t& count) {
  DIR* d = ::opendir(dir);
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    // Skips ".", ".." and hidden files. Each remaining entry is read as a PEM file, and non-PEM
    // files simply add nothing.
    if (e->d_name[0] == '.') continue;
    std::string path = std::string(dir) + "/" + e->d_name;
    add_pem_file(store, path.c_str(), count);
  }
  ::closedir(d);
}

}  // namespace

// Builds a client context that requires TLS 1.2 or later and peer verification. If SSL_CTX_new
// fails, the object is still returned but with a null context, which start_tls rejects.
std::shared_ptr<TlsClientContext> TlsClientContext::load_system() {
  yonder::crypto_init();
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  auto ctx = std::shared_ptr<TlsClientContext>(new TlsClientContext());
  ctx->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx->ctx_) return ctx;
  SSL_CTX_set_min_proto_version(ctx->ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx->ctx_, SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->ctx_);
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  // SSL_CERT_FILE or SSL_CERT_DIR, when either is set, replaces the system locations entirely
  // rather than adding to them.
  if (file || dir) {
    if (file) add_pem_file(store, file, ctx->anchors_);
    if (dir) add_pem_dir(store, dir, ctx->anchors_);
  } else {
    static const char* const bundles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                          "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};
    // Every bundle path is tried and the counts add up. The /etc/ssl/certs directory is scanned
    // only when none of the bundles yielded an anchor.
    for (const char* b : bundles) add_pem_file(store, b, ctx->anchors_);
    if (ctx->anchors_ == 0) add_pem_dir(store, "/etc/ssl/certs", ctx->anchors_);
  }
  return ctx;
}

TlsClientContext::~TlsClientContext() {
  if (ctx_) SSL_CTX_free(ctx_);
}

// Switches the socket to non-blocking, because every read, write and handshake below waits through
// poll with a deadline. If F_GETFL fails, the flags are left unchanged.
Stream::Stream(UniqueFd fd) : fd_(std::move(fd)) {
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
}

// The SSL pointer is exchanged to null in the source so that only one destructor frees it.
Stream::Stream(Stream&& o) noexcept
    : fd_(std::move(o.fd_)),
      ssl_(std::exchange(o.ssl_, nullptr)),
      ctx_(std::move(o.ctx_)),
      pushback_(std::move(o.pushback_)) {}

Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    // Frees any session this stream already holds before taking over the other's; the old
    // descriptor is released by fd_'s own assignment.
    if (ssl_) SSL_free(ssl_);
    fd_ = std::move(o.fd_);
    ssl_ = std::exchange(o.ssl_, nullptr);
    ctx_ = std::move(o.ctx_);
    pushback_ = std::move(o.pushback_);
  }
  return *this;
}

Stream::~Stream() {
  if (ssl_) SSL_free(ssl_);
}

// Tries each resolved address in order. Each attempt gets a fresh deadline of `timeout`, so the
// total can reach the address count times timeout. When every address fails, the error from the
// last one is returned.
IoResult<Stream> Stream::connect_tcp(const std::string& host, uint16_t port, Duration timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_NONAME becomes NotFound so callers can tell a name with no addresses from other resolver
    // failures.
    if (rc == EAI_NONAME) return io_error(IoKind::NotFound, vorn::format("no address resolved for {}", host));
    return io_error(IoKind::Other, vorn::format("resolve {}: {}", host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);
  if (!list) return io_error(IoKind::NotFound, "no address resolved");
  IoError last{IoKind::Other, "no address resolved"};
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    std::string where = sockaddr_text(ai->ai_addr, ai->ai_addrlen);
    if (!fd) {
      last = io_error(IoKind::Other, vorn::format("connect {}: {}", where, last_os_error()));
      continue;
    }
    // A non-blocking connect normally fails with EINPROGRESS; any other errno is a real failure
    // for this address.
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = io_error(IoKind::Other, vorn::format("connect {}: {}", where, last_os_error()));
      continue;
    }
    auto ready = wait_fd(fd.get(), POLLOUT, deadline_after(timeout));
    if (!ready.ok()) {
      last = ready.error();
      continue;
    }
    if (!*ready) {
      last = io_error(IoKind::TimedOut, vorn::format("connect {}: timed out", where));
      continue;
    }
    // A socket that becomes writable has only finished connecting; SO_ERROR tells whether that
    // ended in success or, for example, a refusal.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      last = io_error(IoKind::Other, vorn::format("connect {}: {}", where, os_error_text(err)));
      continue;
    }
    // Disables Nagle so small request frames go out at once.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Stream(std::move(fd));
  }
  return last;
}

IoResult<void> Stream::start_tls(const std::shared_ptr<TlsClientContext>& ctx, const std::string& host,
                                 Deadline deadline) {
  if (!ctx || !ctx->get()) return io_error(IoKind::Other, "TLS: no client context");
  // Holding the shared context keeps the SSL_CTX alive for as long as this SSL object uses it.
  ctx_ = ctx;
  ssl_ = SSL_new(ctx->get());
  if (!ssl_) return io_error(IoKind::Other, ssl_error_text("TLS"));
  SSL_set_fd(ssl_, fd_.get());
  in6_addr a6{};
  in_addr a4{};
  bool literal = inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  // An IP literal is checked against the certificate's IP entries and sends no SNI. A name gets
  // both SNI and hostname verification.
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
  }
  for (;;) {
    int rc = SSL_connect(ssl_);
    if (rc == 1) return {};
    int e = SSL_get_error(ssl_, rc);
    // WANT_READ and WANT_WRITE mean the handshake needs the socket ready in that direction. Any
    // other result is fatal.
    short want = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!want) {
      // A failed certificate check is reported with the verifier's own reason rather than the
      // generic OpenSSL queue text.
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK)
        return io_error(IoKind::Other, vorn::format("TLS handshake with {}: certificate verify failed: {}", host,
                                                    X509_verify_cert_error_string(verify)));
      return io_error(IoKind::Other, ssl_error_text(vorn::format("TLS handshake with {}", host)));
    }
    auto ready = wait_fd(fd_.get(), want, deadline);
    if (!ready.ok()) return ready.error();
    if (!*ready) return io_error(IoKind::TimedOut, vorn::format("TLS handshake with {}: timed out", host));
  }
}

// Bytes OpenSSL has already decrypted are invisible to poll, so callers must drain them before
// waiting on the descriptor.
bool Stream::has_buffered() const { return !pushback_.empty() || (ssl_ && SSL_pending(ssl_) > 0); }

// Prepends, so the bytes from the most recent unread are returned first.
void Stream::unread(std::string_view bytes) { pushback_.insert(0, bytes); }

// Pushed-back bytes are served first without touching the socket or the deadline. A return of 0
// means the peer closed, either with close_notify or, under TLS, abruptly.
IoResult<size_t> Stream::read_some(std::span<char> buf, Deadline deadline, int wake_fd) {
  if (!fd_) return io_error(IoKind::Closed, "connection closed");
  if (buf.empty()) return size_t{0};
  if (!pushback_.empty()) {
    size_t n = std::min(buf.size(), pushback_.size());
    std::memcpy(buf.data(), pushback_.data(), n);
    pushback_.erase(0, n);
    return n;
  }
  for (;;) {
    short want = POLLIN;
    if (ssl_) {
      // The length is capped at 2^30 so it fits the int that SSL_read takes.
      int rc = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), 1 << 30)));
      if (rc > 0) return static_cast<size_t>(rc);
      int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
      // TLS can need to write during a read, for example to finish protocol messages, so the wait
      // direction follows what OpenSSL asked for.
      if (e == SSL_ERROR_WANT_WRITE)
        want = POLLOUT;
      else if (e != SSL_ERROR_WANT_READ) {
        // SSL_ERROR_SYSCALL with an empty error queue is a TCP close without close_notify; it is
        // treated as end of stream.
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t{0};
        return io_error(IoKind::Other, ssl_error_text("TLS read"));
      }
    } else {
      ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return io_error(IoKind::Other, last_os_error());
    }
    auto ready = wait_fd(fd_.get(), want, deadline, wake_fd);
    if (!ready.ok()) return ready.error();
    // A readable wake_fd also makes wait_fd return false, so it surfaces here as TimedOut.
    if (!*ready) return io_error(IoKind::TimedOut, "timed out");
  }
}

// Loops over partial writes until every byte is sent, using one deadline for the whole buffer.
IoResult<void> Stream::write_all(std::string_view data, Deadline deadline) {
  if (!fd_) return io_error(IoKind::Closed, "connection closed");
  while (!data.empty()) {
    short want = POLLOUT;
    if (ssl_) {
      int rc = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (rc > 0) {
        data.remove_prefix(static_cast<size_t>(rc));
        continue;
      }
      int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_READ)
        want = POLLIN;
      else if (e != SSL_ERROR_WANT_WRITE)
        return io_error(IoKind::Other, ssl_error_text("TLS write"));
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would
      // kill the process.
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return io_error(IoKind::Other, last_os_error());
    }
    auto ready = wait_fd(fd_.get(), want, deadline);
    if (!ready.ok()) return ready.error();
    if (!*ready) return io_error(IoKind::TimedOut, "write timed out");
  }
  return {};
}

// A connection is reusable only when nothing is pushed back and the socket has nothing to read
// right now. The poll uses a zero timeout and never blocks.
bool Stream::idle_alive() {
  if (!fd_ || !pushback_.empty()) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  // Readable on an idle keep-alive connection means a close (or junk).
  return ::poll(&p, 1, 0) == 0;
}

void Stream::close() {
  if (ssl_) {
    // close_notify is sent only while the descriptor is still open, and the peer's reply is not
    // awaited. Leftover OpenSSL errors are cleared so they do not leak into later messages.
    if (fd_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
  }
  fd_.reset();
}

// Formats IPv4 as "a.b.c.d:port" and IPv6 as "[addr]:port". A v4-mapped IPv6 address is shown as
// plain IPv4. An unknown family or a too-short length gives "unknown".
std::string sockaddr_text(const void* sa, size_t len) {
  char buf[INET6_ADDRSTRLEN] = {};
  auto* base = static_cast<const sockaddr*>(sa);
  if (base->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* in = static_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return vorn::format("{}:{}", buf, ntohs(in->sin_port));
  }
  if (base->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* in6 = static_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return vorn::format("{}:{}", buf, ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return vorn::format("[{}]:{}", buf, ntohs(in6->sin6_port));
  }
  return "unknown";
}

}  // namespace vorn::yonder_transport
