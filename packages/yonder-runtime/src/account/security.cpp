/*
 * Turns remote.security.* requests into typed actions, runs them against the relay's account
 * endpoints and shapes the relay's snake_case replies into camelCase JSON. security_action_from
 * checks the params and normalizes codes, giving a SecurityAction or an error reply.
 * account_security_call then visits that action, posts to the relay, and for most changing actions
 * reads the whole status again through security_status_json. Relay replies are read leniently: a
 * missing member or one of the wrong type becomes null or a default rather than an error. The
 * sign-out helpers at the end build the wipe flag and the device-removal path.
 */
#include "vorn/yonder_runtime/account/security.hpp"

#include <limits>

#include "vorn/base/percent.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/quillon/unicode.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/state/status.hpp"

namespace vorn::yonder_runtime {
namespace {

// Non-object values yield null, so callers can look up members of any relay value without checking
// its type first.
const JsonValue* member(const JsonValue& v, std::string_view name) { return v.is_object() ? v.get(name) : nullptr; }

// Null both when the member is absent and when it is not a string.
const std::string* text(const JsonValue& v, std::string_view name) {
  const JsonValue* m = member(v, name);
  return m ? m->as_string() : nullptr;
}

JsonValue text_or_null(const JsonValue& v, std::string_view name) {
  const std::string* t = text(v, name);
  return t ? JsonValue(*t) : JsonValue(nullptr);
}

// The boolean of a relay value: a boolean, or a whole number within the
// signed range (true unless 0); fractions and larger numbers are false;
// anything else null.
JsonValue relay_bool(const JsonValue* v) {
  // Examples: i64 -1 gives true, u64 5 gives true, u64 2^63 gives false because it is above
  // INT64_MAX, and 1.0 as a double gives false.
  if (!v) return nullptr;
  if (v->is_bool()) return *v;
  if (v->is_i64()) return *v->as_i64() != 0;
  if (v->is_u64()) return *v->as_u64() != 0 && *v->as_u64() <= static_cast<std::uint64_t>(INT64_MAX);
  if (v->is_f64()) return false;
  return nullptr;
}

// Members are assigned in list order, so a key given twice keeps its last value.
JsonValue body(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
  JsonValue b = JsonValue::object();
  for (const auto& [k, v] : members) b[k] = v;
  return b;
}

// The relay's recovery_codes value is passed on unchanged; when it is absent the reply holds an
// empty array, not null.
JsonValue recovery_codes(const JsonValue& reply) {
  JsonValue o = JsonValue::object();
  const JsonValue* codes = member(reply, "recovery_codes");
  o["recoveryCodes"] = codes ? *codes : JsonValue::array();
  return o;
}

// When the relay omits methods, all four are offered. waitUntil is added only when wait_until
// reads as a timestamp, while expiresAt is always present, possibly null.
JsonValue verification_json(const JsonValue& v) {
  JsonValue o = JsonValue::object();
  o["requestId"] = text_or_null(v, "request_id");
  if (const JsonValue* methods = member(v, "methods"))
    o["methods"] = *methods;
  else
    o["methods"] = JsonValue(JsonValue::Array{"device", "totp", "recovery", "wait"});
  o["expiresAt"] = timestamp_json(member(v, "expires_at"));
  JsonValue wait = timestamp_json(member(v, "wait_until"));
  if (!wait.is_null()) o["waitUntil"] = std::move(wait);
  return o;
}

}  // namespace

JsonValue validation_error(std::string_view message) { return error_reply("validation_failed", message); }

JsonValue not_signed_in_reply() { return error_reply("not_signed_in", "Sign in to use your account's devices."); }

// Walks the text by UTF-8 code points, drops hyphens and white space, upper-cases ASCII a to z and
// copies every other character as its original bytes. Example: "ab-12 cd" becomes "AB12CD".
std::string normalize_code(std::string_view code) {
  std::string out;
  std::size_t i = 0;
  while (i < code.size()) {
    const auto ch = utf8_decode_one(code.substr(i));
    // A byte that decodes with length 0 still advances the walk by one, so the loop always ends;
    // that byte is copied unchanged.
    const std::size_t len = std::max<std::size_t>(ch.len, 1);
    const std::string_view piece = code.substr(i, len);
    i += len;
    if (ch.code_point == U'-' || quillon::is_white_space(ch.code_point)) continue;
    if (ch.code_point >= U'a' && ch.code_point <= U'z')
      out += static_cast<char>(ch.code_point - U'a' + U'A');
    else
      out += piece;
  }
  return out;
}

// A code made only of blanks or hyphens normalizes to empty and gets the same message as a missing
// code.
std::variant<std::string, JsonValue> code_param(const JsonValue& params) {
  const std::string* code = text(params, "code");
  if (!code) return validation_error("code is required");
  std::string n = normalize_code(quillon::trim_white_space(*code));
  if (n.empty()) return validation_error("code is required");
  return n;
}

// None for absent, non-text or blank values, so the caller falls back to inferring the method.
std::optional<std::string> method_param(const JsonValue& params) {
  const std::string* m = text(params, "method");
  if (!m) return std::nullopt;
  std::string t(quillon::trim_white_space(*m));
  if (t.empty()) return std::nullopt;
  return t;
}

// Runs on the normalized code: exactly six ASCII digits means totp, anything else recovery.
// "123456" gives totp; "12345" and "ABC123" give recovery.
std::string infer_verify_method(std::string_view code) {
  if (code.size() != 6) return "recovery";
  for (char c : code)
    if (c < '0' || c > '9') return "recovery";
  return "totp";
}

// A non-empty string passes through unformatted. An unsigned number above 100,000,000,000 is taken
// as milliseconds: 1700000000000 becomes 1700000000 seconds, while 1700000000 stays as it is.
// Zero, values of 2^63 or more, empty strings and any other type give null.
JsonValue timestamp_json(const JsonValue* v) {
  if (!v) return nullptr;
  if (const std::string* s = v->as_string()) return s->empty() ? JsonValue(nullptr) : JsonValue(*s);
  if (!v->is_u64()) return nullptr;
  const std::uint64_t n = *v->as_u64();
  if (n == 0 || n >= (std::uint64_t{1} << 63)) return nullptr;
  const std::uint64_t secs = n > 100'000'000'000ULL ? n / 1000 : n;
  return format_rfc3339_utc(static_cast<std::int64_t>(secs));
}

bool is_security_method(std::string_view method) { return method.starts_with("remote.security."); }

// Validation failures come back as the error-reply alternative rather than as an action; a method
// not listed here gives "unsupported".
std::variant<SecurityAction, JsonValue> security_action_from(std::string_view method, const JsonValue& params) {
  // Shared by the three methods whose code is required; a missing code ends with the validation
  // error.
  auto with_code = [&](auto make) -> std::variant<SecurityAction, JsonValue> {
    auto code = code_param(params);
    if (auto* err = std::get_if<JsonValue>(&code)) return std::move(*err);
    return SecurityAction{make(std::get<std::string>(std::move(code)))};
  };
  if (method == "remote.security.status") return SecurityAction{security::Status{}};
  if (method == "remote.security.totp.setup") return SecurityAction{security::TotpSetup{}};
  if (method == "remote.security.recover") return SecurityAction{security::Recover{}};
  if (method == "remote.security.resend") return SecurityAction{security::Resend{}};
  // The code is optional here: a blank code, or one that normalizes to empty, is dropped instead
  // of rejected.
  if (method == "remote.security.setVerify") {
    auto on = flexible_bool(member(params, "on"));
    if (!on) return validation_error("on must be true or false");
    security::SetVerify a{*on, std::nullopt};
    if (const std::string* c = text(params, "code")) {
      std::string n = normalize_code(quillon::trim_white_space(*c));
      if (!n.empty()) a.code = std::move(n);
    }
    return SecurityAction{std::move(a)};
  }
  if (method == "remote.security.totp.enable")
    return with_code([](std::string c) { return security::TotpEnable{std::move(c)}; });
  if (method == "remote.security.totp.disable")
    return with_code([](std::string c) { return security::TotpDisable{std::move(c)}; });
  if (method == "remote.security.recovery.regenerate")
    return with_code([](std::string c) { return security::RecoveryRegenerate{std::move(c)}; });
  // approve must be present and non-null, but a value flexible_bool cannot read counts as false
  // (deny) rather than as an error.
  if (method == "remote.security.decide") {
    const std::string* id = text(params, "requestId");
    const std::string trimmed = id ? std::string(quillon::trim_white_space(*id)) : std::string();
    if (trimmed.empty()) return validation_error("requestId is required");
    const JsonValue* approve = member(params, "approve");
    if (!approve || approve->is_null()) return validation_error("approve is required");
    return SecurityAction{security::Decide{trimmed, flexible_bool(approve).value_or(false)}};
  }
  if (method == "remote.security.verify") {
    auto code = code_param(params);
    if (auto* err = std::get_if<JsonValue>(&code)) return std::move(*err);
    std::string c = std::get<std::string>(std::move(code));
    // An explicit, non-blank method wins over the inferred one.
    std::string m = method_param(params).value_or(infer_verify_method(c));
    // Only an explicit method can fail this check, since inference yields only these two.
    if (m != "totp" && m != "recovery") return validation_error("method must be totp or recovery");
    return SecurityAction{security::Verify{std::move(m), std::move(c)}};
  }
  return error_reply("unsupported", "Unknown command: " + std::string(method));
}

// Flattens one relay request entry; each field is looked up in the nested subject first, then at
// the top level, and a non-text value becomes null.
JsonValue parse_account_request(const JsonValue& e) {
  static const JsonValue none;
  const JsonValue* subject_p = member(e, "subject");
  const JsonValue& subject = subject_p && subject_p->is_object() ? *subject_p : none;
  // The first source present decides; only a text counts.
  auto first = [&](std::initializer_list<std::pair<const JsonValue*, std::string_view>> sources) -> const JsonValue* {
    for (const auto& [obj, key] : sources)
      if (const JsonValue* m = member(*obj, key)) return m;
    return nullptr;
  };
  auto text_of = [](const JsonValue* v) -> JsonValue { return v && v->as_string() ? *v : JsonValue(nullptr); };

  JsonValue row = JsonValue::object();
  row["requestId"] = text_of(first({{&e, "request_id"}, {&e, "requestId"}}));
  JsonValue kind = text_of(first({{&subject, "kind"}, {&e, "kind"}, {&e, "subject_kind"}}));
  // Kind defaults to "device", so kind always holds a text and the dereference below is sound.
  if (kind.is_null()) kind = "device";
  row["kind"] = kind;
  JsonValue device = text_of(first({{&subject, "device_id"}, {&e, "device_id"}}));
  // subject_id stands in for the device id only for device requests.
  if (device.is_null() && *kind.as_string() == "device") device = text_of(member(e, "subject_id"));
  row["deviceId"] = device;
  row["name"] = text_of(first({{&subject, "name"}, {&e, "name"}}));
  row["platform"] = text_of(first({{&subject, "platform"}, {&e, "platform"}}));
  row["ipHint"] = text_of(first({{&subject, "ip_hint"}, {&e, "ip_hint"}}));
  row["createdAt"] = timestamp_json(member(e, "created_at"));
  row["expiresAt"] = timestamp_json(member(e, "expires_at"));
  // waitUntil appears whenever the relay sent wait_until, even as null; failedCodes appears only
  // as a positive unsigned count.
  if (const JsonValue* w = member(e, "wait_until")) row["waitUntil"] = timestamp_json(w);
  if (const JsonValue* f = member(e, "failed_codes"); f && f->is_u64() && *f->as_u64() > 0) row["failedCodes"] = *f;
  return row;
}

// Accepts a bare array or an object with a "requests" array; anything else gives an empty list.
JsonValue parse_account_requests(const JsonValue& value) {
  const JsonValue* list = value.is_array() ? &value : member(value, "requests");
  JsonValue out = JsonValue::array();
  if (!list || !list->is_array()) return out;
  for (const auto& e : *list->as_array()) out.push_back(parse_account_request(e));
  return out;
}

// Trust defaults to "trusted" when the account gives none.
JsonValue security_status_json(RelayClient& relay) {
  auto me = relay.relay_get_me();
  if (!me.ok()) return relay_error_json(me.error());
  const JsonValue* account = member(me.value(), "account");
  if (!account || !account->is_object()) return not_signed_in_reply();
  const std::string* trust_p = text(*account, "trust");
  const std::string trust = trust_p ? *trust_p : "trusted";
  JsonValue this_device = JsonValue::object();
  this_device["trust"] = trust;
  // A pending device reports its settings as null and an empty request list without calling the
  // security or requests endpoints.
  if (trust == "pending") {
    const JsonValue* v = member(me.value(), "verification");
    if (!v) v = member(*account, "verification");
    if (v && v->is_object()) this_device["verification"] = verification_json(*v);
    JsonValue r = JsonValue::object();
    r["verifyNewDevices"] = nullptr;
    r["totp"] = body({{"enabled", nullptr}});
    r["recoveryCodesLeft"] = nullptr;
    r["requests"] = JsonValue::array();
    r["thisDevice"] = std::move(this_device);
    return r;
  }
  // Either of the two reads failing ends the whole status with that relay error.
  auto sec = relay.relay_call_generic("GET", "/account/security", std::nullopt);
  if (!sec.ok()) return relay_error_json(sec.error());
  auto reqs = relay.relay_call_generic("GET", "/account/requests", std::nullopt);
  if (!reqs.ok()) return relay_error_json(reqs.error());
  JsonValue r = JsonValue::object();
  r["verifyNewDevices"] = relay_bool(member(sec.value(), "verify_new_devices"));
  const JsonValue* totp = member(sec.value(), "totp");
  r["totp"] = body({{"enabled", relay_bool(totp ? member(*totp, "enabled") : nullptr)}});
  const JsonValue* left = member(sec.value(), "recovery_codes_left");
  r["recoveryCodesLeft"] = left ? *left : JsonValue(nullptr);
  r["requests"] = parse_account_requests(reqs.value());
  r["thisDevice"] = std::move(this_device);
  return r;
}

// status_after reads the full status again after a successful post and sets the third value of the
// outcome from `refresh`; a failed post returns only the relay error, with both flags false.
SecurityOutcome account_security_call(RelayClient& relay, const SecurityAction& action) {
  auto post = [&](const std::string& path, JsonValue b) { return relay.relay_call_generic("POST", path, b); };
  auto failed = [](const RelayError& e) { return SecurityOutcome{relay_error_json(e), false, false}; };
  auto status_after = [&](const RelayResult<JsonValue>& r, bool refresh) {
    if (!r.ok()) return failed(r.error());
    return SecurityOutcome{security_status_json(relay), true, refresh};
  };
  return std::visit(
      [&](const auto& a) -> SecurityOutcome {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, security::Status>) {
          return {security_status_json(relay), false, false};
        } else if constexpr (std::is_same_v<A, security::SetVerify>) {
          JsonValue b = body({{"verify_new_devices", a.on}});
          if (a.code) b["code"] = *a.code;
          return status_after(post("/account/security", std::move(b)), false);
        } else if constexpr (std::is_same_v<A, security::TotpSetup>) {
          // The otpauth URL is read in snake_case first, then in camelCase.
          auto r = post("/account/totp/setup", JsonValue::object());
          if (!r.ok()) return failed(r.error());
          JsonValue url = text_or_null(r.value(), "otpauth_url");
          if (url.is_null()) url = text_or_null(r.value(), "otpauthUrl");
          return {body({{"secret", text_or_null(r.value(), "secret")}, {"otpauthUrl", url}}), false, false};
        } else if constexpr (std::is_same_v<A, security::TotpEnable> ||
                             std::is_same_v<A, security::RecoveryRegenerate>) {
          const char* path = std::is_same_v<A, security::TotpEnable> ? "/account/totp/enable"
                                                                     : "/account/recovery/regenerate";
          // Enable and regenerate share this branch; the reply carries the relay's new recovery
          // codes rather than the status.
          auto r = post(path, body({{"code", a.code}}));
          if (!r.ok()) return failed(r.error());
          return {recovery_codes(r.value()), true, false};
        } else if constexpr (std::is_same_v<A, security::TotpDisable>) {
          return status_after(post("/account/totp/disable", body({{"code", a.code}})), false);
        } else if constexpr (std::is_same_v<A, security::Decide>) {
          return status_after(
              post("/account/requests/" + percent_encode_component(a.request_id), body({{"approve", a.approve}})),
              false);
        } else if constexpr (std::is_same_v<A, security::Verify>) {
          auto r = post("/account/verify", body({{"method", a.method}, {"code", a.code}}));
          if (!r.ok()) return failed(r.error());
          // The relay client forgets its token before the status is read again; this outcome sets
          // both flags.
          relay.relay_forget_token();
          return {security_status_json(relay), true, true};
        } else if constexpr (std::is_same_v<A, security::Recover>) {
          auto r = post("/account/verify/recover", JsonValue::object());
          if (!r.ok()) return failed(r.error());
          // Recover replies only with waitUntil, possibly null, and sets both flags.
          return {body({{"waitUntil", timestamp_json(member(r.value(), "wait_until"))}}), true, true};
        } else if constexpr (std::is_same_v<A, security::Resend>) {
          return status_after(post("/account/verify/request", JsonValue::object()), true);
        } else {
          // Any action not matched above posts only its `on` setting, with no code, and replies
          // with an empty object.
          auto r = post("/account/security", body({{"verify_new_devices", a.on}}));
          if (!r.ok()) return failed(r.error());
          return {JsonValue::object(), true, false};
        }
      },
      action);
}

// Either spelling counts, and only a value flexible_bool reads as true; an unreadable value means
// no wipe.
bool sign_out_wipe_flag(const JsonValue& params) {
  if (flexible_bool(member(params, "wipe_backups")) == true) return true;
  return flexible_bool(member(params, "wipeBackups")) == true;
}

// The device id is percent-encoded, so a slash or "?" in it stays inside the path segment; the
// wipe query is always sent explicitly.
std::string remove_device_path(std::string_view device_id, bool wipe) {
  return "/account/devices/" + percent_encode_component(device_id) + (wipe ? "?wipe=true" : "?wipe=false");
}

}  // namespace vorn::yonder_runtime
