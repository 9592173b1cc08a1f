// The JSON records of remote access: what the state file keeps (FileData,
// PairRow, Share, Account) and what the relay's replies carry (DeviceJson,
// PairNew, PairJson, PairClaim, PairConfirm, RosterDevice). Each is read in
// the object or the array form and written in its field order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/base/result.hpp"

namespace vorn::yonder_runtime {

using KvMap = std::map<std::string, std::string, std::less<>>;

struct PairRow {
  std::string pair_id;
  std::string peer_device_id;
  std::string peer_name;
  std::string peer_platform;
  std::string peer_sign_pk;
  std::string peer_kx_pk;
  std::string permission;  // "type" allows typing; anything else is watching
  bool notify = false;
  std::vector<std::string> direct_addrs;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_seen_at;
  std::string kind;  // "pair", "guest", "account"; anything else counts as "pair"
  bool operator==(const PairRow&) const = default;
};

struct FileData {
  std::vector<PairRow> pairs;
  KvMap kv;
  bool operator==(const FileData&) const = default;
};

enum class PairKind { Pair, Guest, Account };

// Exact and case-sensitive: only "guest" and "account" are not pairs.
PairKind pair_kind_from_text(std::string_view text);
std::string_view pair_kind_text(PairKind kind);

// A row as the rest of the system sees it.
struct PairView {
  std::string pair_id;
  std::string peer_device_id;
  std::string peer_name;
  std::string peer_platform;
  std::string peer_sign_pk;
  std::string peer_kx_pk;
  bool allow_typing = false;
  bool notify = false;
  std::vector<std::string> direct_addrs;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_seen_at;
  PairKind kind = PairKind::Pair;
  bool operator==(const PairView&) const = default;
};

struct Share {
  std::string code;
  std::string pane_id;
  bool web = false;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::vector<std::string> pair_ids;
  bool pinned = true;
  bool allow_typing = true;
  std::uint32_t pin_strikes = 0;
  bool operator==(const Share&) const = default;
};

struct Account {
  std::string role = "device";
  std::string email;
  std::string tier;
  std::string trust = "trusted";
  std::optional<std::string> id;
  bool operator==(const Account&) const = default;
};

struct DeviceJson {
  std::string device_id;
  std::string name;
  std::string platform;
  std::optional<std::string> sign_pk;
  std::optional<std::string> kx_pk;
  bool operator==(const DeviceJson&) const = default;
};

struct PairNew {
  std::string code;
  std::optional<std::string> kind;
  std::optional<std::int64_t> expires_at;
  bool operator==(const PairNew&) const = default;
};

struct PairJson {
  std::string pair_id;
  DeviceJson peer;
  std::optional<std::string> kind;
  bool operator==(const PairJson&) const = default;
};

struct PairClaim {
  DeviceJson host;
  std::string pair_id;
  std::optional<std::string> kind;
  bool account_linked = false;
  bool account_on_confirm = false;
  bool operator==(const PairClaim&) const = default;
};

struct PairConfirm {
  std::string pair_id;
  std::optional<std::string> kind;
  DeviceJson peer;
  bool operator==(const PairConfirm&) const = default;
};

struct RosterDevice {
  std::string role = "device";
  std::string host_kind = "gui";
  std::string device_id;
  std::string name;
  std::string platform;
  std::optional<std::string> sign_pk;
  std::optional<std::string> kx_pk;
  std::string trust = "trusted";
  std::optional<std::int64_t> trusted_at;
  std::optional<std::string> trusted_via;
  std::optional<std::int64_t> last_seen_at;
  bool reachable = true;
  JsonValue revoked;  // held unchanged; null when absent
  bool operator==(const RosterDevice&) const = default;
};

// Reads one record from a pull reader standing at it. In the records of the
// state file a key given twice is an error.
bool read_record(JsonReader& r, PairRow& out);
bool read_record(JsonReader& r, FileData& out);
bool read_record(JsonReader& r, Share& out);
bool read_record(JsonReader& r, Account& out);
bool read_record(JsonReader& r, DeviceJson& out);
bool read_record(JsonReader& r, PairNew& out);
bool read_record(JsonReader& r, PairJson& out);
bool read_record(JsonReader& r, PairClaim& out);
bool read_record(JsonReader& r, PairConfirm& out);
bool read_record(JsonReader& r, RosterDevice& out);

// A whole text holding one record, blanks allowed around it. The error text
// is the reader's description with its line and column.
template <class T>
Result<T> record_from_text(std::string_view text) {
  T out{};
  JsonReader r(text);
  if (!read_record(r, out) || !r.finish()) return make_error(r.error_text());
  return out;
}

// A record inside a relay reply that was already read as a JSON value (so a
// key given twice kept its last value).
template <class T>
Result<T> record_from_value(const JsonValue& value) {
  return record_from_text<T>(value.dump());
}

// The relay client's readers of its reply records.
inline Result<DeviceJson> read_device_json(const JsonValue& v) { return record_from_value<DeviceJson>(v); }
inline Result<PairJson> read_pair_json(const JsonValue& v) { return record_from_value<PairJson>(v); }
inline Result<PairNew> read_pair_new(const JsonValue& v) { return record_from_value<PairNew>(v); }
inline Result<PairClaim> read_pair_claim(const JsonValue& v) { return record_from_value<PairClaim>(v); }
inline Result<PairConfirm> read_pair_confirm(const JsonValue& v) { return record_from_value<PairConfirm>(v); }
inline Result<RosterDevice> read_roster_device(const JsonValue& v) { return record_from_value<RosterDevice>(v); }
// The reply to GET /pairs: an array whose every element reads as a PairJson.
Result<std::vector<PairJson>> read_pair_json_list(const JsonValue& v);

// A JSON array of records, read element by element.
template <class T>
bool read_records(JsonReader& r, std::vector<T>& out) {
  out.clear();
  return r.read_seq([&] {
    T item{};
    if (!read_record(r, item)) return false;
    out.push_back(std::move(item));
    return true;
  });
}

// A whole text holding a JSON array of records; one bad record makes the
// whole list unreadable.
template <class T>
Result<std::vector<T>> records_from_text(std::string_view text) {
  std::vector<T> out;
  JsonReader r(text);
  if (!read_records(r, out) || !r.finish()) return make_error(r.error_text());
  return out;
}

inline Result<std::vector<Share>> shares_from_text(std::string_view text) { return records_from_text<Share>(text); }

// Writers: the fields in record order, compact.
void write_record(JsonWriter& w, const PairRow& row);
void write_record(JsonWriter& w, const Share& share);  // "pinStrikes" left out when 0
std::string state_file_to_json(const FileData& data);
std::string shares_to_json(const std::vector<Share>& shares);
// "role", "email", "tier", "trust", then "id" only when present.
std::string account_to_json(const Account& account);

}  // namespace vorn::yonder_runtime
