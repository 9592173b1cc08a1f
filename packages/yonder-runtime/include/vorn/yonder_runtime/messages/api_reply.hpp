// ApiReply: what one yonder-api worker brings back from one relay call, and
// the worker pattern itself. Workers own copies of their inputs, a clone of
// the relay client and of the runtime's sender, and never touch the state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/yonder/pair_link.hpp"
#include "vorn/yonder_runtime/relay/client.hpp"
#include "vorn/yonder_runtime/state/records.hpp"

namespace vorn::yonder_runtime {

namespace api {

// The share options of a minted share link.
struct ShareOptions {
  std::optional<std::int64_t> ttl_seconds;
  std::string pane_id;
  std::optional<std::string> pin;
  bool web = false;
  bool allow_typing = false;
};

struct DeviceCodeReply {
  std::string action;  // "start", "poll", "decide" or another
  RelayResult<JsonValue> result;
  std::uint64_t request_id = 0;
};
struct ApprovalDelivery {
  std::optional<std::uint64_t> request_id;
  std::string host_device_id;
  std::uint64_t approval = 0;
  std::string token;
  bool allow = false;
  RelayResult<JsonValue> result;
};
struct LinkMinted {
  std::optional<ShareOptions> share;  // none: a pairing link
  RelayResult<PairNew> result;
  std::uint64_t request_id = 0;
  bool host_purpose = false;
};
struct PairConfirmed {
  std::string code;
  RelayResult<PairConfirm> result;
  bool share_claim = false;
};
struct PairClaimed {
  yonder::PairLink link;
  RelayResult<PairClaim> result;
  std::uint64_t request_id = 0;
  bool account_only = false;
};
struct RelayUnpaired {
  std::string pair_id;
  RelayResult<std::monostate> result;
};
struct PairingCodeRetired {
  std::string code;
  RelayResult<std::monostate> result;
};
struct ShareRevoked {
  std::string code;
  RelayResult<std::monostate> result;
};
struct FlushDone {
  bool unpairs = false;  // false: share revokes
};
struct PairsListed {
  RelayResult<std::vector<PairJson>> result;
};
struct AccountFetched {
  RelayResult<JsonValue> result;
};
struct PanesPut {
  std::string published;
  RelayResult<JsonValue> result;
};
struct SignInLink {
  RelayResult<JsonValue> result;
  std::uint64_t request_id = 0;
};
struct SignedOut {
  RelayResult<std::monostate> result;
  std::uint64_t request_id = 0;
};
struct AccountDevices {
  RelayResult<JsonValue> result;
  std::uint64_t request_id = 0;
};
struct DeviceRemoved {
  std::string device_id;
  RelayResult<JsonValue> result;
  std::uint64_t request_id = 0;
};
struct WipeAcked {
  std::optional<std::uint64_t> request_id;
  RelayResult<JsonValue> result;
};
struct RosterFetched {
  RelayResult<JsonValue> result;
  std::uint64_t generation = 0;
};
struct SecurityDone {
  std::uint64_t request_id = 0;
  JsonValue reply;  // a result object or an error object
  bool status_changed = false;
  bool refresh_account = false;
};

}  // namespace api

using ApiReply =
    std::variant<api::DeviceCodeReply, api::ApprovalDelivery, api::LinkMinted, api::PairConfirmed, api::PairClaimed,
                 api::RelayUnpaired, api::PairingCodeRetired, api::ShareRevoked, api::FlushDone, api::PairsListed,
                 api::AccountFetched, api::PanesPut, api::SignInLink, api::SignedOut, api::AccountDevices,
                 api::DeviceRemoved, api::WipeAcked, api::RosterFetched, api::SecurityDone>;

}  // namespace vorn::yonder_runtime
