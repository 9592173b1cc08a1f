// The account's device roster (GET /account/devices): reading a reply into
// RosterDevice records, and the rows remote.account.devices answers with.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/base/result.hpp"
#include "vorn/yonder_runtime/state/records.hpp"

namespace vorn::yonder_runtime {

// The reply itself when it is an array, else its "devices" array; elements
// that don't read or have no device id are left out. Any other reply is an
// error, never an empty roster.
Result<std::vector<RosterDevice>> parse_roster_reply(const JsonValue& reply);

// (sort name, row) per shown element: unreadable, id-less and revoked ones
// are skipped.
std::vector<std::pair<std::string, JsonValue>> roster_rows_json(const JsonValue& devices, std::string_view own_id);

// The answer of remote.account.devices: this device first, then by name in
// byte order, ties in roster order.
JsonValue account_devices_answer(const JsonValue& reply, std::string_view own_id);

}  // namespace vorn::yonder_runtime
