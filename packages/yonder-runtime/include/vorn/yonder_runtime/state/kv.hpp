// The typed records of the state file's key/value map: shares, the account,
// controllers, peer roles, text lists and flags, each under its "yonder." key.
// Reading never fails: an absent or unreadable value reads as empty.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/yonder_runtime/state/db.hpp"

namespace vorn::yonder_runtime {

inline constexpr std::string_view kKeyAccount = "yonder.account";
inline constexpr std::string_view kKeyShares = "yonder.shares";
inline constexpr std::string_view kKeyControllers = "yonder.controllers";
inline constexpr std::string_view kKeyPeerRoles = "yonder.peer_roles";
inline constexpr std::string_view kKeyAccountUnreachable = "yonder.account_unreachable";
inline constexpr std::string_view kKeyPendingUnpair = "yonder.pending_unpair";
inline constexpr std::string_view kKeyPendingShareRevoke = "yonder.pending_share_revoke";
inline constexpr std::string_view kKeyRosterKnown = "yonder.roster_known";
inline constexpr std::string_view kKeyWipePending = "yonder.wipe_pending";
inline constexpr std::string_view kKeyWipeAckPending = "yonder.wipe_ack_pending";
inline constexpr std::string_view kKeyIntroShown = "yonder.intro_shown";
inline constexpr std::string_view kKeyPinRetired = "yonder.pin_retired";

// A JSON array of strings; none for anything else.
std::optional<std::vector<std::string>> parse_string_list(std::string_view text);

std::vector<std::string> state_get_string_list(const StateStore& store, std::string_view key);
// An empty list removes the key.
Status state_put_string_list(StateStore& store, std::string_view key, const std::vector<std::string>& texts);
std::string string_list_to_json(const std::vector<std::string>& texts);

std::vector<Share> state_get_shares(const StateStore& store);
// An empty list removes the key.
Status state_put_shares(StateStore& store, const std::vector<Share>& shares);
std::optional<Share> state_find_share(const StateStore& store, std::string_view code);

std::optional<Account> state_get_account(const StateStore& store);
// Trust "trusted" and role "device" or "host".
bool account_is_trusted(const Account& account);

bool state_is_controller(const StateStore& store, std::string_view device_id);
// Also an empty list: "[]".
void state_put_controllers(StateStore& store, const std::vector<std::string>& device_ids);
bool state_pair_is_controller(const StateStore& store, const PairView& view);

using PeerRoles = std::map<std::string, std::string, std::less<>>;
void state_put_peer_roles(StateStore& store, const PeerRoles& roles);
std::optional<std::string> state_get_peer_role(const StateStore& store, std::string_view device_id);

// An empty choice stores "1".
void state_set_intro_shown(StateStore& store, std::string_view choice);
void state_clear_wipe_pending(StateStore& store);
void state_set_wipe_ack_pending(StateStore& store);
void state_queue_pending_unpair(StateStore& store, std::string_view pair_id);
// The found flag; false also when the save failed.
bool state_try_set_pair_permission(StateStore& store, std::string_view pair_id, bool allow_typing);

}  // namespace vorn::yonder_runtime
