// The proxy choice from the environment and the no-proxy list.
#include "vorn/yonder_transport/http/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

#include "vorn/yonder_transport/net/url.hpp"

namespace vorn::yonder_transport {
namespace {

// Each case lists the variables that are set and the name expected in proxy_variable. In every
// adjacent pair the later name wins: http_proxy, HTTP_PROXY, https_proxy, HTTPS_PROXY, all_proxy,
// ALL_PROXY.
TEST(Proxy, VariablesAreReadInTheirOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* chosen;  // variable, or "" for none
  } cases[] = {
      {{}, ""},
      {{{"http_proxy", "http://p6:1"}}, "http_proxy"},
      {{{"http_proxy", "http://p6:1"}, {"HTTP_PROXY", "http://p5:1"}}, "HTTP_PROXY"},
      {{{"HTTP_PROXY", "http://p5:1"}, {"https_proxy", "http://p4:1"}}, "https_proxy"},
      {{{"https_proxy", "http://p4:1"}, {"HTTPS_PROXY", "http://p3:1"}}, "HTTPS_PROXY"},
      {{{"HTTPS_PROXY", "http://p3:1"}, {"all_proxy", "http://p2:1"}}, "all_proxy"},
      {{{"all_proxy", "http://p2:1"}, {"ALL_PROXY", "http://p1:1"}}, "ALL_PROXY"},
      // An invalid value is passed over for the next variable.
      {{{"ALL_PROXY", "socks5://p1:1"}, {"http_proxy", "p6:3128"}}, "http_proxy"},
      {{{"ALL_PROXY", ""}, {"HTTPS_PROXY", "http://p3:1"}}, "HTTPS_PROXY"},
  };
  for (const auto& c : cases) {
    // The lookup answers nullptr for an unset name. The returned c_str stays valid because c.env
    // outlives the call.
    auto cfg = ProxyConfig::from_env([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(cfg.proxy_variable, c.chosen);
  }
  // A value with no scheme, such as "p6:3128", is accepted and keeps its explicit port, even
  // though it ranks lowest.
  auto cfg = ProxyConfig::from_env(
      [](const char* n) -> const char* { return std::string_view(n) == "http_proxy" ? "p6:3128" : nullptr; });
  ASSERT_TRUE(cfg.proxy);
  EXPECT_EQ(cfg.proxy->host, "p6");
  EXPECT_EQ(cfg.proxy->effective_port(), 3128);
}

TEST(Proxy, NoProxyListAndItsFallback) {
  // A proxy is always present through HTTPS_PROXY, so a nullptr from proxy_for can only come from
  // the no-proxy list.
  auto with = [](const char* upper, const char* lower) {
    return ProxyConfig::from_env([=](const char* n) -> const char* {
      std::string_view name(n);
      if (name == "NO_PROXY") return upper;
      if (name == "no_proxy") return lower;
      if (name == "HTTPS_PROXY") return "http://127.0.0.1:3128";
      return nullptr;
    });
  };
  // parse_url lowercases the host, so the entries below are compared with api.relay.example.
  // "relay.example" matches it as a domain suffix.
  Url relay = *parse_url("https://api.Relay.example/");
  EXPECT_EQ(with(nullptr, nullptr).proxy_for(relay) != nullptr, true);
  EXPECT_EQ(with("relay.example", "other").proxy_for(relay), nullptr);
  EXPECT_NE(with("other", "relay.example").proxy_for(relay), nullptr);  // NO_PROXY wins when set
  EXPECT_EQ(with("\xff", "relay.example").proxy_for(relay), nullptr);   // not UTF-8: no_proxy
  // A lone "*" in the list turns the proxy off for every host.
  EXPECT_EQ(with(nullptr, "*").proxy_for(relay), nullptr);

  struct Case {
    const char* entry;
    const char* host;
    bool match;
  } cases[] = {
      {"relay.example", "relay.example", true},
      {"relay.example", "a.RELAY.example", true},
      {".relay.example", "a.relay.example", true},
      {"*.relay.example", "a.relay.example", true},
      {"relay.example", "notrelay.example", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.0/8", "127.4.5.6", true},
      {"10.0.0.0/8", "127.0.0.1", false},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"fd00::/8", "fd12::1", true},
      {" spaced.example ", "spaced.example", true},
  };
  // An entry matches the whole host or a suffix on a dot boundary. Matching ignores case,
  // surrounding spaces, a leading "." or "*." and IPv6 brackets. Address entries with a /n prefix
  // match by network.
  for (const auto& c : cases) EXPECT_EQ(no_proxy_matches({c.entry}, c.host), c.match) << c.entry << " " << c.host;
}

}  // namespace
}  // namespace vorn::yonder_transport
