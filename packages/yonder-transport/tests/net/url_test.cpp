// URL splitting and the bearer rule.
#include "vorn/yonder_transport/net/url.hpp"

#include <gtest/gtest.h>

namespace vorn::yonder_transport {
namespace {

TEST(Url, SplitsTheFourSchemes) {
  // Scheme and host come back lowercased and the fragment is dropped from target. Userinfo is kept
  // apart and does not appear in authority().
  auto u = parse_url("HTTPS://user:pw@Relay.Example:8443/v1/relay?as=self#frag");
  ASSERT_TRUE(u.ok()) << u.error_text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "relay.example");
  EXPECT_EQ(u->effective_port(), 8443);
  EXPECT_EQ(u->target, "/v1/relay?as=self");
  EXPECT_EQ(u->authority(), "relay.example:8443");

  // A bracketed IPv6 host is stored bare, and authority() puts the brackets back.
  auto v6 = parse_url("ws://[::1]:9/x");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->authority(), "[::1]:9");
  EXPECT_EQ(parse_url("wss://h")->effective_port(), 443);
  EXPECT_EQ(parse_url("ws://h")->effective_port(), 80);
  // A query with no path still gets "/" in front of it in target.
  EXPECT_EQ(parse_url("http://h?q=1")->target, "/?q=1");

  // These are rejected: an unsupported scheme, an empty host, a port above 65535, no scheme, a
  // space in the path and an unclosed bracket.
  for (const char* bad : {"ftp://h/", "http://", "http://h:99999/", "h/path", "http://h/a b", "http://[::1/"})
    EXPECT_FALSE(parse_url(bad).ok()) << bad;
}

// https is allowed even through a remote proxy. A cleartext target is allowed only when it is
// loopback (127.x, ::1 or localhost) and any proxy in between is loopback too.
TEST(Url, BearerTravelsInClearOnlyOnThisMachine) {
  struct Case {
    const char* target;
    const char* proxy;
    bool allowed;
  } cases[] = {
      {"https://relay.example/", nullptr, true},
      {"https://relay.example/", "http://proxy.example:3128", true},
      {"http://127.0.0.1:8080/", nullptr, true},
      {"http://127.9.9.9/", nullptr, true},
      {"http://[::1]/", nullptr, true},
      {"http://localhost/", nullptr, true},
      {"http://relay.example/", nullptr, false},
      {"http://192.0.2.1/", nullptr, false},
      {"ws://127.0.0.1/", "http://127.0.0.1:3128", true},
      {"http://127.0.0.1/", "http://proxy.example:3128", false},
  };
  for (const auto& c : cases) {
    Url target = *parse_url(c.target);
    std::optional<Url> proxy;
    // The optional keeps the parsed proxy alive while its address is passed as a raw pointer.
    // nullptr stands for a direct connection.
    if (c.proxy) proxy = *parse_url(c.proxy);
    EXPECT_EQ(bearer_allowed(target, proxy ? &*proxy : nullptr), c.allowed)
        << c.target << " via " << (c.proxy ? c.proxy : "-");
  }
}

}  // namespace
}  // namespace vorn::yonder_transport
