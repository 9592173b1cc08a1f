// The host's interface addresses as texts (getifaddrs): IPv4 and IPv6, never
// IPv6 link-local, loopback only when asked; sorted, without duplicates.
#pragma once

#include <string>
#include <vector>

namespace vorn::yonder_transport {

std::vector<std::string> list_network_interfaces(bool include_loopback);

}  // namespace vorn::yonder_transport
