// Pairing, shares, devices and the account on yonder-core: the steps that
// complete a pairing or reset everything that belongs to the account. What
// the core keeps for them is in shared/pairing_state.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/clock.hpp"
#include "vorn/base/json.hpp"
#include "vorn/yonder_runtime/messages/api_reply.hpp"
#include "vorn/yonder_runtime/shared/pairing_state.hpp"
#include "vorn/yonder_runtime/state/account.hpp"
#include "vorn/yonder_runtime/state/pairs.hpp"

namespace vorn::yonder_runtime {

struct RuntimeState;

// Share and pairing codes are bearer secrets: lines the audit log keeps name
// only their first four characters.
std::string code_hint(std::string_view code);

// The answer of a request whose worker could not start.
void answer_unstarted(RuntimeState& state, std::uint64_t request_id);
// Starts a worker for a waiting request; a failed start answers it.
bool spawn_request_call(RuntimeState& state, std::uint64_t request_id, std::function<ApiReply(RelayClient&)> call);


// The reply to a claim or a confirmation.
JsonValue pair_confirm_reply_json(std::string_view pair_id, bool confirmed, const DeviceJson* device,
                                  bool account_linked);

void confirm_share_claim(RuntimeState& state, const std::string& code, const std::string& pair_id);
void note_peer_entry_and_refresh(RuntimeState& state, const std::string& pair_id, const DeviceJson& peer);
void finish_pair_request(RuntimeState& state, const std::string& pair_id);
void link_account_devices(RuntimeState& state);
void clear_account_scoped_state(RuntimeState& state, std::string_view reason);
std::optional<PairKeys> filter_attach_keys(std::optional<PairKeys> keys, const StateStore& store);

// Adds the pair to the share; its allow-typing flag, or none without such a share.
std::optional<bool> share_add_pair(StateStore& store, std::string_view code, std::string_view pair_id);
void shares_remove_code(std::vector<Share>& shares, std::string_view code);

// The state layer's account and roster steps, run against this runtime.
void runtime_apply_account_reply(RuntimeState& state, const JsonValue& reply);
void runtime_apply_roster(RuntimeState& state, const std::vector<RosterDevice>& roster);

// The tick's pairing steps: the pairs poll while a pairing waits, expired
// pair work, unpairs whose relay half did not answer in time.
void poll_relay_pairs(RuntimeState& state);
void expire_pair_work(RuntimeState& state);
void expire_pending_unpairs(RuntimeState& state);

// The pairing methods; false when the method is not one of them.
bool handle_pairing_request(RuntimeState& state, std::uint64_t reply_id, std::string_view method,
                            const JsonValue& params);

}  // namespace vorn::yonder_runtime
