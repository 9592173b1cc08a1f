// The relay API operations: fixed method, path and body over relay_call, and
// the reading of their reply records.
#include "vorn/base/format.hpp"
#include "vorn/base/percent.hpp"
#include "vorn/yonder_runtime/relay/client.hpp"

namespace vorn::yonder_runtime {

namespace {

// Turns a successful reply into a typed record using reader, and passes a relay error through
// unchanged. A record that fails to read becomes a network error with the operation prefixed, for
// example "claim: missing field `host`".
template <class T>
RelayResult<T> read_reply(RelayResult<JsonValue> reply, Result<T> (*reader)(const JsonValue&),
                          std::string_view prefix) {
  if (!reply.ok()) return std::move(reply).error();
  auto record = reader(*reply);
  if (!record.ok()) return network_error(std::string(prefix) + record.error_text());
  return std::move(*record);
}

// Used for operations whose reply body is not needed: only success or the relay error survives.
RelayResult<std::monostate> discard(RelayResult<JsonValue> reply) {
  if (!reply.ok()) return std::move(reply).error();
  return std::monostate{};
}

// The code is percent-encoded as a single path component, so a "/" or "?" inside it cannot change
// the route. action is appended as given, for example "/claim".
std::string pair_path(const std::string& code, std::string_view action) {
  return "/pair/" + percent_encode_component(code) + std::string(action);
}

}  // namespace

RelayResult<JsonValue> HttpsRelayClient::relay_get_me() { return relay_call("GET", "/me", std::nullopt); }

RelayResult<PairNew> HttpsRelayClient::relay_pair_new(std::optional<ShareRequest> share) {
  JsonValue body = JsonValue::object();
  // Without a share, the body is an empty object. With one, ttl_seconds is sent as JSON null when
  // the request carries no TTL.
  if (share) {
    body["kind"] = "share";
    body["ttl_seconds"] = share->ttl_seconds ? JsonValue(static_cast<long long>(*share->ttl_seconds)) : JsonValue();
  }
  return read_reply(relay_call("POST", "/pair/new", body), &read_pair_new, "pair/new: ");
}

RelayResult<PairClaim> HttpsRelayClient::relay_pair_claim(const std::string& code) {
  return read_reply(relay_call("POST", pair_path(code, "/claim"), JsonValue::object()), &read_pair_claim, "claim: ");
}

// Uses the same route and reader as relay_pair_claim; only the body differs, by setting
// account_only.
RelayResult<PairClaim> HttpsRelayClient::relay_pair_claim_account_only(const std::string& code) {
  JsonValue body = JsonValue::object();
  body["account_only"] = true;
  return read_reply(relay_call("POST", pair_path(code, "/claim"), body), &read_pair_claim, "claim: ");
}

RelayResult<PairConfirm> HttpsRelayClient::relay_pair_confirm(const std::string& code,
                                                              const std::optional<std::string>& pair_id) {
  JsonValue body = JsonValue::object();
  // pair_id is sent only when given; otherwise the body is an empty object.
  if (pair_id) body["pair_id"] = *pair_id;
  return read_reply(relay_call("POST", pair_path(code, "/confirm"), body), &read_pair_confirm, "confirm: ");
}

RelayResult<std::monostate> HttpsRelayClient::relay_pair_revoke(const std::string& code) {
  return discard(relay_call("POST", pair_path(code, "/revoke"), JsonValue::object()));
}

RelayResult<std::vector<PairJson>> HttpsRelayClient::relay_list_pairs() {
  return read_reply(relay_call("GET", "/pairs", std::nullopt), &read_pair_json_list, "pairs: ");
}

RelayResult<std::monostate> HttpsRelayClient::relay_delete_pair(const std::string& pair_id) {
  return discard(relay_call("DELETE", "/pair/" + percent_encode_component(pair_id), std::nullopt));
}

RelayResult<JsonValue> HttpsRelayClient::relay_auth_link_code() {
  return relay_call("POST", "/auth/link_code", JsonValue::object());
}

RelayResult<std::monostate> HttpsRelayClient::relay_auth_logout() {
  return discard(relay_call("POST", "/auth/logout", JsonValue::object()));
}

RelayResult<JsonValue> HttpsRelayClient::relay_call_generic(const std::string& method, const std::string& path,
                                                            const std::optional<JsonValue>& body) {
  return relay_call(method, path, body);
}

// Uses the same route as relay_auth_logout, adding wipe_backups to the body.
RelayResult<std::monostate> HttpsRelayClient::relay_logout_wipe(bool wipe_backups) {
  JsonValue body = JsonValue::object();
  body["wipe_backups"] = wipe_backups;
  return discard(relay_call("POST", "/auth/logout", body));
}

}  // namespace vorn::yonder_runtime
