// The leaf readers and writers of the field tables: texts, numbers, maps,
// code-point ranges, platforms, and reading out of parsed values.
#include "fields.hpp"

#include "vorn/base/format.hpp"

namespace vorn::session_proto::plain {

bool read_json(JsonReader& r, std::string& v) { return r.read_string(v); }
bool read_json(JsonReader& r, bool& v) { return r.read_bool(v); }
bool read_json(JsonReader& r, std::uint8_t& v) { return r.read_u8(v); }
bool read_json(JsonReader& r, std::uint16_t& v) { return r.read_u16(v); }
bool read_json(JsonReader& r, std::uint32_t& v) { return r.read_u32(v); }
bool read_json(JsonReader& r, std::uint64_t& v) { return r.read_u64(v); }
bool read_json(JsonReader& r, std::int32_t& v) { return r.read_i32(v); }
bool read_json(JsonReader& r, JsonValue& v) { return r.read_value(v); }

// Any string is accepted; from_text never fails, so an unnamed platform text is kept and written
// back unchanged.
bool read_json(JsonReader& r, ClientPlatform& v) {
  std::string text;
  if (!r.read_string(text)) return false;
  v = ClientPlatform::from_text(std::move(text));
  return true;
}

// A key given twice keeps the later value, because insert_or_assign replaces the earlier one.
bool read_json(JsonReader& r, std::map<std::string, std::string>& v) {
  return r.read_map([&](std::string&& key) {
    std::string value;
    if (!r.read_string(value)) return false;
    v.insert_or_assign(std::move(key), std::move(value));
    return true;
  });
}

// Exactly two u32 elements are required; the last argument is the expectation reported when the
// length differs.
bool read_json(JsonReader& r, CodePointRange& v) {
  return r.read_fixed_array(
      2, [&](std::size_t i) { return r.read_u32(v[i]); }, "an array of length 2");
}

void write_json(JsonWriter& w, const std::string& v) { w.string(v); }
void write_json(JsonWriter& w, bool v) { w.boolean(v); }
// Every unsigned width is written through u64 and int32 through i64, so the written text depends
// only on the value.
void write_json(JsonWriter& w, std::uint8_t v) { w.u64(v); }
void write_json(JsonWriter& w, std::uint16_t v) { w.u64(v); }
void write_json(JsonWriter& w, std::uint32_t v) { w.u64(v); }
void write_json(JsonWriter& w, std::uint64_t v) { w.u64(v); }
void write_json(JsonWriter& w, std::int32_t v) { w.i64(v); }
void write_json(JsonWriter& w, const JsonValue& v) { w.value(v); }
void write_json(JsonWriter& w, const ClientPlatform& v) { w.string(v.text()); }

void write_json(JsonWriter& w, const std::map<std::string, std::string>& v) {
  w.begin_object();
  for (const auto& [key, value] : v) w.key(key).string(value);
  w.end_object();
}

// Written as a two-element array, [v[0], v[1]], the same shape the reader requires.
void write_json(JsonWriter& w, const CodePointRange& v) { w.begin_array().u64(v[0]).u64(v[1]).end_array(); }

// ---- parsed values ----

bool ValueReader::invalid_type(const JsonValue& v, std::string_view expected) {
  // The message names what was found, via json_describe_value, and what was expected.
  return fail(format("invalid type: {}, expected {}", json_describe_value(v), expected));
}

// For example, (1, "struct Ack with 3 elements") gives "invalid length 1, expected struct Ack with
// 3 elements".
std::string invalid_length_text(std::size_t n, std::string_view expected) {
  return format("invalid length {}, expected {}", n, expected);
}

bool from_value(ValueReader& r, const JsonValue& v, std::string& out) {
  const std::string* s = v.as_string();
  if (!s) return r.invalid_type(v, "a string");
  out = *s;
  return true;
}

namespace {

// Only integers from 0 up to max are accepted. For example, 300 read as a u8 fails with "invalid
// value: integer `300`, expected u8". A negative integer gets the same message, and any other JSON
// type gets "invalid type".
template <class T>
bool unsigned_from_value(ValueReader& r, const JsonValue& v, T& out, std::uint64_t max, std::string_view name) {
  if (v.is_u64()) {
    std::uint64_t u = *v.as_u64();
    if (u <= max) {
      out = static_cast<T>(u);
      return true;
    }
    return r.fail(format("invalid value: integer `{}`, expected {}", u, name));
  }
  if (v.is_i64()) return r.fail(format("invalid value: integer `{}`, expected {}", *v.as_i64(), name));
  return r.invalid_type(v, name);
}

}  // namespace

bool from_value(ValueReader& r, const JsonValue& v, std::uint8_t& out) {
  return unsigned_from_value(r, v, out, 0xFF, "u8");
}
bool from_value(ValueReader& r, const JsonValue& v, std::uint16_t& out) {
  return unsigned_from_value(r, v, out, 0xFFFF, "u16");
}
bool from_value(ValueReader& r, const JsonValue& v, std::uint32_t& out) {
  return unsigned_from_value(r, v, out, 0xFFFFFFFFu, "u32");
}

// Accepts either a bare word such as "idle" or a map with one key, such as {"idle": null}. The
// map's value must be null, otherwise it is an invalid type where a unit was expected.
bool from_value(ValueReader& r, const JsonValue& v, AgentState& out) {
  const auto& words = EnumWords<AgentState>::words;
  const std::string* word = v.as_string();
  const JsonValue* inner = nullptr;
  if (const auto* o = v.as_object()) {
    // An empty map is rejected here along with maps that have several keys.
    if (o->size() != 1) return r.fail("invalid value: map, expected map with a single key");
    word = &o->begin()->first;
    inner = &o->begin()->second;
  } else if (!word) {
    return r.invalid_type(v, "string or map");
  }
  auto state = from_word<AgentState>(*word);
  if (!state) {
    std::string list;
    // Builds the expected-words list for the error, for example "`idle`, `processing`,
    // `awaiting-input`, `completed`".
    for (std::size_t i = 0; i < std::size(words); ++i) list += format(i ? ", `{}`" : "`{}`", words[i]);
    return r.fail(format("unknown variant `{}`, expected one of {}", *word, list));
  }
  if (inner && !inner->is_null()) return r.invalid_type(*inner, "unit");
  out = *state;
  return true;
}

}  // namespace vorn::session_proto::plain
