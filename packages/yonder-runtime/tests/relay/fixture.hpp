// A relay client wired to a relay double on loopback, with the proxy
// variables of the test process ignored.
#pragma once

#include <memory>

#include "relay_double_driver.hpp"
#include "vorn/yonder_runtime/relay/client.hpp"

namespace vorn::yonder_runtime {

inline yonder_transport::HttpAgentOptions test_agent_options() {
  auto opt = relay_agent_options();
  opt.proxy = {};
  return opt;
}

inline std::shared_ptr<HttpsRelayClient> client_for(const std::string& base_url, const Clock* clock = &system_clock(),
                                                    std::optional<yonder_transport::HttpAgentOptions> agent = {},
                                                    std::function<void(uint8_t, std::string)> log = {}) {
  RelayClientEnv env;
  env.clock = clock;
  env.agent = agent ? *agent : test_agent_options();
  env.log = std::move(log);
  return relay_client_new(base_url, *yonder::DeviceIdentity::generate(), "laptop", "linux", "0.6.0", env);
}

}  // namespace vorn::yonder_runtime
