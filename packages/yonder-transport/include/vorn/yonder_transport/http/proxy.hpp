// Proxy choice from the environment, read once: the first valid one of
// ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, and
// the no-proxy list from NO_PROXY (or no_proxy when NO_PROXY is unset or not
// UTF-8).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorn/yonder_transport/net/url.hpp"

namespace vorn::yonder_transport {

using EnvLookup = std::function<const char*(const char*)>;

struct ProxyConfig {
  std::optional<Url> proxy;
  std::string proxy_variable;  // which variable gave it
  std::vector<std::string> no_proxy;

  static ProxyConfig from_env(const EnvLookup& getenv);
  static ProxyConfig from_process_env();

  // The proxy to use for `target`, or none to connect directly.
  const Url* proxy_for(const Url& target) const;
};

// A proxy URL as the variables hold it: "http://[user@]host[:port]" or a bare
// "host:port"; none for any other scheme or a malformed value.
std::optional<Url> parse_proxy_url(std::string_view value);

// No-proxy matching: "*" exempts everything; a name matches itself and its
// subdomains (a leading "." or "*." is ignored); addresses match exactly or by
// CIDR prefix. Names compare without regard to ASCII case.
bool no_proxy_matches(const std::vector<std::string>& entries, const std::string& host);

}  // namespace vorn::yonder_transport
