// The one JSON module: a strict pull reader whose errors carry the exact
// message texts and " at line L column C" positions every peer relies on, a
// compact writer, and JsonValue for free-form JSON (objects keep their keys in
// ascending byte order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/base/result.hpp"

namespace vorn {

// A non-owning reference to a callable; the callable must outlive the call.
template <class Sig>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f) noexcept  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))), call_([](void* o, Args... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(a)...);
        }) {}
  R operator()(Args... a) const { return call_(obj_, std::forward<Args>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

// A reading or writing failure. `line` is 0 when no position is known (then
// the text is the message alone).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  std::string text() const;
};

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;
  enum class Kind { Null, Bool, Number, String, Array, Object };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(int i) { set_signed(i); }
  JsonValue(long i) { set_signed(i); }
  JsonValue(long long i) { set_signed(i); }
  JsonValue(unsigned i) : v_(static_cast<std::uint64_t>(i)) {}
  JsonValue(unsigned long i) : v_(static_cast<std::uint64_t>(i)) {}
  JsonValue(unsigned long long i) : v_(static_cast<std::uint64_t>(i)) {}
  JsonValue(double d) : v_(d) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(Array a) : v_(std::move(a)) {}
  JsonValue(Object o) : v_(std::move(o)) {}

  static JsonValue array() { return JsonValue(Array{}); }
  static JsonValue object() { return JsonValue(Object{}); }

  Kind kind() const;
  bool is_null() const { return v_.index() == 0; }
  bool is_bool() const { return v_.index() == 1; }
  bool is_number() const { return v_.index() >= 2 && v_.index() <= 4; }
  // Integers: non-negative ones are always held as u64, negative ones as i64.
  bool is_u64() const { return v_.index() == 2; }
  bool is_i64() const { return v_.index() == 3; }
  bool is_f64() const { return v_.index() == 4; }
  bool is_string() const { return v_.index() == 5; }
  bool is_array() const { return v_.index() == 6; }
  bool is_object() const { return v_.index() == 7; }

  // Checked accessors: none when the value is of another kind (or, for the
  // integers, out of range).
  std::optional<bool> as_bool() const;
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<double> as_f64() const;  // any number
  const std::string* as_string() const { return std::get_if<5>(&v_); }
  std::string* as_string() { return std::get_if<5>(&v_); }
  const Array* as_array() const { return std::get_if<6>(&v_); }
  Array* as_array() { return std::get_if<6>(&v_); }
  const Object* as_object() const { return std::get_if<7>(&v_); }
  Object* as_object() { return std::get_if<7>(&v_); }

  // Object member, or nullptr when absent or not an object.
  const JsonValue* get(std::string_view key) const;
  // Object member for building; a value that is not an object becomes an
  // empty one first.
  JsonValue& operator[](std::string_view key);
  // Appends to an array; a value that is not an array becomes an empty one first.
  void push_back(JsonValue v);

  // Compact text, objects in ascending key order, non-finite floats as null.
  std::string dump() const;
  void write_to(std::string& out) const;
  // The same members on lines of their own, two blanks of indent per level,
  // ": " after a key; empty arrays and objects stay "[]" and "{}".
  std::string dump_pretty() const;

  // Strict parse of a whole document; the error text carries the position.
  static Result<JsonValue> parse(std::string_view text);

  bool operator==(const JsonValue& o) const { return v_ == o.v_; }

 private:
  void set_signed(long long i) {
    if (i >= 0)
      v_ = static_cast<std::uint64_t>(i);
    else
      v_ = static_cast<std::int64_t>(i);
  }

  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

// One member of a record read by JsonReader::read_struct, in declared order.
struct JsonMember {
  std::string_view name;
  bool required = true;  // false: a member with a default or an optional one
};

// Strict pull reader over a byte buffer. Every read skips leading blanks,
// consumes exactly one JSON value and returns false on failure; the first
// failure is kept (later ones are dropped) and reading must stop then.
class JsonReader {
 public:
  // Nesting of arrays and objects allowed, the outermost counting as 1.
  static constexpr int kMaxDepth = 127;

  explicit JsonReader(std::string_view text) : s_(text) {}

  bool ok() const { return !failed_; }
  const JsonError& error() const { return error_; }
  std::string error_text() const { return error_.text(); }

  // After the document: only blanks may follow ("trailing characters").
  bool finish();

  // Scalars. `expected` names the wanted kind in an invalid-type error.
  bool read_string(std::string& out, std::string_view expected = "a string");
  bool read_bool(bool& out);
  bool read_u8(std::uint8_t& out);
  bool read_u16(std::uint16_t& out);
  bool read_u32(std::uint32_t& out);
  bool read_u64(std::uint64_t& out);
  bool read_i32(std::int32_t& out);
  bool read_i64(std::int64_t& out);
  bool read_f64(double& out);
  bool read_value(JsonValue& out);
  bool skip_value();

  // Optional values: a null is consumed and gives none; anything else is
  // read by `read` into a fresh T.
  template <class T, class F>
  bool read_optional(std::optional<T>& out, F&& read) {
    bool null = false;
    if (!read_null(null)) return false;
    if (null) {
      out.reset();
      return true;
    }
    T value{};
    if (!read(value)) return false;
    out = std::move(value);
    return true;
  }
  // Consumes a null when one comes next; sets `was_null`.
  bool read_null(bool& was_null);

  // A record in the object or the array form. `read_member(i)` reads the
  // value of member i (the reader stands at it); members never given keep
  // whatever the caller put there (their defaults).
  bool read_struct(std::string_view name, std::span<const JsonMember> members,
                   FunctionRef<bool(std::size_t)> read_member);
  // A JSON array of any length; `read_element` reads one element.
  bool read_seq(FunctionRef<bool()> read_element, std::string_view expected = "a sequence");
  // A JSON array of exactly `n` elements.
  bool read_fixed_array(std::size_t n, FunctionRef<bool(std::size_t)> read_element, std::string_view expected);
  // A JSON object; `read_entry(key)` reads the value of one member.
  bool read_map(FunctionRef<bool(std::string&&)> read_entry, std::string_view expected = "a map");
  // An enumeration word: a string, or an object with one member named by the
  // word whose value is null. `index` is the word's position in `words`.
  bool read_enum(std::span<const std::string_view> words, std::size_t& index);

  // Failure helpers for readers built on top. `fail` records an error whose
  // position is filled in by the enclosing composite reader.
  bool fail(std::string message);
  bool fail_here(std::string message);
  bool fail_peek(std::string message);
  // The invalid-type error for the value that comes next.
  bool fail_invalid_type(std::string_view expected);

 private:
  struct Number {
    enum Kind { U64, I64, F64 } kind = U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  int peek_ws();  // -1 at the end
  int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
  void eat() { ++pos_; }
  void position_of(std::size_t index, std::size_t& line, std::size_t& column) const;
  void fix_position();
  bool set_error(std::string message, std::size_t index, bool positioned);
  bool enter();
  void leave() { ++remaining_depth_; }

  bool parse_ident(std::string_view rest);
  bool parse_str(std::string& out);
  bool parse_escape(std::string& out);
  bool decode_hex_escape(std::uint16_t& out);
  bool parse_number(bool positive, Number& out);
  bool read_number(Number& out, std::string_view expected);
  bool parse_object_colon();
  bool end_seq();
  bool end_map();
  bool has_next_element(bool& first, bool& more);
  bool next_key(bool& first, bool& more, std::string& key);
  bool parse_any(JsonValue* out);
  bool read_identifier(std::span<const std::string_view> words, std::size_t& index);
  template <class T>
  bool read_unsigned(T& out, std::uint64_t max, std::string_view name);

  std::string_view s_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
  bool failed_ = false;
  bool positioned_ = false;
  JsonError error_;
};

// The description of an unexpected value in invalid-type and invalid-value
// errors: "integer `5`", "floating point `1.5`", "string \"x\"", ...
std::string json_describe_value(const JsonValue& v);

// Writing. Texts are escaped as the protocol fixes it (lower-case \u00XX for
// control bytes, '/' and DEL raw, UTF-8 raw); bytes that are not UTF-8 are
// written as U+FFFD so that the output always reads back.
void json_append_string(std::string& out, std::string_view text);
void json_append_u64(std::string& out, std::uint64_t v);
void json_append_i64(std::string& out, std::int64_t v);
// Shortest round-trip digits; 1e16 and up or below 1e-5 in exponent form
// ("1e16", "1.5e-7"), else plain with at least one decimal ("24.0").
// Non-finite values are written as null.
void json_append_f64(std::string& out, double v);
std::string json_format_f64(double v);

// Streaming writer of compact JSON; it places the commas and colons.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& u64(std::uint64_t v);
  JsonWriter& i64(std::int64_t v);
  JsonWriter& f64(double v);
  JsonWriter& boolean(bool b);
  JsonWriter& null();
  JsonWriter& value(const JsonValue& v);

  std::string& out() { return out_; }

 private:
  void before_value();

  std::string& out_;
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

}  // namespace vorn
