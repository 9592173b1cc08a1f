// ConnId: the key of a host-side connection, a relay stream or a direct
// connection, and the prefix of every log line about it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "vorn/yonder_transport/relay/socket.hpp"

namespace vorn::yonder_runtime {

struct ConnId {
  struct Relay {
    std::uint32_t stream = 0;
    bool operator==(const Relay&) const = default;
  };
  struct Direct {
    std::uint64_t number = 0;
    bool operator==(const Direct&) const = default;
  };
  std::variant<Relay, Direct> v;

  static ConnId relay(std::uint32_t stream) { return ConnId{Relay{stream}}; }
  static ConnId direct(std::uint64_t number) { return ConnId{Direct{number}}; }
  bool is_direct() const { return std::holds_alternative<Direct>(v); }
  bool operator==(const ConnId&) const = default;
};

// "relay/{}" or "direct/{}".
inline std::string conn_text(const ConnId& id) {
  if (auto* d = std::get_if<ConnId::Direct>(&id.v)) return yonder_transport::direct_conn_text(d->number);
  return yonder_transport::relay_conn_text(std::get<ConnId::Relay>(id.v).stream);
}

struct ConnIdHash {
  std::size_t operator()(const ConnId& id) const {
    if (auto* d = std::get_if<ConnId::Direct>(&id.v))
      return std::hash<std::uint64_t>{}(d->number) ^ 0x9e3779b97f4a7c15ULL;
    return std::hash<std::uint32_t>{}(std::get<ConnId::Relay>(id.v).stream);
  }
};

}  // namespace vorn::yonder_runtime
