// Attach approvals relayed to the account's controller devices: the request
// and resolved messages this host sends, the sealed carrier every approval
// message travels in, and the checks an answer passes before it decides
// anything.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/yonder/crypto/crypto.hpp"
#include "vorn/yonder/session/error.hpp"
#include "vorn/yonder_runtime/state/pairs.hpp"

namespace vorn::yonder_runtime {

// The approval token: 32 random bytes, unpadded URL-safe base64.
inline constexpr std::size_t kApprovalTokenLength = 43;
// An answer may be valid this far ahead at most.
inline constexpr std::int64_t kApprovalWindowSecs = 65;
inline constexpr std::size_t kApprovalPayloadMax = 4096;

struct RelayedApproval {
  std::string token;
  std::set<std::string, std::less<>> recipients;
  std::int64_t expires_at = 0;
};
using RelayedApprovals = std::map<std::uint64_t, RelayedApproval>;

// The keys of a trusted device of the account; none unless this device's own
// account is trusted with role "device" or "host".
std::optional<PairKeys> trusted_device_keys(const StateStore& store, std::string_view device_id);

// What the approval-needed event tells about the asking device.
struct ApprovalAsk {
  std::uint64_t id = 0;
  std::string device_id;
  std::string device_name;
  std::string platform;
  std::string pair_id;
  std::string pane_id;
  std::string pane_title;
  std::uint64_t timeout_secs = 60;
};

// The controllers that get the request: account rows other than the asker
// and this device, listed as controllers, with trusted keys; each once.
std::vector<std::string> approval_recipients(const StateStore& store, std::string_view asking_device,
                                             std::string_view own_device_id);

// The "request" message. `expires_at` is the tick's second plus the time-out
// (at most 60).
JsonValue approval_request_message(const StateStore& store, const ApprovalAsk& ask, std::string_view own_device_id,
                                   std::string_view host_name, std::string_view token, std::int64_t expires_at);
JsonValue approval_resolved_message(std::uint64_t id, std::string_view own_device_id, const RelayedApproval& record,
                                    std::string_view outcome);

// The sealed carrier of one approval message for one device.
yonder::SessionResult<std::string> seal_approval_message(const Key32& pair_secret, const JsonValue& message,
                                                         std::string_view host_name, std::int64_t now_unix,
                                                         const yonder::RandomSource& random = yonder::random_bytes);
// The body of POST /account/approval-message.
JsonValue approval_post_body(std::string_view to_device_id, std::string_view sealed, const JsonValue& message);

struct ApprovalAnswer {
  std::uint64_t request_id = 0;
  bool allow = false;
};

// A "remote.approval" inbox message that passes every check: the sender's
// trusted keys, a payload of at most 4096 characters that opens, v 1, the
// inner sender equal to "from", the 43-character token, an expiry inside the
// window, the same type inside and out, the sender's stored role, this host
// as its target, the sender a controller and among the request's recipients.
// Anything else is none, and the caller drops the message without a word.
std::optional<ApprovalAnswer> check_remote_approval(const StateStore& store, const JsonValue& message,
                                                    std::string_view own_device_id, std::int64_t now_unix,
                                                    const RelayedApprovals& relayed);

}  // namespace vorn::yonder_runtime
