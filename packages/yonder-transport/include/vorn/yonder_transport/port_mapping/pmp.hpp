// One PCP (RFC 6887) or NAT-PMP (RFC 6886) exchange with the gateway's UDP
// port 5351: the request bytes, the checks on replies, and the retransmitting
// exchange loop. The same call creates, renews and (lifetime 0) deletes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorn/base/clock.hpp"
#include "vorn/base/result.hpp"
#include "vorn/yonder_transport/port_mapping/address.hpp"

namespace vorn::yonder_transport {

inline constexpr std::uint16_t pmp_port = 5351;

enum class MapProto : std::uint8_t { Tcp = 0, Udp = 1 };
enum class PmpVariant : std::uint8_t { Pcp, NatPmp };
using PcpNonce = std::array<std::uint8_t, 12>;

struct PmpRequest {
  SocketAddress gateway;  // port 5351
  Ipv4 local{};           // this host toward the gateway (PCP client IP)
  MapProto proto = MapProto::Tcp;
  std::uint16_t internal_port = 0;
  std::uint16_t suggested_port = 0;
  std::uint64_t lifetime = 0;  // seconds; 0 deletes; sent saturated to 32 bits
  PmpVariant variant = PmpVariant::Pcp;
  PcpNonce nonce{};  // PCP only
  MonotonicTime deadline{};
};

struct PmpGrant {
  Ipv4 public_ip{};
  std::uint16_t external_port = 0;
  std::uint32_t lifetime = 0;
  bool operator==(const PmpGrant&) const = default;
};

enum class PmpErrorKind : std::uint8_t { NoAnswer, UnsupportedVersion, ResultCode, Socket };

struct PmpError {
  PmpErrorKind kind = PmpErrorKind::NoAnswer;
  std::uint16_t code = 0;  // the router's result code for ResultCode
  bool operator==(const PmpError&) const = default;
};

using PmpResult = Result<PmpGrant, PmpError>;

// ---- messages ----

// The 60-byte PCP MAP request.
std::array<std::uint8_t, 60> pcp_map_request(const PmpRequest& req);
// The 2-byte NAT-PMP external address request.
std::array<std::uint8_t, 2> natpmp_address_request();
// The 12-byte NAT-PMP mapping request.
std::array<std::uint8_t, 12> natpmp_map_request(const PmpRequest& req);

// What a reply means to the exchange: ignored (keep waiting), or final.
struct PmpVerdict {
  enum Kind { Ignore, Done } kind = Ignore;
  PmpResult result = PmpError{};
};

PmpVerdict pcp_check_reply(std::span<const std::uint8_t> reply, const PmpRequest& req);
// For the address reply `opcode` is 0 (the reply carries 128), for the
// mapping reply the request's opcode. On success of the address reply only
// public_ip is set.
PmpVerdict natpmp_check_reply(std::span<const std::uint8_t> reply, std::uint8_t opcode);

// ---- the exchange ----

// The datagram side of one exchange; a connected UDP socket in production.
class PmpLink {
 public:
  enum class Recv { Datagram, TimedOut, Failed, TimeoutNotSet };
  virtual ~PmpLink() = default;
  virtual bool send(std::span<const std::uint8_t> bytes) = 0;
  // Waits up to `timeout` (at least 1 µs) for one datagram into `buf`.
  virtual Recv recv(std::chrono::microseconds timeout, std::span<std::uint8_t> buf, std::size_t& got) = 0;
};

// Length of try number `n` (0-based): 250 ms, doubling.
std::chrono::milliseconds pmp_try_length(unsigned n);

// The whole operation over `link`, timed by `clock`.
PmpResult pmp_exchange(const PmpRequest& req, PmpLink& link, const Clock& clock);

// Opens a UDP socket connected to the gateway and runs the exchange; returns
// no later than the deadline.
PmpResult pmp_request_mapping(const PmpRequest& req, const Clock& clock = system_clock());

}  // namespace vorn::yonder_transport
