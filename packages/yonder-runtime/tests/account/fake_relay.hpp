// A relay client that answers from a script and records every call, for the
// tests of methods that run relay calls on workers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vorn/yonder_runtime/relay/client.hpp"

namespace vorn::yonder_runtime::testing {

// Replies are looked up by the "METHOD path" key in answer; the pairing and auth calls always
// fail.
class FakeRelay : public RelayClient {
 public:
  // "METHOD path" -> the reply; calls without one fail with "network".
  std::map<std::string, RelayResult<JsonValue>> replies;
  std::vector<std::string> calls;  // "METHOD path body"
  // Counts relay_forget_token calls; each one also appends "forget" to calls, so tests can check
  // its order among the relay calls.
  int forgot = 0;

  // Records the call before the lookup, so unscripted calls are logged too. The body is appended
  // as dumped JSON after a space.
  RelayResult<JsonValue> answer(const std::string& key, const std::optional<JsonValue>& body) {
    calls.push_back(key + (body ? " " + body->dump() : std::string()));
    auto it = replies.find(key);
    if (it == replies.end()) return network_error("no reply scripted for " + key);
    return it->second;
  }

  // Fixed base URL and token, so authentication always succeeds without scripting.
  std::string relay_client_base_url() const override { return "https://relay.test"; }
  RelayResult<std::string> authenticate_device() override { return std::string("token"); }
  void relay_forget_token() override {
    ++forgot;
    calls.push_back("forget");
  }
  void relay_set_device_name(std::string) override {}
  void relay_set_host_kind(std::string) override {}
  // relay_get_me and relay_call_generic both go through answer; the remaining calls return an
  // error without being recorded.
  RelayResult<JsonValue> relay_get_me() override { return answer("GET /me", std::nullopt); }
  RelayResult<PairNew> relay_pair_new(std::optional<ShareRequest>) override { return network_error("x"); }
  RelayResult<PairClaim> relay_pair_claim(const std::string&) override { return network_error("x"); }
  RelayResult<PairClaim> relay_pair_claim_account_only(const std::string&) override { return network_error("x"); }
  RelayResult<PairConfirm> relay_pair_confirm(const std::string&, const std::optional<std::string>&) override {
    return network_error("x");
  }
  RelayResult<std::monostate> relay_pair_revoke(const std::string&) override { return network_error("x"); }
  RelayResult<std::vector<PairJson>> relay_list_pairs() override { return network_error("x"); }
  RelayResult<std::monostate> relay_delete_pair(const std::string&) override { return network_error("x"); }
  RelayResult<JsonValue> relay_auth_link_code() override { return network_error("x"); }
  RelayResult<std::monostate> relay_auth_logout() override { return network_error("x"); }
  RelayResult<JsonValue> relay_call_generic(const std::string& method, const std::string& path,
                                            const std::optional<JsonValue>& body) override {
    return answer(method + " " + path, body);
  }
  RelayResult<std::monostate> relay_logout_wipe(bool) override { return network_error("x"); }
};

}  // namespace vorn::yonder_runtime::testing
