// Readers of the relay's records, with the JSON reader's error wording.
#include "vorn/yonder_runtime/relay/records.hpp"

#include <functional>
#include <span>
#include <vector>

#include "vorn/base/format.hpp"

namespace vorn::yonder_runtime {

namespace {

// One member: its name, whether the object form needs it, whether the array
// form needs it (optional members without a default do), and its reader.
struct Field {
  std::string_view name;
  bool required;
  bool in_array;
  std::function<Status(const JsonValue&)> read;
};

Error invalid_type(const JsonValue& v, std::string_view expected) {
  return make_error(vorn::format("invalid type: {}, expected {}", json_describe_value(v), expected));
}

// Reads either form of a record. An array is matched by position: it may stop after the last
// in_array member but may not be longer than fields. For example, PairClaim arrays of 3 to 5
// elements pass, while DeviceJson needs exactly 5. An object is read by name: unlisted members are
// ignored, and a missing member fails only if required. The first reader error is returned.
Status read_record(const JsonValue& value, std::string_view name, std::span<const Field> fields) {
  if (const auto* arr = value.as_array()) {
    size_t need = 0;
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].in_array) need = i + 1;
    if (arr->size() < need)
      return make_error(vorn::format("invalid length {}, expected struct {} with {} elements", arr->size(), name,
                                     fields.size()));
    if (arr->size() > fields.size())
      return make_error(vorn::format("invalid length {}, expected struct {} with {} elements", arr->size(), name,
                                     fields.size()));
    for (size_t i = 0; i < arr->size(); ++i) VORN_TRY(fields[i].read((*arr)[i]));
    return {};
  }
  const auto* obj = value.as_object();
  // Anything that is neither an array nor an object, such as a number, fails with "invalid type:
  // ..., expected struct PairNew" for a PairNew record.
  if (!obj) return invalid_type(value, vorn::format("struct {}", name));
  for (const Field& f : fields) {
    auto it = obj->find(f.name);
    if (it == obj->end()) {
      if (f.required) return make_error(vorn::format("missing field `{}`", f.name));
      continue;
    }
    VORN_TRY(f.read(it->second));
  }
  return {};
}

// Each reader holds a reference to a member of the record being built, so the fields array must
// not outlive that record; each read_* function keeps both as locals.
std::function<Status(const JsonValue&)> text(std::string& out) {
  return [&out](const JsonValue& v) -> Status {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = *v.as_string();
    return {};
  };
}

std::function<Status(const JsonValue&)> opt_text(std::optional<std::string>& out) {
  return [&out](const JsonValue& v) -> Status {
    // JSON null is accepted and clears the value, which is the same result as a missing member.
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!v.is_string()) return invalid_type(v, "a string");
    out = *v.as_string();
    return {};
  };
}

std::function<Status(const JsonValue&)> flag(bool& out) {
  return [&out](const JsonValue& v) -> Status {
    if (!v.is_bool()) return invalid_type(v, "a boolean");
    out = *v.as_bool();
    return {};
  };
}

std::function<Status(const JsonValue&)> opt_i64(std::optional<int64_t>& out) {
  return [&out](const JsonValue& v) -> Status {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    // An unsigned number too large for i64, such as 2^63, fails with "invalid value" rather than
    // "invalid type"; other non-integers fail as invalid type.
    if (v.is_u64() && !v.as_i64()) return make_error(vorn::format("invalid value: {}, expected i64", json_describe_value(v)));
    auto i = v.as_i64();
    if (!i) return invalid_type(v, "i64");
    out = *i;
    return {};
  };
}

std::function<Status(const JsonValue&)> device(DeviceJson& out) {
  return [&out](const JsonValue& v) -> Status {
    auto d = read_device_json(v);
    if (!d.ok()) return std::move(d).error();
    out = std::move(*d);
    return {};
  };
}

template <class T>
Result<T> finish(Status s, T value) {
  // The record is returned only when every reader succeeded; otherwise the first error is returned
  // instead.
  if (!s.ok()) return std::move(s).error();
  return value;
}

}  // namespace

Result<DeviceJson> read_device_json(const JsonValue& value) {
  DeviceJson d;
  const Field fields[] = {{"device_id", true, true, text(d.device_id)},
                          {"name", false, true, opt_text(d.name)},
                          {"platform", false, true, opt_text(d.platform)},
                          {"sign_pk", false, true, opt_text(d.sign_pk)},
                          {"kx_pk", false, true, opt_text(d.kx_pk)}};
  Status s = read_record(value, "DeviceJson", fields);
  return finish(std::move(s), std::move(d));
}

Result<PairJson> read_pair_json(const JsonValue& value) {
  PairJson p;
  const Field fields[] = {{"pair_id", true, true, text(p.pair_id)},
                          {"peer", true, true, device(p.peer)},
                          {"kind", false, true, opt_text(p.kind)}};
  Status s = read_record(value, "PairJson", fields);
  return finish(std::move(s), std::move(p));
}

Result<PairNew> read_pair_new(const JsonValue& value) {
  PairNew p;
  const Field fields[] = {{"code", true, true, text(p.code)},
                          {"kind", false, true, opt_text(p.kind)},
                          {"expires_at", false, true, opt_i64(p.expires_at)}};
  Status s = read_record(value, "PairNew", fields);
  return finish(std::move(s), std::move(p));
}

Result<PairClaim> read_pair_claim(const JsonValue& value) {
  PairClaim p;
  const Field fields[] = {{"host", true, true, device(p.host)},
                          {"pair_id", true, true, text(p.pair_id)},
                          {"kind", false, true, opt_text(p.kind)},
                          {"account_linked", false, false, flag(p.account_linked)},
                          {"account_on_confirm", false, false, flag(p.account_on_confirm)}};
  Status s = read_record(value, "PairClaim", fields);
  return finish(std::move(s), std::move(p));
}

Result<PairConfirm> read_pair_confirm(const JsonValue& value) {
  PairConfirm p;
  const Field fields[] = {{"pair_id", true, true, text(p.pair_id)},
                          {"kind", false, true, opt_text(p.kind)},
                          {"peer", true, true, device(p.peer)}};
  Status s = read_record(value, "PairConfirm", fields);
  return finish(std::move(s), std::move(p));
}

}  // namespace vorn::yonder_runtime
