// Shares: links that let a guest watch (and, when allowed, type into) one
// pane, optionally behind a PIN. Minting, listing, changing and revoking
// them; revocation is immediate here and owed to the relay until it answers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/base/result.hpp"
#include "vorn/yonder_runtime/state/records.hpp"

namespace vorn::yonder_runtime {

struct RuntimeState;
class StateStore;

// The answer to a request whose share list could not be saved; the failure
// goes to the log as well.
JsonValue share_save_failed(RuntimeState& state, const Error& e);

// remote.pair.start with kind "share".
void start_share_link(RuntimeState& state, std::uint64_t request_id, const JsonValue& params);

// False when no share has the code; an error when the share list can't be
// saved (then nothing was revoked).
Result<bool> try_revoke_share(RuntimeState& state, const std::string& code, std::string_view reason);
// Every share when no pane is given; how many were revoked.
Result<std::size_t> revoke_pane_shares(RuntimeState& state, std::optional<std::string_view> pane_id);
// The share's guests; none without such a share.
Result<std::optional<std::vector<std::string>>> share_set_allow_typing(StateStore& store, std::string_view code,
                                                                       bool allow);
// Wrong PIN tries on a share; the third revokes it.
void share_pin_strikes(RuntimeState& state, const std::string& code, std::uint32_t tries);

// A PIN of six decimal digits, each value equally likely; none when the
// random source fails.
std::optional<std::string> draw_share_pin(const std::function<Status(std::span<std::uint8_t>)>& random);

bool handle_share_request(RuntimeState& state, std::uint64_t request_id, std::string_view method,
                          const JsonValue& params);

}  // namespace vorn::yonder_runtime
