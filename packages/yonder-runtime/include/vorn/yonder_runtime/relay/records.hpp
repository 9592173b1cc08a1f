// The relay's reply and message records: PairNew, PairClaim, PairConfirm,
// DeviceJson and PairJson, read from a JSON value in the object form (other
// members ignored) or the array form (values in member order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vorn/base/json.hpp"
#include "vorn/base/result.hpp"

namespace vorn::yonder_runtime {

struct DeviceJson {
  std::string device_id;
  std::optional<std::string> name;
  std::optional<std::string> platform;
  std::optional<std::string> sign_pk;
  std::optional<std::string> kx_pk;
};

struct PairJson {
  std::string pair_id;
  DeviceJson peer;
  std::optional<std::string> kind;
};

struct PairNew {
  std::string code;
  std::optional<std::string> kind;
  std::optional<int64_t> expires_at;
};

struct PairClaim {
  DeviceJson host;
  std::string pair_id;
  std::optional<std::string> kind;
  bool account_linked = false;
  bool account_on_confirm = false;
};

struct PairConfirm {
  std::string pair_id;
  std::optional<std::string> kind;
  DeviceJson peer;
};

// Each gives the record or the reader's error text ("missing field `code`").
Result<DeviceJson> read_device_json(const JsonValue& value);
Result<PairJson> read_pair_json(const JsonValue& value);
Result<PairNew> read_pair_new(const JsonValue& value);
Result<PairClaim> read_pair_claim(const JsonValue& value);
Result<PairConfirm> read_pair_confirm(const JsonValue& value);

}  // namespace vorn::yonder_runtime
