// URLs of the relay and of WebSockets (http, https, ws, wss only) and the
// loopback test that decides where a bearer may travel in clear. Components
// are percent-encoded with base's percent_encode_component.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/base/result.hpp"

namespace vorn::yonder_transport {

struct Url {
  std::string scheme;      // lower-cased
  std::string userinfo;    // before '@', may be empty
  std::string host;        // lower-cased; an IPv6 literal without brackets
  std::optional<uint16_t> port;
  std::string target;      // path and query, "/" when the URL has none

  bool secure() const { return scheme == "https" || scheme == "wss"; }
  uint16_t effective_port() const { return port ? *port : (secure() ? 443 : 80); }
  // host[:port] as the Host header writes it (IPv6 in brackets, no user info).
  std::string authority() const;
  // scheme, host and effective port: what decides whether two URLs share an origin.
  std::string origin() const;
};

// Splits an absolute URL. The fragment is dropped; a host is required.
Result<Url> parse_url(std::string_view text);

// Resolves a Location value against the URL it came from (absolute URLs,
// "//host/..." and absolute or relative paths).
Result<Url> resolve_location(const Url& base, std::string_view location);

// 127.0.0.0/8, ::1, ::ffff:127.x.x.x and "localhost" (with its subdomains).
bool is_loopback_host(std::string_view host);

}  // namespace vorn::yonder_transport

namespace vorn::yonder_transport {

// Whether a bearer may be sent to `target` when the request travels through
// `proxy` (none: directly): always over TLS, in clear only when every hop
// that can read it is on this machine.
bool bearer_allowed(const Url& target, const Url* proxy);

}  // namespace vorn::yonder_transport
