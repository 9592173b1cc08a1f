// Listener start-up and the bootstrap offer.
#include "vorn/daemon/quic/listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include "vorn/base/base64.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/yonder/crypto/certificate.hpp"

namespace vorn::daemon {

namespace {

// Views the 32 secret bytes as characters so base64_encode can take them; the view borrows from s,
// so s must outlive its use.
std::string_view text_of(const Secret32& s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

// Prefers one IPv6 socket with IPV6_V6ONLY cleared, so it also takes IPv4 traffic. If the socket,
// the option or the bind fails, it falls back to an IPv4-only socket. Both bind the wildcard
// address with a zero port, so the kernel picks the port; bootstrap_offer later reads it back
// through local_port.
Result<UniqueFd> bind_dual_stack() {
  UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd) {
    int off = 0;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) == 0)
      return fd;
  }
  // A host without IPv6 still gets a listener.
  UniqueFd v4(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Only IPv4-path failures are reported; any IPv6 failure just leads here.
  if (!v4) return make_error(last_os_error());
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(v4.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return make_error(last_os_error());
  return v4;
}

}  // namespace

std::string quic_start_error_text(const QuicStartError& error) {
  // An Io error with text "x" becomes "io: x"; any other kind becomes "quic: x".
  return (error.kind == QuicStartError::Kind::Io ? "io: " : "quic: ") + error.text;
}

RunningQuicListener::RunningQuicListener(std::unique_ptr<QuicEndpoint> endpoint, std::string certificate_text,
                                         std::shared_ptr<QuicAuthTables> tables)
    : endpoint_(std::move(endpoint)), certificate_text_(std::move(certificate_text)), tables_(std::move(tables)) {}

// The body runs before any member is destroyed, so the endpoint is released while the shared
// tables and the certificate text still exist, whatever their declaration order.
RunningQuicListener::~RunningQuicListener() { endpoint_.reset(); }

// Each call makes a fresh token and resume secret and registers both, with the current monotonic
// time, in the auth tables the endpoint also holds. It then reads the bound port and returns both
// secrets base64-encoded beside the certificate.
Result<JsonValue> RunningQuicListener::bootstrap_offer() {
  auto token = random_bytes32();
  if (!token) return std::move(token).error();
  auto resume = random_bytes32();
  if (!resume) return std::move(resume).error();
  const MonotonicTime now = system_clock().monotonic();
  // The maps are touched only through the tables' lock, because the endpoint shares these same
  // tables.
  Status registered = tables_->with_lock([&](QuicAuthMaps& maps) { return maps.register_offer(*token, *resume, now); });
  if (!registered) return std::move(registered).error();
  auto port = endpoint_->local_port();
  if (!port) return std::move(port).error();

  JsonValue offer = JsonValue::object();
  offer["certificate"] = certificate_text_;
  offer["port"] = static_cast<unsigned>(*port);
  offer["resume"] = base64_encode(text_of(*resume));
  offer["token"] = base64_encode(text_of(*token));
  offer["version"] = 1;
  return offer;
}

Result<std::unique_ptr<QuicListener>> quic_listener_start(const std::string& socket_path) {
  auto quic_error = [](std::string text) {
    return make_error(quic_start_error_text({QuicStartError::Kind::Quic, std::move(text)}));
  };
  auto socket = bind_dual_stack();
  // Socket failures are tagged Io; every later failure goes through quic_error and is tagged Quic.
  if (!socket) return make_error(quic_start_error_text({QuicStartError::Kind::Io, socket.error_text()}));
  auto made = yonder::self_signed_p256_certificate(quic_certificate_name);
  if (!made) return quic_error(made.error_text());
  // This is encoded before config is built, because the next step moves certificate_der out of
  // made.
  std::string certificate_text = base64_encode(
      std::string_view(reinterpret_cast<const char*>(made->certificate_der.data()), made->certificate_der.size()));

  // One table set is shared: config hands it to the endpoint, and the listener keeps it for
  // bootstrap_offer.
  auto tables = std::make_shared<QuicAuthTables>();
  QuicEndpointConfig config{std::move(made->certificate_der), std::move(made->private_key_pkcs8_der), socket_path,
                            tables};
  auto endpoint = QuicEndpoint::start(std::move(*socket), std::move(config));
  if (!endpoint) return quic_error(endpoint.error_text());
  return std::unique_ptr<QuicListener>(
      new RunningQuicListener(std::move(*endpoint), std::move(certificate_text), std::move(tables)));
}

}  // namespace vorn::daemon
