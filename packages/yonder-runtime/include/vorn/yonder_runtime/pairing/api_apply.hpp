// Applying the relay workers' outcomes on yonder-core: which remote.* request
// each answers and with what, what changes in the state, what is logged, kept
// for a retry, or started next.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vorn/yonder_runtime/messages/api_reply.hpp"

namespace vorn::yonder_runtime {

struct RuntimeState;

// This device's account record as GET /me answered, or the call's failure.
void apply_account_record(RuntimeState& state, const RelayResult<JsonValue>& result);
// Every kind but the account record.
void handle_other_api_reply(RuntimeState& state, ApiReply& reply);
// The dispatcher: every kind sets the settings-dirty flag.
void handle_api_reply(RuntimeState& state, ApiReply reply);

// "HTTP {status} {code}: {message}".
std::string relay_error_text(const RelayError& error);

// How an owed relay write (unpair, share revoke, wipe ack) fares: 404 counts
// as done; no answer, 401, 408, 429 and 5xx are retried; the rest refused.
enum class WriteClass { Done, Retry, Refused };
template <class T>
WriteClass classify_relay_write(const RelayResult<T>& result) {
  if (result.ok()) return WriteClass::Done;
  const std::uint16_t s = result.error().status;
  if (s == 404) return WriteClass::Done;
  if (s == 0 || s == 401 || s == 408 || s == 429 || s >= 500) return WriteClass::Retry;
  return WriteClass::Refused;
}

// The pairing link of a code minted by this host.
std::string host_pair_link(const RuntimeState& state, std::string_view code);

}  // namespace vorn::yonder_runtime
