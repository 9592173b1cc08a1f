// Typed reads and writes over state_get_kv and state_put_kv.
#include "vorn/yonder_runtime/state/kv.hpp"

#include <algorithm>

namespace vorn::yonder_runtime {

std::optional<std::vector<std::string>> parse_string_list(std::string_view text) {
  std::vector<std::string> out;
  JsonReader r(text);
  bool ok = r.read_seq([&] {
    std::string s;
    if (!r.read_string(s)) return false;
    out.push_back(std::move(s));
    return true;
  });
  if (!ok || !r.finish()) return std::nullopt;
  return out;
}

std::vector<std::string> state_get_string_list(const StateStore& store, std::string_view key) {
  auto text = state_get_kv(store, key);
  if (!text) return {};
  return parse_string_list(*text).value_or(std::vector<std::string>{});
}

std::string string_list_to_json(const std::vector<std::string>& texts) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  for (const auto& t : texts) w.string(t);
  w.end_array();
  return out;
}

Status state_put_string_list(StateStore& store, std::string_view key, const std::vector<std::string>& texts) {
  if (texts.empty()) return state_put_kv(store, key, std::nullopt);
  return state_put_kv(store, key, string_list_to_json(texts));
}

std::vector<Share> state_get_shares(const StateStore& store) {
  auto text = state_get_kv(store, kKeyShares);
  if (!text) return {};
  auto shares = shares_from_text(*text);
  if (!shares) return {};
  return std::move(shares).value();
}

Status state_put_shares(StateStore& store, const std::vector<Share>& shares) {
  if (shares.empty()) return state_put_kv(store, kKeyShares, std::nullopt);
  return state_put_kv(store, kKeyShares, shares_to_json(shares));
}

std::optional<Share> state_find_share(const StateStore& store, std::string_view code) {
  for (auto& share : state_get_shares(store))
    if (share.code == code) return share;
  return std::nullopt;
}

std::optional<Account> state_get_account(const StateStore& store) {
  auto text = state_get_kv(store, kKeyAccount);
  if (!text) return std::nullopt;
  auto account = record_from_text<Account>(*text);
  if (!account) return std::nullopt;
  return std::move(account).value();
}

bool account_is_trusted(const Account& account) {
  return account.trust == "trusted" && (account.role == "device" || account.role == "host");
}

bool state_is_controller(const StateStore& store, std::string_view device_id) {
  auto text = state_get_kv(store, kKeyControllers);
  if (!text) return false;
  auto ids = parse_string_list(*text);
  return ids && std::find(ids->begin(), ids->end(), device_id) != ids->end();
}

void state_put_controllers(StateStore& store, const std::vector<std::string>& device_ids) {
  (void)state_put_kv(store, kKeyControllers, string_list_to_json(device_ids));
}

bool state_pair_is_controller(const StateStore& store, const PairView& view) {
  if (view.kind != PairKind::Account) return true;
  auto account = state_get_account(store);
  if (!account || !account_is_trusted(*account)) return false;
  return state_is_controller(store, view.peer_device_id);
}

void state_put_peer_roles(StateStore& store, const PeerRoles& roles) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  for (const auto& [id, role] : roles) w.key(id).string(role);
  w.end_object();
  (void)state_put_kv(store, kKeyPeerRoles, out);
}

std::optional<std::string> state_get_peer_role(const StateStore& store, std::string_view device_id) {
  auto text = state_get_kv(store, kKeyPeerRoles);
  if (!text) return std::nullopt;
  PeerRoles roles;
  JsonReader r(*text);
  bool ok = r.read_map([&](std::string&& id) {
    std::string role;
    if (!r.read_string(role)) return false;
    roles.insert_or_assign(std::move(id), std::move(role));
    return true;
  });
  if (!ok || !r.finish()) return std::nullopt;
  auto it = roles.find(device_id);
  if (it == roles.end()) return std::nullopt;
  return it->second;
}

void state_set_intro_shown(StateStore& store, std::string_view choice) {
  (void)state_put_kv(store, kKeyIntroShown, choice.empty() ? std::string_view("1") : choice);
}

void state_clear_wipe_pending(StateStore& store) { (void)state_put_kv(store, kKeyWipePending, std::nullopt); }

void state_set_wipe_ack_pending(StateStore& store) { (void)state_put_kv(store, kKeyWipeAckPending, "1"); }

void state_queue_pending_unpair(StateStore& store, std::string_view pair_id) {
  auto ids = state_get_string_list(store, kKeyPendingUnpair);
  if (std::find(ids.begin(), ids.end(), pair_id) != ids.end()) return;
  ids.emplace_back(pair_id);
  (void)state_put_string_list(store, kKeyPendingUnpair, ids);
}

bool state_try_set_pair_permission(StateStore& store, std::string_view pair_id, bool allow_typing) {
  auto found = state_set_pair_permission(store, pair_id, allow_typing);
  return found.ok() && *found;
}

}  // namespace vorn::yonder_runtime
