// PCP and NAT-PMP requests, reply checks and the retransmitting exchange.
#include "vorn/yonder_transport/port_mapping/pmp.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vorn/base/unique_fd.hpp"

namespace vorn::yonder_transport {

namespace {

// Network byte order, high byte first: 0x1F90 is written as 1F 90.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t{get16(p)} << 16 | get16(p + 2); }

// Saturates instead of wrapping, so 2^32 seconds is sent as 0xFFFFFFFF and not as 0, which would
// ask for removal.
std::uint32_t wire_lifetime(std::uint64_t secs) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(secs, 0xFFFFFFFFu));
}

// 2 maps TCP and 1 maps UDP; replies carry 128 plus the opcode.
std::uint8_t natpmp_opcode(MapProto p) { return p == MapProto::Tcp ? 2 : 1; }

PmpVerdict done(PmpResult r) { return {PmpVerdict::Done, std::move(r)}; }
// For datagrams that do not answer this request; the exchange keeps listening.
PmpVerdict ignore() { return {}; }

}  // namespace

std::array<std::uint8_t, 60> pcp_map_request(const PmpRequest& req) {
  std::array<std::uint8_t, 60> m{};
  m[0] = 2;
  m[1] = 1;
  put32(&m[4], wire_lifetime(req.lifetime));
  m[18] = m[19] = 0xFF;
  std::copy(req.local.begin(), req.local.end(), &m[20]);
  std::copy(req.nonce.begin(), req.nonce.end(), &m[24]);
  m[36] = req.proto == MapProto::Tcp ? 6 : 17;
  put16(&m[40], req.internal_port);
  put16(&m[42], req.suggested_port);
  m[54] = m[55] = 0xFF;
  return m;
}

std::array<std::uint8_t, 2> natpmp_address_request() { return {0, 0}; }

// Version 0, and bytes 2..3 stay zero; the nonce and local address are not sent.
std::array<std::uint8_t, 12> natpmp_map_request(const PmpRequest& req) {
  std::array<std::uint8_t, 12> m{};
  m[1] = natpmp_opcode(req.proto);
  put16(&m[4], req.internal_port);
  put16(&m[6], req.suggested_port);
  put32(&m[8], wire_lifetime(req.lifetime));
  return m;
}

// Stray or malformed datagrams give ignore, so the exchange keeps waiting; version refusals end it
// as UnsupportedVersion so the caller can fall back to NAT-PMP.
PmpVerdict pcp_check_reply(std::span<const std::uint8_t> r, const PmpRequest& req) {
  if (r.size() < 4) return ignore();
  // A NAT-PMP gateway answers a version it does not know with result 1.
  if (r[0] == 0 && get16(&r[2]) == 1) return done(PmpError{PmpErrorKind::UnsupportedVersion});
  if (r[1] != 0x81) return ignore();
  // Checked before the length because a refusal may be only a header.
  if (r[3] == 1) return done(PmpError{PmpErrorKind::UnsupportedVersion});
  if (r.size() < 60 || r[0] != 2) return ignore();
  if (!std::equal(req.nonce.begin(), req.nonce.end(), &r[24])) return ignore();
  if (r[36] != (req.proto == MapProto::Tcp ? 6 : 17)) return ignore();
  // Reached only after nonce and protocol match, so a failure for another mapping does not end
  // this exchange.
  if (r[3] != 0) return done(PmpError{PmpErrorKind::ResultCode, r[3]});
  // The assigned address must be IPv4-mapped: ten zero bytes, then FF FF.
  if (std::any_of(&r[44], &r[54], [](std::uint8_t b) { return b != 0; }) || r[54] != 0xFF || r[55] != 0xFF)
    return ignore();
  PmpGrant g;
  std::copy(&r[56], &r[60], g.public_ip.begin());
  g.external_port = get16(&r[42]);
  g.lifetime = get32(&r[4]);
  return done(g);
}

// Opcode 0 fills only public_ip; a mapping reply fills only external_port and lifetime, and
// pmp_exchange joins them. A non-zero result code ends the exchange even from a 4-byte reply.
PmpVerdict natpmp_check_reply(std::span<const std::uint8_t> r, std::uint8_t opcode) {
  if (r.size() < 4 || r[0] != 0 || r[1] != 128 + opcode) return ignore();
  if (auto code = get16(&r[2]); code != 0) return done(PmpError{PmpErrorKind::ResultCode, code});
  PmpGrant g;
  if (opcode == 0) {
    if (r.size() < 12) return ignore();
    std::copy(&r[8], &r[12], g.public_ip.begin());
  } else {
    if (r.size() < 16) return ignore();
    g.external_port = get16(&r[10]);
    g.lifetime = get32(&r[12]);
  }
  return done(g);
}

// The listen time is 250 ms, doubled on each try: n = 0, 1, 2 give 250, 500 and 1000 ms. The shift
// stops at 20 so it stays within 32 bits.
std::chrono::milliseconds pmp_try_length(unsigned n) {
  return std::chrono::milliseconds(250) * (1u << std::min(n, 20u));
}

namespace {

// Each try sends once and listens until the try or the deadline ends. Any datagram that check
// accepts ends the exchange, a late answer to an earlier try included. Only a timeout that could
// not be set gives Socket; other failures give NoAnswer.
template <class Check>
PmpResult exchange_one(std::span<const std::uint8_t> request, Check check, MonotonicTime deadline, PmpLink& link,
                       const Clock& clock) {
  std::array<std::uint8_t, 1100> buf;
  for (unsigned n = 0;; ++n) {
    auto now = clock.monotonic();
    if (now >= deadline) return PmpError{PmpErrorKind::NoAnswer};
    const auto try_end = std::min(now + pmp_try_length(n), deadline);
    if (!link.send(request)) return PmpError{PmpErrorKind::NoAnswer};
    for (;;) {
      now = clock.monotonic();
      if (now >= try_end) break;
      // A remainder under 1 us truncates to 0, which SO_RCVTIMEO would read as no timeout.
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(try_end - now);
      std::size_t got = 0;
      switch (link.recv(std::max(left, std::chrono::microseconds(1)), buf, got)) {
        case PmpLink::Recv::TimedOut: break;
        case PmpLink::Recv::Failed: return PmpError{PmpErrorKind::NoAnswer};
        case PmpLink::Recv::TimeoutNotSet: return PmpError{PmpErrorKind::Socket};
        case PmpLink::Recv::Datagram: {
          auto verdict = check(std::span<const std::uint8_t>(buf.data(), got));
          if (verdict.kind == PmpVerdict::Done) return std::move(verdict.result);
          continue;
        }
      }
      break;  // the try timed out
    }
  }
}

}  // namespace

// NAT-PMP needs the address and then the mapping, and both share one deadline; a removal (lifetime
// 0) skips the address step and returns no public address.
PmpResult pmp_exchange(const PmpRequest& req, PmpLink& link, const Clock& clock) {
  if (req.variant == PmpVariant::Pcp) {
    auto m = pcp_map_request(req);
    return exchange_one(
        m, [&](auto r) { return pcp_check_reply(r, req); }, req.deadline, link, clock);
  }
  Ipv4 public_ip{};
  if (req.lifetime != 0) {
    auto addr = exchange_one(
        natpmp_address_request(), [](auto r) { return natpmp_check_reply(r, 0); }, req.deadline, link, clock);
    if (!addr.ok()) return addr;
    public_ip = addr->public_ip;
  }
  const auto op = natpmp_opcode(req.proto);
  auto map = exchange_one(
      natpmp_map_request(req), [&](auto r) { return natpmp_check_reply(r, op); }, req.deadline, link, clock);
  if (map.ok()) map->public_ip = public_ip;
  return map;
}

namespace {

class UdpLink final : public PmpLink {
 public:
  explicit UdpLink(UniqueFd fd) : fd_(std::move(fd)) {}
  // A short write counts as failure; MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
  bool send(std::span<const std::uint8_t> bytes) override {
    ssize_t n;
    do n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(bytes.size());
  }
  // The timeout is reset before each wait because the caller's remainder shrinks. EAGAIN or
  // EWOULDBLOCK means the timeout ran out; any other error is Failed.
  Recv recv(std::chrono::microseconds timeout, std::span<std::uint8_t> buf, std::size_t& got) override {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Recv::TimeoutNotSet;
    ssize_t n;
    do n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    while (n < 0 && errno == EINTR);
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return Recv::Datagram;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK ? Recv::TimedOut : Recv::Failed;
  }

 private:
  UniqueFd fd_;
};

}  // namespace

// The wildcard bind lets the system pick the address and port; connect then limits receipt to the
// gateway's datagrams.
PmpResult pmp_request_mapping(const PmpRequest& req, const Clock& clock) {
  const int family = req.gateway.family();
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return PmpError{PmpErrorKind::Socket};
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(family);
  socklen_t any_len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), any_len) != 0) return PmpError{PmpErrorKind::Socket};
  int rc;
  do rc = ::connect(fd.get(), req.gateway.get(), req.gateway.length);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return PmpError{PmpErrorKind::Socket};
  UdpLink link(std::move(fd));
  return pmp_exchange(req, link, clock);
}

}  // namespace vorn::yonder_transport
