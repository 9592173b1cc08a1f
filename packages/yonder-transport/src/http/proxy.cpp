// The proxy variables, in the order the relay client honours them.
#include "vorn/yonder_transport/http/proxy.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "vorn/base/utf8.hpp"

namespace vorn::yonder_transport {

namespace {

// Trims only spaces and tabs from both ends, then lowercases byte by byte, so NO_PROXY entries and
// the target host are compared without regard to ASCII case.
std::string lower_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Parses an address of either family into 16 bytes (IPv4 as v4-mapped).
bool parse_addr(const std::string& text, unsigned char out[16], int& bits_total) {
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &a4, 4);
    bits_total = 32;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(out, &a6, 16);
    bits_total = 128;
    return true;
  }
  return false;
}

// The entry is either "addr" or "addr/prefix", and the address may be in brackets. The prefix text
// must be fully consumed by strtol and must not be negative. A missing prefix, or one wider than
// the family, means an exact match.
bool cidr_match(const std::string& entry, const std::string& host) {
  std::string net = entry;
  int prefix = -1;
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    net = entry.substr(0, slash);
    char* end = nullptr;
    long p = std::strtol(entry.c_str() + slash + 1, &end, 10);
    if (!end || *end || p < 0) return false;
    prefix = static_cast<int>(p);
  }
  if (!net.empty() && net.front() == '[' && net.back() == ']') net = net.substr(1, net.size() - 2);
  unsigned char a[16], b[16];
  int abits = 0, bbits = 0;
  // The entry and the host must parse as the same family, so an IPv4 entry never matches an IPv6
  // host.
  if (!parse_addr(net, a, abits) || !parse_addr(host, b, bbits) || abits != bbits) return false;
  if (prefix < 0 || prefix > abits) prefix = abits;
  int offset = abits == 32 ? 96 : 0;
  int bits = offset + prefix;
  for (int i = 0; i < bits / 8; ++i)
    if (a[i] != b[i]) return false;
  if (bits % 8) {
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - bits % 8));
    if ((a[bits / 8] & mask) != (b[bits / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

std::optional<Url> parse_proxy_url(std::string_view value) {
  std::string v(value);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  if (v.empty()) return std::nullopt;
  if (v.find("://") == std::string::npos) v = "http://" + v;
  auto u = parse_url(v);
  if (!u.ok() || u->scheme != "http") return std::nullopt;
  if (!u->port) u->port = 80;
  return *u;
}

// Returns true on "*", on an IP or CIDR entry that contains the host, or on a domain entry equal
// to the host or a parent domain of it. Empty entries, such as those left by ",,", are skipped.
bool no_proxy_matches(const std::vector<std::string>& entries, const std::string& host_in) {
  std::string host = lower_trim(host_in);
  for (const std::string& raw : entries) {
    std::string e = lower_trim(raw);
    if (e.empty()) continue;
    if (e == "*") return true;
    unsigned char tmp[16];
    int bits = 0;
    // An entry is tested as an address first. The CIDR suffix is cut off and brackets are removed,
    // so "[::1]/128" is tried as "::1".
    std::string plain = e.substr(0, e.find('/'));
    if (!plain.empty() && plain.front() == '[') plain = plain.substr(1, plain.find(']') - 1);
    if (parse_addr(plain, tmp, bits)) {
      if (cidr_match(e, host)) return true;
      continue;
    }
    // "*.example.com", ".example.com" and "example.com" all reduce to "example.com", which matches
    // that domain and every subdomain.
    if (e.starts_with("*."))
      e.erase(0, 2);
    else if (e.starts_with("."))
      e.erase(0, 1);
    // Any ":port" is dropped, so "example.com:8080" matches the host on every port.
    if (auto colon = e.find(':'); colon != std::string::npos) e.erase(colon);
    // The byte before the suffix must be a dot, so "badexample.com" does not match "example.com"
    // while "a.example.com" does.
    if (host == e || (host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.'))
      return true;
  }
  return false;
}

ProxyConfig ProxyConfig::from_env(const EnvLookup& getenv) {
  ProxyConfig cfg;
  // The uppercase NO_PROXY wins unless it is unset or not valid UTF-8; then no_proxy is tried
  // under the same UTF-8 check.
  const char* np = getenv("NO_PROXY");
  if (!np || !utf8_is_valid(np)) np = getenv("no_proxy");
  if (np && utf8_is_valid(np)) {
    std::string_view list(np);
    // Splits on commas without trimming. Entries keep their blanks here, and lower_trim strips
    // them at match time.
    while (!list.empty()) {
      auto comma = list.find(',');
      cfg.no_proxy.emplace_back(list.substr(0, comma));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  // The first variable, in this order, whose value parse_proxy_url accepts wins. An unparseable
  // value falls through to the next name. The chosen proxy applies to every target scheme.
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* value = getenv(name);
    if (!value) continue;
    if (auto u = parse_proxy_url(value)) {
      cfg.proxy = std::move(*u);
      cfg.proxy_variable = name;
      break;
    }
  }
  return cfg;
}

ProxyConfig ProxyConfig::from_process_env() {
  return from_env([](const char* name) -> const char* { return std::getenv(name); });
}

// Returns a pointer into this config, which is valid while the ProxyConfig lives and is not
// reassigned. It returns nullptr when no proxy is set or the host matches NO_PROXY.
const Url* ProxyConfig::proxy_for(const Url& target) const {
  if (!proxy || no_proxy_matches(no_proxy, target.host)) return nullptr;
  return &*proxy;
}

}  // namespace vorn::yonder_transport
