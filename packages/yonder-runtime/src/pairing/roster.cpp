// Roster replies and the rows of remote.account.devices.
#include "vorn/yonder_runtime/pairing/roster.hpp"

#include <algorithm>

#include "vorn/base/format.hpp"

#include "vorn/yonder_runtime/state/account.hpp"
#include "vorn/yonder_runtime/state/status.hpp"

namespace vorn::yonder_runtime {

namespace {

// Accepts a bare array or an object whose "devices" member is an array. Anything else gives null.
const JsonValue::Array* roster_array(const JsonValue& reply) {
  if (const auto* a = reply.as_array()) return a;
  const JsonValue* devices = reply.is_object() ? reply.get("devices") : nullptr;
  return devices ? devices->as_array() : nullptr;
}

// A relay time: its own text, or Unix seconds (milliseconds above 1e11) as
// RFC 3339; null otherwise.
JsonValue relay_time_json(const JsonValue* v) {
  // Integers above 1e11 are taken as milliseconds. For example, 1700000000000 becomes 1700000000
  // seconds before formatting. Other JSON types give null.
  if (!v) return JsonValue();
  if (v->is_string()) return *v;
  if (v->is_u64() || v->is_i64()) {
    std::int64_t t = v->as_i64().value_or(0);
    if (t > 100'000'000'000) t /= 1000;
    return format_rfc3339_utc(t);
  }
  return JsonValue();
}

}  // namespace

Result<std::vector<RosterDevice>> parse_roster_reply(const JsonValue& reply) {
  std::vector<RosterDevice> out;
  const auto* list = roster_array(reply);
  // Read as empty it would remove every account row: only a list says so.
  if (!list)
    return make_error(vorn::format("the reply is not a roster (a list of devices, or an object with one): {}",
                                   json_describe_value(reply)));
  for (const JsonValue& element : *list) {
    // Elements that fail to read, or have an empty device id, are dropped silently. A list of such
    // elements therefore yields an empty roster.
    auto d = read_roster_device(element);
    if (d.ok() && !d->device_id.empty()) out.push_back(std::move(*d));
  }
  return out;
}

// A non-array input gives no rows, and revoked devices are skipped. The name falls back to the
// device id. Each row is paired with that display name, which account_devices_answer sorts on.
std::vector<std::pair<std::string, JsonValue>> roster_rows_json(const JsonValue& devices, std::string_view own_id) {
  std::vector<std::pair<std::string, JsonValue>> out;
  const auto* list = devices.as_array();
  if (!list) return out;
  for (const JsonValue& element : *list) {
    auto d = read_roster_device(element);
    if (!d.ok() || d->device_id.empty() || revoked_is_set(d->revoked)) continue;
    JsonValue row = JsonValue::object();
    const std::string name = d->name.empty() ? d->device_id : d->name;
    row["deviceId"] = d->device_id;
    row["name"] = name;
    row["platform"] = d->platform;
    row["hostKind"] = d->host_kind;
    row["role"] = d->role;
    row["lastSeenAt"] = relay_time_json(element.is_object() ? element.get("last_seen_at") : nullptr);
    row["this"] = d->device_id == own_id;
    row["trust"] = d->trust;
    const JsonValue* version = element.is_object() ? element.get("app_version") : nullptr;
    row["appVersion"] = version && version->is_string() ? *version : JsonValue();
    out.emplace_back(name, std::move(row));
  }
  return out;
}

JsonValue account_devices_answer(const JsonValue& reply, std::string_view own_id) {
  const auto* list = roster_array(reply);
  auto rows = roster_rows_json(list ? JsonValue(*list) : JsonValue::array(), own_id);
  // Relies on roster_rows_json always setting "this" to a boolean.
  auto is_own = [](const JsonValue& row) { return row.get("this")->as_bool().value_or(false); };
  // This device comes first, then the others by name in byte order. stable_sort keeps relay order
  // among equal names.
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
    const bool oa = is_own(a.second), ob = is_own(b.second);
    if (oa != ob) return oa;
    return a.first < b.first;
  });
  JsonValue out = JsonValue::array();
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

}  // namespace vorn::yonder_runtime
