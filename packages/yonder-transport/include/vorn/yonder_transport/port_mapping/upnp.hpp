// The UPnP Internet Gateway Device client port mapping uses: finding the
// gateway (SSDP, or a given description URL), GetExternalIPAddress,
// AddPortMapping, AddAnyPortMapping and DeletePortMapping. The production
// client runs on miniupnpc; tests put their own behind the same interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vorn/base/result.hpp"
#include "vorn/yonder_transport/port_mapping/address.hpp"

namespace vorn::yonder_transport {

inline constexpr const char* upnp_description = "Vorn Remote Access";
// UPnP error codes the fallbacks look at.
inline constexpr int upnp_invalid_action = 401;
inline constexpr int upnp_optional_action_missing = 602;
inline constexpr int upnp_only_permanent_leases = 725;

// A found gateway: what the SOAP calls need.
struct UpnpGateway {
  std::string control_url;
  std::string service_type;
  std::optional<Ipv4> address;  // the host of the control URL
};

// Each call gives 0 on success, else the router's UPnP error code (or a
// negative code for a failure before any answer).
class UpnpClient {
 public:
  virtual ~UpnpClient() = default;
  // An SSDP search (or, with an IGD URL, its description) within `time_limit`.
  virtual std::optional<UpnpGateway> find_gateway(std::chrono::milliseconds time_limit) = 0;
  virtual Result<Ipv4, int> external_ip(const UpnpGateway& gw) = 0;
  virtual int add_port(const UpnpGateway& gw, std::uint16_t external, std::uint16_t internal, const Ipv4& client,
                       std::uint32_t lease) = 0;
  // AddAnyPortMapping: the reserved port the router chose, or an error code.
  virtual Result<std::uint16_t, int> add_any_port_action(const UpnpGateway& gw, std::uint16_t suggested,
                                                         std::uint16_t internal, const Ipv4& client,
                                                         std::uint32_t lease) = 0;
  virtual int delete_port(const UpnpGateway& gw, std::uint16_t external) = 0;
};

struct MiniupnpcOptions {
  // Skip SSDP and read this root description instead.
  std::optional<std::string> igd_url;
};

std::unique_ptr<UpnpClient> miniupnpc_client(MiniupnpcOptions options = {});

// The host of an "http://host:port/..." URL as an IPv4 address.
std::optional<Ipv4> upnp_url_ipv4(const std::string& url);

// A random external port suggestion from 32768 to 65534.
using PortDraw = std::function<std::uint16_t()>;

// AddPortMapping with the description and TCP.
inline int upnp_add_port(UpnpClient& c, const UpnpGateway& gw, std::uint16_t external, std::uint16_t internal,
                         const Ipv4& client, std::uint32_t lease) {
  return c.add_port(gw, external, internal, client, lease);
}

// AddAnyPortMapping on a random suggestion; a router without that action
// gets up to 20 AddPortMapping calls on random ports instead.
Result<std::uint16_t, int> upnp_add_any_port(UpnpClient& c, const UpnpGateway& gw, std::uint16_t internal,
                                             const Ipv4& client, std::uint32_t lease, const PortDraw& draw);

}  // namespace vorn::yonder_transport
