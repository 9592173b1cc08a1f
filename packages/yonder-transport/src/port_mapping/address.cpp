// Gateway and local-address discovery for port mapping, and the private
// address test its results go through.
#include "vorn/yonder_transport/port_mapping/address.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "vorn/base/unique_fd.hpp"

namespace vorn::yonder_transport {

// Ipv4 holds octets in network order, so ip[0] is the first dotted number.
std::string ipv4_text(const Ipv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

std::string ipv4_port_text(const Ipv4& ip, std::uint16_t port) { return ipv4_text(ip) + ":" + std::to_string(port); }

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  std::string s(text);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  Ipv4 ip;
  // s_addr is already in network order, so copying its bytes gives ip[0] as the first octet.
  std::memcpy(ip.data(), &a.s_addr, 4);
  return ip;
}

SocketAddress SocketAddress::v4(const Ipv4& ip, std::uint16_t port) {
  SocketAddress out;
  auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  std::memcpy(&sin->sin_addr.s_addr, ip.data(), 4);
  // length is what connect and bind are given, and it is also what operator== compares.
  out.length = sizeof(sockaddr_in);
  return out;
}

SocketAddress SocketAddress::v6(const in6_addr& ip, std::uint16_t port) {
  SocketAddress out;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  sin6->sin6_addr = ip;
  out.length = sizeof(sockaddr_in6);
  return out;
}

std::optional<Ipv4> SocketAddress::ipv4() const {
  if (family() != AF_INET) return std::nullopt;
  Ipv4 ip;
  std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr, 4);
  return ip;
}

// Compares the length and then the raw bytes up to it, so family, port, address and any padding
// bytes inside that length must all match.
bool SocketAddress::operator==(const SocketAddress& o) const {
  return length == o.length && std::memcmp(&storage, &o.storage, length) == 0;
}

bool is_private_ipv4(const Ipv4& ip) {
  const auto a = ip[0], b = ip[1];
  if (a == 10 || a == 127) return true;
  if (a == 169 && b == 254) return true;
  // The mask keeps the top four bits, so 172.16 through 172.31 match while 172.32 does not.
  if (a == 172 && (b & 0xF0) == 16) return true;
  if (a == 192 && b == 168) return true;
  // The top two bits must be 01, which limits the second octet to 64 through 127.
  if (a == 100 && (b & 0xC0) == 64) return true;
  // A first octet of 224 through 239 is the multicast block.
  if ((a & 0xF0) == 224) return true;
  if (ip == Ipv4{0, 0, 0, 0} || ip == Ipv4{255, 255, 255, 255}) return true;
  return false;
}

namespace {

// Hexadecimal of at most 8 digits with an optional leading "+".
std::optional<std::uint32_t> parse_route_hex(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // At most eight hex digits, so the value always fits in 32 bits.
  if (s.empty() || s.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

}  // namespace

std::optional<Ipv4> parse_default_gateway(std::string_view table) {
  std::istringstream in{std::string(table)};
  std::string line;
  // The first line is a column header and is skipped.
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 4) continue;
    // The fields are read as destination, gateway and flags from columns 1 to 3, after the
    // interface name in column 0.
    auto dest = parse_route_hex(f[1]), gw = parse_route_hex(f[2]), flags = parse_route_hex(f[3]);
    if (!dest || !gw || !flags) continue;
    // A default route has destination 0, a nonzero gateway and flag bit 0x2 set; the first such
    // line wins.
    if (*dest == 0 && *gw != 0 && (*flags & 0x2) != 0) {
      // The kernel prints the address in host (little-endian) order.
      return Ipv4{static_cast<std::uint8_t>(*gw), static_cast<std::uint8_t>(*gw >> 8),
                  static_cast<std::uint8_t>(*gw >> 16), static_cast<std::uint8_t>(*gw >> 24)};
    }
  }
  return std::nullopt;
}

// Reads the whole route file and parses it. A file that cannot be opened gives nullopt.
std::optional<Ipv4> default_gateway(const std::string& route_file) {
  std::ifstream f(route_file);
  if (!f) return std::nullopt;
  std::stringstream text;
  text << f.rdbuf();
  return parse_default_gateway(text.str());
}

// Connecting a UDP socket sends no packets; it only makes the kernel choose a route and a source
// address, which getsockname then reports. The socket is IPv4, so target must be an IPv4 address.
std::optional<Ipv4> local_address_toward(const SocketAddress& target) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Binds to the wildcard address with port 0 before connecting.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  int rc;
  do rc = ::connect(fd.get(), target.get(), target.length);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
    return std::nullopt;
  Ipv4 ip;
  std::memcpy(ip.data(), &local.sin_addr.s_addr, 4);
  // An all-zero address means no usable source address was chosen.
  if (ip == Ipv4{0, 0, 0, 0}) return std::nullopt;
  return ip;
}

}  // namespace vorn::yonder_transport
