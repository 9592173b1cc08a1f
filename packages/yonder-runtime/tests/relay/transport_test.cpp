// The relay client over HTTPS with a test CA (trusted through SSL_CERT_FILE)
// and through a logging proxy on loopback, chosen by the proxy variables.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "fixture.hpp"
#include "vorn/yonder_runtime/relay/client.hpp"

namespace vorn::yonder_runtime {
namespace {

using vorn::testing::RelayDouble;

class TestCa : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-relay-ca-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ASSERT_TRUE(vorn::testing::make_test_ca(dir_));
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(TestCa, HttpsWorksWithTheTrustedTestCaOnly) {
  RelayDouble relay(path("server.pem"), path("server.key"));
  ASSERT_TRUE(relay.base_url().starts_with("https://"));
  ::setenv("SSL_CERT_FILE", path("ca.pem").c_str(), 1);
  auto client = client_for(relay.base_url());
  auto me = client->relay_get_me();
  ASSERT_TRUE(me.ok()) << me.error().message;
  EXPECT_TRUE(me->get("device_id"));

  // The CA is not trusted: no request gets through.
  ::setenv("SSL_CERT_FILE", path("san.ext").c_str(), 1);
  auto untrusting = client_for(relay.base_url());
  auto refused = untrusting->relay_get_me();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "network");
  EXPECT_NE(refused.error().message.find("certificate verify failed"), std::string::npos) << refused.error().message;

  // The name is checked too: the certificate is for 127.0.0.1, not ::1's name.
  ::setenv("SSL_CERT_FILE", path("ca.pem").c_str(), 1);
  auto wrong_name = client_for("https://127.0.0.2:" + std::to_string(relay.port()));
  EXPECT_FALSE(wrong_name->relay_get_me().ok());
}

TEST_F(TestCa, ProxyVariablesAreHonouredInOrder) {
  RelayDouble relay(path("server.pem"), path("server.key"));
  RelayDouble plain;
  ::setenv("SSL_CERT_FILE", path("ca.pem").c_str(), 1);
  RelayDouble proxy_host;
  uint16_t proxy_port = static_cast<uint16_t>(*proxy_host.cmd(R"({"cmd":"proxy"})").get("port")->as_u64());
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy_port);
  auto proxy_log = [&] { return *proxy_host.cmd(R"({"cmd":"proxy_log"})").get("log")->as_array(); };

  auto agent_with = [&](std::map<std::string, std::string> env) {
    auto opt = test_agent_options();
    opt.proxy = yonder_transport::ProxyConfig::from_env([env](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
    return opt;
  };

  // https through CONNECT; the first valid variable wins.
  auto https = client_for(
      relay.base_url(), &system_clock(),
      agent_with(
          {{"ALL_PROXY", "socks5://127.0.0.1:1"}, {"https_proxy", proxy_url}, {"HTTP_PROXY", "http://127.0.0.1:1"}}));
  ASSERT_TRUE(https->relay_get_me().ok());
  auto log = proxy_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(*log[0].get("method")->as_string(), "CONNECT");
  EXPECT_EQ(*log[0].get("target")->as_string(), "127.0.0.1:" + std::to_string(relay.port()));

  // Plain http through the proxy in absolute form (a loopback proxy may see the bearer).
  auto http = client_for(plain.base_url(), &system_clock(), agent_with({{"http_proxy", proxy_url}}));
  auto me = http->relay_get_me();
  ASSERT_TRUE(me.ok()) << me.error().message;
  log = proxy_log();
  bool absolute = false;
  for (const auto& e : log)
    if (*e.get("target")->as_string() == plain.base_url() + "/v1/me") absolute = true;
  EXPECT_TRUE(absolute) << proxy_host.cmd(R"({"cmd":"proxy_log"})").dump();

  // NO_PROXY sends it straight; no_proxy only counts without NO_PROXY.
  size_t before = proxy_log().size();
  auto direct = client_for(relay.base_url(), &system_clock(),
                           agent_with({{"HTTPS_PROXY", proxy_url}, {"NO_PROXY", "127.0.0.1"}, {"no_proxy", "x"}}));
  ASSERT_TRUE(direct->relay_get_me().ok());
  EXPECT_EQ(proxy_log().size(), before);
  auto via = client_for(
      relay.base_url(), &system_clock(),
      agent_with({{"HTTPS_PROXY", proxy_url}, {"NO_PROXY", "other.example"}, {"no_proxy", "127.0.0.1"}}));
  ASSERT_TRUE(via->relay_get_me().ok());
  EXPECT_GT(proxy_log().size(), before);
}

}  // namespace
}  // namespace vorn::yonder_runtime
