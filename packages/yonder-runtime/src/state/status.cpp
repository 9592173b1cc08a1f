// status_build: the JSON answer of remote.status, keys in byte order (the
// JsonValue object keeps them so).
#include "vorn/yonder_runtime/state/status.hpp"

#include <cstdio>

namespace vorn::yonder_runtime {

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

JsonValue account_object(const Account& a) {
  JsonValue o = JsonValue::object();
  bool trusted = a.trust == "trusted";
  o["email"] = a.email;
  o["member"] = trusted && a.role == "device";
  o["owned"] = trusted && (a.role == "host" || a.role == "device");
  o["role"] = a.role;
  o["tier"] = a.tier;
  o["trust"] = a.trust;
  return o;
}

JsonValue joined_object(const JoinedDevice& d) {
  JsonValue o = JsonValue::object();
  o["deviceId"] = d.device_id;
  o["name"] = d.name;
  o["pairId"] = d.pair_id;
  o["platform"] = d.platform;
  o["since"] = format_rfc3339_utc(d.since);
  o["transport"] = d.transport == Transport::Direct ? "direct" : "relay";
  return o;
}

}  // namespace

std::string format_rfc3339_utc(std::int64_t unix_secs) {
  std::int64_t days = unix_secs / 86400;
  std::int64_t secs = unix_secs % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(year), month, day,
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

JsonValue::Array status_build_shares(std::span<const SharedPane> shared,
                                     std::span<const session_proto::PaneInfo> panes) {
  JsonValue::Array out;
  for (const auto& sp : shared) {
    const session_proto::PaneInfo* pane = nullptr;
    for (const auto& p : panes) {
      if (p.pane_id == sp.pane_id) {
        pane = &p;
        break;
      }
    }
    if (!pane) continue;
    JsonValue o = JsonValue::object();
    o["agent"] = pane->agent ? JsonValue(pane->agent->name) : JsonValue(nullptr);
    JsonValue joined = JsonValue::array();
    for (const auto& d : sp.devices) joined.push_back(joined_object(d));
    o["joined"] = std::move(joined);
    o["paneId"] = sp.pane_id;
    o["tabIndex"] = pane->tab_index;
    o["title"] = pane->title;
    out.push_back(std::move(o));
  }
  return out;
}

JsonValue status_build(const StatusInputs& in) {
  JsonValue status = JsonValue::object();
  status["account"] = in.account ? account_object(*in.account) : JsonValue(nullptr);
  JsonValue device = JsonValue::object();
  device["hostKind"] = in.options.host ? "daemon" : "gui";
  device["id"] = in.device_id;
  device["name"] = in.options.device_name;
  status["device"] = std::move(device);
  JsonValue direct = JsonValue::object();
  JsonValue addrs = JsonValue::array();
  for (const auto& a : in.direct_addrs) addrs.push_back(a);
  direct["addrs"] = std::move(addrs);
  direct["port"] = static_cast<unsigned>(in.direct_port);
  status["direct"] = std::move(direct);
  status["enabled"] = in.options.enabled;
  status["introShown"] = in.intro_shown;
  JsonValue relay = JsonValue::object();
  relay["connected"] = in.relay_connected;
  relay["url"] = in.relay_url;
  status["relay"] = std::move(relay);
  status["sessionTimeout"] = static_cast<unsigned>(in.options.session_timeout);
  status["shares"] = JsonValue(status_build_shares(in.shared_panes, in.panes));
  status["takeover"] = in.options.takeover;
  return status;
}

}  // namespace vorn::yonder_runtime
