// The daemon's handle on the QUIC listener: start (socket, certificate,
// endpoint, empty tables), the bootstrap offer, and shutdown by release.
// Nothing of it is stored: every start has a new key, certificate and port.
#pragma once

#include <memory>
#include <string>

#include "vorn/base/json.hpp"
#include "vorn/base/result.hpp"
#include "vorn/daemon/daemon/remote_ports.hpp"
#include "vorn/daemon/quic/auth_tables.hpp"
#include "vorn/daemon/quic/endpoint.hpp"

namespace vorn::daemon {

// The one DNS name of the listener's certificate (24 characters).
inline constexpr const char* quic_certificate_name = "vorn-daemon-quic.invalid";

struct QuicStartError {
  enum class Kind { Io, Quic } kind;
  std::string text;
};
std::string quic_start_error_text(const QuicStartError& error);

class RunningQuicListener final : public QuicListener {
 public:
  RunningQuicListener(std::unique_ptr<QuicEndpoint> endpoint, std::string certificate_text,
                      std::shared_ptr<QuicAuthTables> tables);
  // Closes the endpoint ("daemon shutdown") and joins its worker.
  ~RunningQuicListener() override;

  Result<JsonValue> bootstrap_offer() override;

 private:
  std::unique_ptr<QuicEndpoint> endpoint_;
  std::string certificate_text_;  // the DER in standard base64
  std::shared_ptr<QuicAuthTables> tables_;
};

// quic_listener_start: binds [::]:0 dual-stack (0.0.0.0:0 when IPv6 fails),
// makes the certificate and starts the endpoint bridging to `socket_path`.
Result<std::unique_ptr<QuicListener>> quic_listener_start(const std::string& socket_path);

}  // namespace vorn::daemon
