// The UPnP IGD client on miniupnpc, and the AddAnyPortMapping fallback.
#include "vorn/yonder_transport/port_mapping/upnp.hpp"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <string>

namespace vorn::yonder_transport {

std::optional<Ipv4> upnp_url_ipv4(const std::string& url) {
  auto start = url.find("://");
  if (start == std::string::npos) return std::nullopt;
  start += 3;
  auto end = url.find_first_of(":/", start);
  return parse_ipv4(std::string_view(url).substr(start, end == std::string::npos ? end : end - start));
}

// AddAnyPortMapping lets the router choose, and its result stands unless the router lacks the
// action. Then up to 20 AddPortMapping calls on fresh random ports follow, returning the first
// port that succeeds or the last error code. A permanent-leases-only refusal stops the loop at
// once so the caller can retry with lease 0.
Result<std::uint16_t, int> upnp_add_any_port(UpnpClient& c, const UpnpGateway& gw, std::uint16_t internal,
                                             const Ipv4& client, std::uint32_t lease, const PortDraw& draw) {
  auto r = c.add_any_port_action(gw, draw(), internal, client, lease);
  if (r.ok() || (r.error() != upnp_invalid_action && r.error() != upnp_optional_action_missing)) return r;
  int last = r.error();
  for (int i = 0; i < 20; ++i) {
    const auto port = draw();
    last = c.add_port(gw, port, internal, client, lease);
    if (last == 0) return port;
    if (last == upnp_only_permanent_leases) break;  // no other port will help
  }
  return last;
}

namespace {

class Miniupnpc final : public UpnpClient {
 public:
  explicit Miniupnpc(MiniupnpcOptions o) : opts_(std::move(o)) {}

  // With an IGD URL configured, discovery is skipped; otherwise SSDP searches for time_limit ms
  // with TTL 2.
  std::optional<UpnpGateway> find_gateway(std::chrono::milliseconds time_limit) override {
    UPNPUrls urls{};
    IGDdatas data{};
    char lan[64] = {0};
    int found;
    if (opts_.igd_url) {
      found = UPNP_GetIGDFromUrl(opts_.igd_url->c_str(), &urls, &data, lan, sizeof lan);
    } else {
      int err = 0;
      UPNPDev* devs = upnpDiscover(static_cast<int>(time_limit.count()), nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2,
                                   &err);
      if (!devs) return std::nullopt;
      found = UPNP_GetValidIGD(devs, &urls, &data, lan, sizeof lan);
      freeUPNPDevlist(devs);
      // 1: connected IGD; 2: an IGD that says it is not connected, which
      // the mapping calls will tell for themselves. 3 is not an IGD.
      if (found != 1 && found != 2) {
        if (found != 0) FreeUPNPUrls(&urls);
        return std::nullopt;
      }
    }
    // On the URL path 0 means failure; the discovery path reaches here only with 1 or 2.
    if (!found) return std::nullopt;
    std::optional<UpnpGateway> gw;
    // The strings are copied into the gateway before FreeUPNPUrls releases them; an empty control
    // URL gives no gateway.
    if (urls.controlURL && *urls.controlURL)
      gw = UpnpGateway{urls.controlURL, data.first.servicetype, upnp_url_ipv4(urls.controlURL)};
    FreeUPNPUrls(&urls);
    return gw;
  }

  Result<Ipv4, int> external_ip(const UpnpGateway& gw) override {
    char ip[40] = {0};
    int rc = UPNP_GetExternalIPAddress(gw.control_url.c_str(), gw.service_type.c_str(), ip);
    // miniupnpc's non-zero code is passed on; text that is not IPv4 becomes -1.
    if (rc != 0) return rc;
    auto parsed = parse_ipv4(ip);
    if (!parsed) return -1;
    return *parsed;
  }

  int add_port(const UpnpGateway& gw, std::uint16_t external, std::uint16_t internal, const Ipv4& client,
               std::uint32_t lease) override {
    auto ext = std::to_string(external), in = std::to_string(internal), lease_s = std::to_string(lease);
    auto who = ipv4_text(client);
    // A null remote host leaves the mapping open to any remote; the lease goes as decimal seconds,
    // 0 included.
    return UPNP_AddPortMapping(gw.control_url.c_str(), gw.service_type.c_str(), ext.c_str(), in.c_str(), who.c_str(),
                               upnp_description, "TCP", nullptr, lease_s.c_str());
  }

  // The router may reserve a port other than the one suggested. reserved holds its choice as text,
  // and anything that is not a whole decimal in 1..65535 becomes -1.
  Result<std::uint16_t, int> add_any_port_action(const UpnpGateway& gw, std::uint16_t suggested, std::uint16_t internal,
                                                 const Ipv4& client, std::uint32_t lease) override {
    auto ext = std::to_string(suggested), in = std::to_string(internal), lease_s = std::to_string(lease);
    auto who = ipv4_text(client);
    char reserved[16] = {0};
    int rc = UPNP_AddAnyPortMapping(gw.control_url.c_str(), gw.service_type.c_str(), ext.c_str(), in.c_str(),
                                    who.c_str(), upnp_description, "TCP", nullptr, lease_s.c_str(), reserved);
    if (rc != 0) return rc;
    char* end = nullptr;
    unsigned long port = std::strtoul(reserved, &end, 10);
    if (end == reserved || *end != '\0' || port == 0 || port > 65535) return -1;
    return static_cast<std::uint16_t>(port);
  }

  // Removes the TCP mapping on that external port for any remote host.
  int delete_port(const UpnpGateway& gw, std::uint16_t external) override {
    auto ext = std::to_string(external);
    return UPNP_DeletePortMapping(gw.control_url.c_str(), gw.service_type.c_str(), ext.c_str(), "TCP", nullptr);
  }

 private:
  MiniupnpcOptions opts_;
};

}  // namespace

std::unique_ptr<UpnpClient> miniupnpc_client(MiniupnpcOptions options) {
  return std::make_unique<Miniupnpc>(std::move(options));
}

}  // namespace vorn::yonder_transport
