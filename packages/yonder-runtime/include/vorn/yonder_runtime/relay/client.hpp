// RelayClient: the one object through which remote access calls the relay's
// HTTPS API. It owns the base URL, the HTTP agent, the device identity and the
// token cache, authenticates the device (register, challenge, token) and
// sends every request with the bearer, retrying once after a 401.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorn/base/clock.hpp"
#include "vorn/base/json.hpp"
#include "vorn/yonder/crypto/identity.hpp"
#include "vorn/yonder_runtime/state/records.hpp"
#include "vorn/yonder_transport/http/agent.hpp"

namespace vorn::yonder_runtime {

struct RelayError {
  std::string code;
  std::string message;
  uint16_t status = 0;
  bool wipe = false;
};

template <class T>
using RelayResult = Result<T, RelayError>;

inline RelayError network_error(std::string message) { return RelayError{"network", std::move(message), 0, false}; }

// A 2xx answer whose body is not JSON: a "network" error, since nothing
// usable came back, but one that a misbehaving relay caused rather than a
// missing connection.
RelayError garbled_reply_error(std::uint16_t status);
bool is_garbled_reply(const RelayError& error);

// {"error": code, "message": message}.
JsonValue relay_error_json(const RelayError& error);

// The relay endpoint setting, trimmed of Unicode white space and trailing
// slashes; the default endpoint when nothing is left.
inline constexpr std::string_view kDefaultRelayEndpoint = "https://relay.vorn.dev";
std::string relay_base_url(std::string_view setting);

// A share link request of relay_pair_new.
struct ShareRequest {
  std::optional<int64_t> ttl_seconds;
};

class RelayClient {
 public:
  virtual ~RelayClient() = default;
  virtual std::string relay_client_base_url() const = 0;
  virtual RelayResult<std::string> authenticate_device() = 0;
  virtual void relay_forget_token() = 0;
  virtual void relay_set_device_name(std::string name) = 0;
  virtual void relay_set_host_kind(std::string kind) = 0;
  virtual RelayResult<JsonValue> relay_get_me() = 0;
  virtual RelayResult<PairNew> relay_pair_new(std::optional<ShareRequest> share) = 0;
  virtual RelayResult<PairClaim> relay_pair_claim(const std::string& code) = 0;
  virtual RelayResult<PairClaim> relay_pair_claim_account_only(const std::string& code) = 0;
  virtual RelayResult<PairConfirm> relay_pair_confirm(const std::string& code,
                                                      const std::optional<std::string>& pair_id) = 0;
  virtual RelayResult<std::monostate> relay_pair_revoke(const std::string& code) = 0;
  virtual RelayResult<std::vector<PairJson>> relay_list_pairs() = 0;
  virtual RelayResult<std::monostate> relay_delete_pair(const std::string& pair_id) = 0;
  virtual RelayResult<JsonValue> relay_auth_link_code() = 0;
  virtual RelayResult<std::monostate> relay_auth_logout() = 0;
  virtual RelayResult<JsonValue> relay_call_generic(const std::string& method, const std::string& path,
                                                    const std::optional<JsonValue>& body) = 0;
  virtual RelayResult<std::monostate> relay_logout_wipe(bool wipe_backups) = 0;
};

// What the client needs besides the Part's five arguments; tests shorten the
// agent's limits, point the proxy choice at their own environment and stop
// the clock.
struct RelayClientEnv {
  const Clock* clock = &system_clock();
  std::optional<yonder_transport::HttpAgentOptions> agent;  // none: the standard agent
  std::function<void(uint8_t level, std::string text)> log;
};

// The agent of the standard settings: user agent, 20 s, pool, redirects,
// proxy from the process environment, the system trust store.
yonder_transport::HttpAgentOptions relay_agent_options();

// The three fixed labels the relay holds too.
inline constexpr std::string_view kRegisterLabel = "vorn-yonder-device-reg-v1";   // 25 bytes
inline constexpr std::string_view kHostKindLabel = "vorn-yonder-hostkind-claim";  // 26 bytes
inline constexpr std::string_view kTokenLabel = "vorn-yonder-token-v01";          // 21 bytes

class HttpsRelayClient;

std::shared_ptr<HttpsRelayClient> relay_client_new(std::string base_url, yonder::DeviceIdentity identity,
                                                   std::string device_name, std::string platform,
                                                   std::string app_version, RelayClientEnv env = {});

class HttpsRelayClient final : public RelayClient {
 public:
  HttpsRelayClient(std::string base_url, yonder::DeviceIdentity identity, std::string device_name, std::string platform,
                   std::string app_version, RelayClientEnv env);

  std::string relay_client_base_url() const override { return base_url_; }
  RelayResult<std::string> authenticate_device() override;
  void relay_forget_token() override;
  void relay_set_device_name(std::string name) override;
  void relay_set_host_kind(std::string kind) override;
  RelayResult<JsonValue> relay_get_me() override;
  RelayResult<PairNew> relay_pair_new(std::optional<ShareRequest> share) override;
  RelayResult<PairClaim> relay_pair_claim(const std::string& code) override;
  RelayResult<PairClaim> relay_pair_claim_account_only(const std::string& code) override;
  RelayResult<PairConfirm> relay_pair_confirm(const std::string& code,
                                              const std::optional<std::string>& pair_id) override;
  RelayResult<std::monostate> relay_pair_revoke(const std::string& code) override;
  RelayResult<std::vector<PairJson>> relay_list_pairs() override;
  RelayResult<std::monostate> relay_delete_pair(const std::string& pair_id) override;
  RelayResult<JsonValue> relay_auth_link_code() override;
  RelayResult<std::monostate> relay_auth_logout() override;
  RelayResult<JsonValue> relay_call_generic(const std::string& method, const std::string& path,
                                            const std::optional<JsonValue>& body) override;
  RelayResult<std::monostate> relay_logout_wipe(bool wipe_backups) override;

  // One request, no retry; the reply's JSON (null when empty or not JSON).
  RelayResult<JsonValue> send_relay_request(const std::string& method, const std::string& path,
                                            const std::optional<JsonValue>& body,
                                            const std::optional<std::string>& token);
  // With the bearer; after a 401 (other than "bad_code") one fresh token and one retry.
  RelayResult<JsonValue> relay_call(const std::string& method, const std::string& path,
                                    const std::optional<JsonValue>& body);

  // For tests: the cache as it stands.
  struct CacheView {
    std::string device_name, host_kind;
    std::optional<std::string> token, registered_name;
    int64_t expires_at = 0;
    bool poisoned = false;
  };
  CacheView cache_view();
  void poison_cache_for_test();
  const std::shared_ptr<yonder_transport::HttpAgent>& agent() const { return agent_; }

 private:
  struct TokenCache {
    std::string device_name;
    std::string host_kind = "gui";
    std::optional<std::string> token;
    std::optional<std::string> registered_name;
    int64_t expires_at = 0;
  };
  int64_t now() const;

  std::string base_url_;
  std::string platform_;
  std::string app_version_;
  yonder::DeviceIdentity identity_;
  RelayClientEnv env_;
  std::shared_ptr<yonder_transport::HttpAgent> agent_;
  std::mutex mu_;
  bool poisoned_ = false;
  TokenCache cache_;
};

}  // namespace vorn::yonder_runtime
