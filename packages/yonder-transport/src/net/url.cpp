// URL splitting for the four schemes the relay and the WebSockets use.
#include "vorn/yonder_transport/net/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "vorn/base/format.hpp"

namespace vorn::yonder_transport {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// True when no port is set or it equals the scheme's default: 443 for secure schemes and 80
// otherwise.
bool default_port(const Url& u) { return !u.port || *u.port == (u.secure() ? 443 : 80); }

}  // namespace

// Brackets any host containing ':' (IPv6) and omits a default port. For example, wss with host
// "::1" and port 443 gives "[::1]", and with port 8443 gives "[::1]:8443".
std::string Url::authority() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port && !default_port(*this)) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::origin() const { return scheme + "://" + host + ":" + std::to_string(effective_port()); }

Result<Url> parse_url(std::string_view text) {
  auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return make_error(vorn::format("invalid URL {}: no scheme", text));
  Url u;
  // The scheme is lowercased and limited to http, https, ws and wss.
  u.scheme = lower(text.substr(0, colon));
  if (u.scheme != "http" && u.scheme != "https" && u.scheme != "ws" && u.scheme != "wss")
    return make_error(vorn::format("invalid URL {}: unsupported scheme {}", text, u.scheme));
  std::string_view rest = text.substr(colon + 3);
  // The fragment is dropped before the authority and target are split.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Splits userinfo at the last '@' in the authority, so an '@' inside the userinfo stays in it.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(auth.substr(0, at));
    auth = auth.substr(at + 1);
  }
  std::string_view port_text;
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return make_error(vorn::format("invalid URL {}: unclosed [", text));
    // A bracketed host is stored without its brackets; after ']', only ":port" may follow.
    u.host = lower(auth.substr(1, close - 1));
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return make_error(vorn::format("invalid URL {}: bad authority", text));
      port_text = after.substr(1);
    }
  } else {
    // For an unbracketed host, the last ':' starts the port. A trailing ':' with nothing after it
    // leaves the port unset.
    auto pc = auth.rfind(':');
    if (pc != std::string_view::npos) {
      port_text = auth.substr(pc + 1);
      auth = auth.substr(0, pc);
    }
    u.host = lower(auth);
  }
  if (u.host.empty()) return make_error(vorn::format("invalid URL {}: empty host", text));
  for (char c : u.host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '\\' || c == '@' || c == '[' || c == ']')
      return make_error(vorn::format("invalid URL {}: invalid host", text));
  if (!port_text.empty()) {
    unsigned long v = 0;
    for (char c : port_text) {
      // The check runs as each digit is added. "65535" passes and "65536" is rejected at its final
      // digit. Port 0 is accepted.
      if (!std::isdigit(static_cast<unsigned char>(c)) || (v = v * 10 + (c - '0')) > 65535)
        return make_error(vorn::format("invalid URL {}: invalid port", text));
    }
    u.port = static_cast<uint16_t>(v);
  }
  // An empty target becomes "/", and a query-only target such as "?a=1" becomes "/?a=1".
  u.target = target.empty() ? "/" : std::string(target);
  if (u.target[0] == '?') u.target.insert(0, "/");
  for (char c : u.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return make_error(vorn::format("invalid URL {}: invalid character in path", text));
  return u;
}

// A full URL is parsed on its own. "//host/x" takes the base scheme. "/x" replaces the whole
// target. Anything else is appended to the base directory.
Result<Url> resolve_location(const Url& base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return parse_url(location);
  if (location.substr(0, 2) == "//") return parse_url(base.scheme + ":" + std::string(location));
  Url u = base;
  if (!location.empty() && location[0] == '/') {
    u.target = std::string(location);
  } else {
    // Drops the base query and then everything after the last '/'. For example, base "/a/b?q=1"
    // with location "c" gives "/a/c".
    std::string path = base.target.substr(0, base.target.find('?'));
    path = path.substr(0, path.rfind('/') + 1);
    u.target = path + std::string(location);
  }
  for (char c : u.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return make_error("invalid redirect location");
  return u;
}

bool is_loopback_host(std::string_view host) {
  std::string h = lower(host);
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace vorn::yonder_transport

namespace vorn::yonder_transport {

// Over a non-secure scheme, the bearer is allowed only to a loopback target, and then only with no
// proxy or a loopback proxy.
bool bearer_allowed(const Url& target, const Url* proxy) {
  if (target.secure()) return true;
  return is_loopback_host(target.host) && (!proxy || is_loopback_host(proxy->host));
}

}  // namespace vorn::yonder_transport
