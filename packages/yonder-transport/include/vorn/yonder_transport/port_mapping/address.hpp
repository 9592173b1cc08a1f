// IPv4 addresses as port mapping sees them: the default gateway from the
// kernel's route table, the local address toward a target, and the test of
// whether an address can be reached from the internet.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::yonder_transport {

using Ipv4 = std::array<std::uint8_t, 4>;

// "a.b.c.d".
std::string ipv4_text(const Ipv4& ip);
// "a.b.c.d:port".
std::string ipv4_port_text(const Ipv4& ip, std::uint16_t port);
// Dotted quad only; none for anything else.
std::optional<Ipv4> parse_ipv4(std::string_view text);

// A UDP/TCP peer, IPv4 or IPv6.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  static SocketAddress v4(const Ipv4& ip, std::uint16_t port);
  static SocketAddress v6(const in6_addr& ip, std::uint16_t port);
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  // The IPv4 address when this is an IPv4 peer.
  std::optional<Ipv4> ipv4() const;
  bool operator==(const SocketAddress& o) const;
};

// 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16, 100.64/10, 224/4,
// 0.0.0.0 and 255.255.255.255: addresses the internet cannot reach.
bool is_private_ipv4(const Ipv4& ip);

// The first default route with the gateway flag in the text of a
// "/proc/net/route" file; none when there is no such line.
std::optional<Ipv4> parse_default_gateway(std::string_view route_table);

// The IPv4 default gateway read from `route_file`.
std::optional<Ipv4> default_gateway(const std::string& route_file = "/proc/net/route");

// The local IPv4 address the system would use toward `target` (a UDP socket
// is connected, nothing is sent); none when there is no route.
std::optional<Ipv4> local_address_toward(const SocketAddress& target);

}  // namespace vorn::yonder_transport
