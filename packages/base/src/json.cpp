// JsonValue: free-form JSON held as a tree; objects are ordered maps, so
// writing gives keys in ascending byte order.
#include <limits>

#include "vorn/base/json.hpp"

namespace vorn {

// The variant indices are fixed: 0 null, 1 bool, 2 u64, 3 i64, 4 double, 5 string, 6 array, 7
// object; all three numeric indices report Number.
JsonValue::Kind JsonValue::kind() const {
  switch (v_.index()) {
    case 0: return Kind::Null;
    case 1: return Kind::Bool;
    case 2:
    case 3:
    case 4: return Kind::Number;
    case 5: return Kind::String;
    case 6: return Kind::Array;
    default: return Kind::Object;
  }
}

std::optional<bool> JsonValue::as_bool() const {
  if (auto* b = std::get_if<1>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> JsonValue::as_u64() const {
  if (auto* u = std::get_if<2>(&v_)) return *u;
  return std::nullopt;
}

// An i64 is read as stored, and a u64 is also accepted when it fits; for example
// 9223372036854775808 gives nullopt.
std::optional<std::int64_t> JsonValue::as_i64() const {
  if (auto* i = std::get_if<3>(&v_)) return *i;
  if (auto* u = std::get_if<2>(&v_)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

// Any numeric kind is converted; a u64 or i64 above 2^53 may round to the nearest double.
std::optional<double> JsonValue::as_f64() const {
  if (auto* u = std::get_if<2>(&v_)) return static_cast<double>(*u);
  if (auto* i = std::get_if<3>(&v_)) return static_cast<double>(*i);
  if (auto* d = std::get_if<4>(&v_)) return *d;
  return std::nullopt;
}

// Returns a pointer into this tree, or null when this is not an object or the key is missing.
const JsonValue* JsonValue::get(std::string_view key) const {
  const Object* o = as_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

// A value that is not an object is replaced by an empty object, losing its old content; a missing
// key is inserted as null, so reading through this operator also grows the object.
JsonValue& JsonValue::operator[](std::string_view key) {
  if (!is_object()) v_ = Object{};
  Object& o = std::get<7>(v_);
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(std::string(key), JsonValue()).first;
  return it->second;
}

// A non-array value is discarded and replaced by an empty array before appending.
void JsonValue::push_back(JsonValue v) {
  if (!is_array()) v_ = Array{};
  std::get<6>(v_).push_back(std::move(v));
}

// Writes compact JSON with no whitespace; objects come out in the map's key order.
void JsonValue::write_to(std::string& out) const {
  switch (v_.index()) {
    case 0: out += "null"; break;
    case 1: out += std::get<1>(v_) ? "true" : "false"; break;
    case 2: json_append_u64(out, std::get<2>(v_)); break;
    case 3: json_append_i64(out, std::get<3>(v_)); break;
    case 4: json_append_f64(out, std::get<4>(v_)); break;
    case 5: json_append_string(out, std::get<5>(v_)); break;
    case 6: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : std::get<6>(v_)) {
        if (!first) out.push_back(',');
        first = false;
        e.write_to(out);
      }
      out.push_back(']');
      break;
    }
    default: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : std::get<7>(v_)) {
        if (!first) out.push_back(',');
        first = false;
        json_append_string(out, k);
        out.push_back(':');
        e.write_to(out);
      }
      out.push_back('}');
    }
  }
}

namespace {

// Indents two spaces per depth level, and each element or member starts on its own line.
void write_pretty(const JsonValue& v, std::string& out, std::size_t depth) {
  auto newline = [&](std::size_t d) {
    out.push_back('\n');
    out.append(2 * d, ' ');
  };
  // An empty array or object takes the final branch and comes out as [] or {} on one line.
  if (const auto* a = v.as_array(); a && !a->empty()) {
    out.push_back('[');
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i) out.push_back(',');
      newline(depth + 1);
      write_pretty((*a)[i], out, depth + 1);
    }
    newline(depth);
    out.push_back(']');
  } else if (const auto* o = v.as_object(); o && !o->empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : *o) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      json_append_string(out, k);
      out += ": ";
      write_pretty(e, out, depth + 1);
    }
    newline(depth);
    out.push_back('}');
  } else {
    // Scalars are written exactly as in compact output.
    v.write_to(out);
  }
}

}  // namespace

std::string JsonValue::dump_pretty() const {
  std::string out;
  write_pretty(*this, out, 0);
  return out;
}

std::string JsonValue::dump() const {
  std::string out;
  write_to(out);
  return out;
}

// Parsing fails if the value is malformed or if anything but whitespace follows it; the error text
// then carries the position when one was recorded.
Result<JsonValue> JsonValue::parse(std::string_view text) {
  JsonReader r(text);
  Result<JsonValue> out{JsonValue()};
  if (!r.read_value(*out) || !r.finish()) return make_error(r.error_text());
  return out;
}

}  // namespace vorn
