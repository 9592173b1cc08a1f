// A relay client that never reaches a network: every call fails with a
// network error. Tests use it (and derive from it) where no relay runs.
#pragma once

#include "vorn/yonder_runtime/relay/client.hpp"

namespace vorn::yonder_runtime {

// Each relay call fails with the same error from offline(). The three setters and
// relay_forget_token do nothing and keep no state, so a later call gives the same result whatever
// was set before.
class OfflineRelayClient : public RelayClient {
 public:
  // Only relay_client_base_url reads this URL, and no request is made to it. A test that checks
  // the endpoint it was given can pass its own.
  explicit OfflineRelayClient(std::string base_url = "http://127.0.0.1:9") : base_url_(std::move(base_url)) {}

  std::string relay_client_base_url() const override { return base_url_; }
  RelayResult<std::string> authenticate_device() override { return offline(); }
  void relay_forget_token() override {}
  void relay_set_device_name(std::string) override {}
  void relay_set_host_kind(std::string) override {}
  RelayResult<JsonValue> relay_get_me() override { return offline(); }
  RelayResult<PairNew> relay_pair_new(std::optional<ShareRequest>) override { return offline(); }
  RelayResult<PairClaim> relay_pair_claim(const std::string&) override { return offline(); }
  RelayResult<PairClaim> relay_pair_claim_account_only(const std::string&) override { return offline(); }
  RelayResult<PairConfirm> relay_pair_confirm(const std::string&, const std::optional<std::string>&) override {
    return offline();
  }
  RelayResult<std::monostate> relay_pair_revoke(const std::string&) override { return offline(); }
  RelayResult<std::vector<PairJson>> relay_list_pairs() override { return offline(); }
  RelayResult<std::monostate> relay_delete_pair(const std::string&) override { return offline(); }
  RelayResult<JsonValue> relay_auth_link_code() override { return offline(); }
  RelayResult<std::monostate> relay_auth_logout() override { return offline(); }
  RelayResult<JsonValue> relay_call_generic(const std::string&, const std::string&,
                                            const std::optional<JsonValue>&) override {
    return offline();
  }
  RelayResult<std::monostate> relay_logout_wipe(bool) override { return offline(); }

 private:
  // network_error gives code "network", status 0 and wipe clear. Callers therefore see a missing
  // connection, not a refusal from the relay, and never get a signal to wipe account state.
  static RelayError offline() { return network_error("no relay in this test"); }
  std::string base_url_;
};

}  // namespace vorn::yonder_runtime
