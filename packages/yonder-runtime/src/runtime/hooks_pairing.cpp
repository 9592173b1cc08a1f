// Stand-ins for pairing, shares, the account and the owed relay writes until
// they land.
#include "vorn/yonder_runtime/runtime/hooks.hpp"

namespace vorn::yonder_runtime {

void revoke_share(RuntimeState&, std::string_view, std::string_view) {}

void flush_pending_relay_writes(RuntimeState&) {}

void refresh_trust(RuntimeState&) {}

void apply_account_record(RuntimeState&, const RelayResult<JsonValue>&) {}

void handle_other_api_reply(RuntimeState&, ApiReply&) {}

}  // namespace vorn::yonder_runtime
