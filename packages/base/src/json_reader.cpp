// The strict JSON pull reader. Error texts and positions follow one model: a
// syntax error is placed where it is found, while a content error (missing or
// repeated member, wrong length, wrong value) is placed where the innermost
// enclosing composite value stopped reading, after its closing bracket when
// one followed.
#include <charconv>
#include <cmath>
#include <limits>

#include "vorn/base/format.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/utf8.hpp"

namespace vorn {

std::string JsonError::text() const {
  if (line == 0) return message;
  return format("{} at line {} column {}", message, line, column);
}

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For example {"a", "b", "c"} gives "one of `a`, `b`, `c`", while two words give "`a` or `b`".
std::string one_of(std::span<const std::string_view> words) {
  std::string out;
  if (words.empty()) return "nothing";
  if (words.size() == 1) return format("`{}`", words[0]);
  if (words.size() == 2) return format("`{}` or `{}`", words[0], words[1]);
  out = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += format("`{}`", words[i]);
  }
  return out;
}

}  // namespace

// Uses the same wording that fail_invalid_type builds from raw text, so errors about a parsed tree
// read the same as errors found while streaming.
std::string json_describe_value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return format("boolean `{}`", *v.as_bool());
    case JsonValue::Kind::Number:
      if (v.is_u64()) return format("integer `{}`", *v.as_u64());
      if (v.is_i64()) return format("integer `{}`", *v.as_i64());
      return format("floating point `{}`", json_format_f64(*v.as_f64()));
    case JsonValue::Kind::String: return "string " + debug_quoted(*v.as_string());
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
  }
  return "value";
}

// ---- errors and positions -------------------------------------------------

void JsonReader::position_of(std::size_t index, std::size_t& line, std::size_t& column) const {
  std::size_t start = 0;
  line = 1;
  for (std::size_t i = 0; i < index && i < s_.size(); ++i) {
    if (s_[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  column = index - start;
}

// The first error wins: once failed_ is set, every later call only returns false and keeps the
// earlier message and position. That is why cleanup steps such as end_seq can still run after a
// failure without hiding it.
bool JsonReader::set_error(std::string message, std::size_t index, bool positioned) {
  if (failed_) return false;
  failed_ = true;
  positioned_ = positioned;
  error_.message = std::move(message);
  if (positioned) position_of(index, error_.line, error_.column);
  return false;
}

// Records a content error with no position yet; fix_position later places it wherever the
// enclosing composite stopped reading.
bool JsonReader::fail(std::string message) { return set_error(std::move(message), 0, false); }

// Called after a character has been consumed, so pos_ makes the column the 1-based column of that
// character.
bool JsonReader::fail_here(std::string message) { return set_error(std::move(message), pos_, true); }

// Uses one past the peeked, unconsumed character, so the column is that character's 1-based
// column. For "[1,]" the trailing comma error is reported at column 4, the `]`.
bool JsonReader::fail_peek(std::string message) {
  return set_error(std::move(message), std::min(pos_ + 1, s_.size()), true);
}

// Only an unpositioned error is placed; an error that already has a position keeps it.
void JsonReader::fix_position() {
  if (failed_ && !positioned_) {
    positioned_ = true;
    position_of(pos_, error_.line, error_.column);
  }
}

// The depth budget is taken before the bracket is consumed, so the limit error points at the
// bracket that went one level too deep.
bool JsonReader::enter() {
  if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
  return true;
}

// ---- lexical pieces -------------------------------------------------------

int JsonReader::peek_ws() {
  // Skips only space, newline, tab and carriage return; callers treat a negative result as end of
  // input.
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++pos_;
  }
  return peek();
}

// Checks the rest of a keyword after its first letter has been consumed; a mismatch is reported
// just after the wrong character.
bool JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= s_.size()) return fail_here("EOF while parsing a value");
    char c = s_[pos_++];
    if (c != expected) return fail_here("expected ident");
  }
  return true;
}

bool JsonReader::decode_hex_escape(std::uint16_t& out) {
  // With fewer than four characters left, pos_ is moved to the end so the EOF error points at the
  // end of the input.
  if (s_.size() < pos_ + 4) {
    pos_ = s_.size();
    return fail_here("EOF while parsing a string");
  }
  unsigned n = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hex_val(s_[pos_]);
    ++pos_;
    if (v < 0) return fail_here("invalid escape");
    n = (n << 4) + static_cast<unsigned>(v);
  }
  out = static_cast<std::uint16_t>(n);
  return true;
}

bool JsonReader::parse_escape(std::string& out) {
  if (pos_ >= s_.size()) return fail_here("EOF while parsing a string");
  char c = s_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail_here("invalid escape");
  }
  std::uint16_t n1;
  if (!decode_hex_escape(n1)) return false;
  // A value in the trailing surrogate range on its own is rejected.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  // Any value outside both surrogate ranges is a complete code point on its own.
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    utf8_append(out, n1);
    return true;
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (char want : {'\\', 'u'}) {
    if (pos_ >= s_.size()) return fail_here("EOF while parsing a string");
    char got = s_[pos_++];
    if (got != want) return fail_here("unexpected end of hex escape");
  }
  std::uint16_t n2;
  if (!decode_hex_escape(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  char32_t cp = ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  utf8_append(out, cp);
  return true;
}

// After the opening quote.
bool JsonReader::parse_str(std::string& out) {
  // Runs of plain bytes are copied in bulk, from start up to the next quote, backslash or control
  // byte.
  out.clear();
  std::size_t start = pos_;
  for (;;) {
    while (pos_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ >= s_.size()) return fail_here("EOF while parsing a string");
    char c = s_[pos_];
    if (c == '"') {
      out.append(s_.substr(start, pos_ - start));
      ++pos_;
      // Raw bytes of 0x80 and above pass through unchecked, so the complete decoded string is
      // validated here; the error lands just after the closing quote.
      if (!utf8_is_valid(out)) return fail_here("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      out.append(s_.substr(start, pos_ - start));
      ++pos_;
      if (!parse_escape(out)) return false;
      start = pos_;
      continue;
    }
    // The control byte is consumed first, so the error column points at it.
    ++pos_;
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// After the minus sign of a negative number.
bool JsonReader::parse_number(bool positive, Number& out) {
  // For a negative number the text slice includes the minus sign, so from_chars sees the sign.
  std::size_t start = positive ? pos_ : pos_ - 1;
  if (pos_ >= s_.size()) return fail_here("EOF while parsing a value");
  char c = s_[pos_++];
  std::uint64_t sig = 0;
  bool overflow = false;
  if (c == '0') {
    // A leading zero followed by another digit, as in "01", is rejected.
    if (is_digit(peek())) return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (is_digit(peek())) {
      auto d = static_cast<std::uint64_t>(peek() - '0');
      if (!overflow) {
        // Checks before multiplying so sig never wraps; after an overflow the remaining digits are
        // still consumed and the number is handled as a double.
        if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
          overflow = true;
        else
          sig = sig * 10 + d;
      }
      eat();
    }
  } else {
    return fail_here("invalid number");
  }
  // Any integer too big for u64, any fraction or any exponent turns the number into a
  // floating-point value.
  bool is_float = overflow;
  if (peek() == '.') {
    eat();
    std::size_t digits = 0;
    while (is_digit(peek())) {
      eat();
      ++digits;
    }
    // A dot with no digit after it, as in "1." or "1.e5", is rejected.
    if (digits == 0) {
      if (pos_ < s_.size()) return fail_peek("invalid number");
      return fail_peek("EOF while parsing a value");
    }
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    // The exponent needs at least one digit, which may follow an optional sign.
    if (pos_ >= s_.size()) return fail_here("EOF while parsing a value");
    char d = s_[pos_++];
    if (!is_digit(d)) return fail_here("invalid number");
    while (is_digit(peek())) eat();
    is_float = true;
  }
  if (!is_float) {
    if (positive) {
      out.kind = Number::U64;
      out.u = sig;
    } else if (sig == 0) {
      out.kind = Number::F64;
      out.f = -0.0;
    } else if (sig <= (std::uint64_t{1} << 63)) {
      out.kind = Number::I64;
      out.i = static_cast<std::int64_t>(0 - sig);
    } else {
      out.kind = Number::F64;
      out.f = -static_cast<double>(sig);
    }
    return true;
  }
  std::string_view text = s_.substr(start, pos_ - start);
  double value = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // An out-of-range result is either too big or too small to represent; only the first is an
  // error, while the second is read as a zero with the right sign.
  if (r.ec == std::errc::result_out_of_range || (r.ec == std::errc{} && std::isinf(value))) {
    // Tell overflow from underflow by the decimal magnitude.
    std::string_view t = text;
    if (!t.empty() && t[0] == '-') t.remove_prefix(1);
    // The exponent is parsed by hand. The loop stops once it passes 100000, which keeps the long
    // from overflowing and is far beyond any double range.
    std::size_t epos = t.find_first_of("eE");
    long exp10 = 0;
    if (epos != std::string_view::npos) {
      std::string_view e = t.substr(epos + 1);
      bool neg = !e.empty() && e[0] == '-';
      if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
      for (char ch : e) {
        exp10 = exp10 * 10 + (ch - '0');
        if (exp10 > 100000) break;
      }
      if (neg) exp10 = -exp10;
      t = t.substr(0, epos);
    }
    std::size_t dot = t.find('.');
    std::string_view ip = t.substr(0, dot);
    std::string_view fp = dot == std::string_view::npos ? std::string_view{} : t.substr(dot + 1);
    // The magnitude is the decimal exponent of the leading significant digit, plus one for whole
    // numbers: "1e400" gives 1 + 400 = 401 (too big), while "1e-400" gives -399.
    std::size_t lead = ip.find_first_not_of('0');
    long magnitude;
    if (lead != std::string_view::npos) {
      magnitude = static_cast<long>(ip.size() - lead) + exp10;
    } else {
      std::size_t z = fp.find_first_not_of('0');
      // When the integer part is all zeros, the first non-zero fraction digit sets the magnitude,
      // so "0.001e-400" gives -400 - 2. A value with no non-zero digit at all gets a very low
      // magnitude and reads as zero.
      magnitude = z == std::string_view::npos ? -1000000 : exp10 - static_cast<long>(z);
    }
    if (magnitude > 0) return fail_here("number out of range");
    value = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc{}) {
    return fail_here("invalid number");
  }
  out.kind = Number::F64;
  out.f = value;
  return true;
}

// Only whitespace may come before the colon.
bool JsonReader::parse_object_colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  if (c < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

// Called after the elements, to consume the closing bracket. A comma here means more elements were
// given than were read: a `]` right after that comma is reported as a trailing comma, and anything
// else as trailing characters.
bool JsonReader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    if (peek_ws() == ']') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
  }
  if (c < 0) return fail_peek("EOF while parsing a list");
  return fail_peek("trailing characters");
}

// A comma before the closing brace is reported as a trailing comma.
bool JsonReader::end_map() {
  int c = peek_ws();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("trailing characters");
}

// Sets more to true when an element follows and leaves the reader at that element. The first
// element needs no comma and is not checked here: whatever is there is left for the element
// reader. Every later element must be preceded by a comma.
bool JsonReader::has_next_element(bool& first, bool& more) {
  int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a list");
  more = false;
  if (c == ']') return true;
  if (first) {
    first = false;
    more = true;
    return true;
  }
  if (c == ',') {
    eat();
    int d = peek_ws();
    if (d == ']') return fail_peek("trailing comma");
    if (d < 0) return fail_peek("EOF while parsing a value");
    more = true;
    return true;
  }
  return fail_peek("expected `,` or `]`");
}

// On success with more set, key holds the decoded key and the reader stands just before the colon;
// more false means the closing brace is next and has not been consumed.
bool JsonReader::next_key(bool& first, bool& more, std::string& key) {
  more = false;
  int c = peek_ws();
  if (c == '}') return true;
  // A comma is only allowed between members; a comma before the first member falls through and is
  // reported as a key that is not a string.
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c < 0) {
    return fail_peek("EOF while parsing an object");
  } else if (first) {
    first = false;
  } else {
    return fail_peek("expected `,` or `}`");
  }
  if (c == '"') {
    eat();
    if (!parse_str(key)) return false;
    more = true;
    return true;
  }
  // A brace right after a comma is reported as a trailing comma.
  if (c == '}') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing a value");
  return fail_peek("key must be a string");
}

// ---- values ---------------------------------------------------------------

bool JsonReader::fail_invalid_type(std::string_view expected) {
  // Reads the whole offending scalar so the message can quote it, which places the error just
  // after that token. A bracket is only named and not consumed; anything that cannot start a value
  // gets a syntax error instead.
  int c = peek_ws();
  std::string found;
  Number n;
  std::string s;
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      bool positive = c != '-';
      if (!positive) eat();
      if (!parse_number(positive, n)) return false;
      if (n.kind == Number::U64)
        found = format("integer `{}`", n.u);
      else if (n.kind == Number::I64)
        found = format("integer `{}`", n.i);
      else
        found = format("floating point `{}`", json_format_f64(n.f));
      break;
    }
    case '"':
      eat();
      if (!parse_str(s)) return false;
      found = "string " + debug_quoted(s);
      break;
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return fail_peek("expected value");
  }
  // Recorded without a position, then placed at once at the current position, after the scalar
  // that was read.
  fail(format("invalid type: {}, expected {}", found, expected));
  fix_position();
  return false;
}

// The expected text is passed on so that a non-number is reported against the caller's type name.
bool JsonReader::read_number(Number& out, std::string_view expected) {
  int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c == '-') {
    eat();
    return parse_number(false, out);
  }
  if (is_digit(c)) return parse_number(true, out);
  return fail_invalid_type(expected);
}

// Only U64 values up to max are accepted. A negative integer is reported as an invalid value, and
// any floating-point value, "-0" included, as an invalid type.
template <class T>
bool JsonReader::read_unsigned(T& out, std::uint64_t max, std::string_view name) {
  Number n;
  if (!read_number(n, name)) return false;
  if (n.kind == Number::U64 && n.u <= max) {
    out = static_cast<T>(n.u);
    return true;
  }
  if (n.kind == Number::U64)
    fail(format("invalid value: integer `{}`, expected {}", n.u, name));
  else if (n.kind == Number::I64)
    fail(format("invalid value: integer `{}`, expected {}", n.i, name));
  else
    fail(format("invalid type: floating point `{}`, expected {}", json_format_f64(n.f), name));
  fix_position();
  return false;
}

bool JsonReader::read_u8(std::uint8_t& out) { return read_unsigned(out, 0xFF, "u8"); }
bool JsonReader::read_u16(std::uint16_t& out) { return read_unsigned(out, 0xFFFF, "u16"); }
bool JsonReader::read_u32(std::uint32_t& out) { return read_unsigned(out, 0xFFFFFFFFu, "u32"); }
bool JsonReader::read_u64(std::uint64_t& out) {
  return read_unsigned(out, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// U64 values up to the i64 maximum are also accepted; a U64 above it is reported as an invalid
// value.
bool JsonReader::read_i64(std::int64_t& out) {
  Number n;
  if (!read_number(n, "i64")) return false;
  if (n.kind == Number::I64) {
    out = n.i;
    return true;
  }
  if (n.kind == Number::U64 && n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(n.u);
    return true;
  }
  if (n.kind == Number::U64)
    fail(format("invalid value: integer `{}`, expected i64", n.u));
  else
    fail(format("invalid type: floating point `{}`, expected i64", json_format_f64(n.f)));
  fix_position();
  return false;
}

bool JsonReader::read_i32(std::int32_t& out) {
  Number n;
  if (!read_number(n, "i32")) return false;
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (n.kind == Number::U64 && n.u <= static_cast<std::uint64_t>(hi)) {
    out = static_cast<std::int32_t>(n.u);
    return true;
  }
  // I64 values only come from negative text, so only the lower bound needs checking.
  if (n.kind == Number::I64 && n.i >= lo) {
    out = static_cast<std::int32_t>(n.i);
    return true;
  }
  if (n.kind == Number::U64)
    fail(format("invalid value: integer `{}`, expected i32", n.u));
  else if (n.kind == Number::I64)
    fail(format("invalid value: integer `{}`, expected i32", n.i));
  else
    fail(format("invalid type: floating point `{}`, expected i32", json_format_f64(n.f)));
  fix_position();
  return false;
}

bool JsonReader::read_f64(double& out) {
  Number n;
  if (!read_number(n, "f64")) return false;
  // Every numeric form is accepted; integers above 2^53 may round.
  out = n.kind == Number::U64 ? static_cast<double>(n.u) : n.kind == Number::I64 ? static_cast<double>(n.i) : n.f;
  return true;
}

bool JsonReader::read_string(std::string& out, std::string_view expected) {
  int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c == '"') {
    eat();
    return parse_str(out);
  }
  return fail_invalid_type(expected);
}

// out is set before the rest of the keyword is checked, so it may be written even when the call
// fails.
bool JsonReader::read_bool(bool& out) {
  int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c == 't') {
    eat();
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    eat();
    out = false;
    return parse_ident("alse");
  }
  return fail_invalid_type("a boolean");
}

// Consumes the value only when it is null; otherwise nothing is consumed, was_null stays false and
// the caller reads the value itself.
bool JsonReader::read_null(bool& was_null) {
  was_null = false;
  if (peek_ws() != 'n') return true;
  eat();
  if (!parse_ident("ull")) return false;
  was_null = true;
  return true;
}

// With out null, the value is checked and skipped without building a tree; skip_value relies on
// this.
bool JsonReader::parse_any(JsonValue* out) {
  int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      if (out) *out = JsonValue();
      return true;
    case 't':
    case 'f':
      eat();
      if (!parse_ident(c == 't' ? "rue" : "alse")) return false;
      if (out) *out = JsonValue(c == 't');
      return true;
    case '"': {
      eat();
      std::string s;
      if (!parse_str(s)) return false;
      if (out) *out = JsonValue(std::move(s));
      return true;
    }
    case '[': {
      if (!enter()) return false;
      eat();
      JsonValue::Array arr;
      bool first = true, more = true, ok = true;
      while (ok) {
        ok = has_next_element(first, more);
        if (!ok || !more) break;
        JsonValue elem;
        // Elements are built only when a result is wanted, so skipping stays cheap.
        ok = parse_any(out ? &elem : nullptr);
        if (ok && out) arr.push_back(std::move(elem));
      }
      // Depth is restored and the closing bracket is checked even after an element failed, so a
      // content error from inside is placed after the `]`; a second error is ignored because the
      // first one wins.
      leave();
      if (!end_seq() || !ok) return false;
      if (out) *out = JsonValue(std::move(arr));
      return true;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      JsonValue::Object obj;
      bool first = true, more = true, ok = true;
      std::string key;
      while (ok) {
        ok = next_key(first, more, key);
        if (!ok || !more) break;
        ok = parse_object_colon();
        if (!ok) break;
        JsonValue v;
        ok = parse_any(out ? &v : nullptr);
        // A repeated key keeps the value that came last.
        if (ok && out) obj.insert_or_assign(std::move(key), std::move(v));
      }
      leave();
      if (!end_map() || !ok) return false;
      if (out) *out = JsonValue(std::move(obj));
      return true;
    }
    default: break;
  }
  // A number is handled after the switch; its minus sign is consumed first, as parse_number
  // expects.
  if (c == '-' || is_digit(c)) {
    bool positive = c != '-';
    if (!positive) eat();
    Number n;
    if (!parse_number(positive, n)) return false;
    if (out) {
      if (n.kind == Number::U64)
        *out = JsonValue(n.u);
      else if (n.kind == Number::I64)
        *out = JsonValue(static_cast<long long>(n.i));
      else
        *out = JsonValue(n.f);
    }
    return true;
  }
  return fail_peek("expected value");
}

bool JsonReader::read_value(JsonValue& out) { return parse_any(&out); }
bool JsonReader::skip_value() { return parse_any(nullptr); }

// An earlier failure is reported as is; otherwise only whitespace may remain.
bool JsonReader::finish() {
  if (failed_) return false;
  if (peek_ws() >= 0) return fail_peek("trailing characters");
  return true;
}

// ---- composites -----------------------------------------------------------

bool JsonReader::read_struct(std::string_view name, std::span<const JsonMember> members,
                             FunctionRef<bool(std::size_t)> read_member) {
  // Accepts a struct written either as an array, with members by position, or as an object, with
  // members by name. read_member(i) reads the value of member i.
  int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '[' && c != '{') return fail_invalid_type(format("struct {}", name));
  if (!enter()) return false;
  eat();
  bool ok = true;
  const std::size_t n = members.size();
  // Positional form: a missing required member is an invalid length error. A missing optional
  // member is skipped, and the closing bracket keeps reporting no more elements for the rest.
  // Extra elements end up in end_seq as trailing characters.
  if (c == '[') {
    bool first = true;
    for (std::size_t i = 0; ok && i < n; ++i) {
      bool more;
      ok = has_next_element(first, more);
      if (!ok) break;
      if (more) {
        ok = read_member(i);
      } else if (members[i].required) {
        ok = fail(format("invalid length {}, expected struct {} with {} element{}", i, name, n, n == 1 ? "" : "s"));
      }
    }
    leave();
    bool closed = end_seq();
    ok = ok && closed;
  } else {
    std::vector<bool> seen(n, false);
    bool first = true, more = true;
    std::string key;
    while (ok) {
      ok = next_key(first, more, key);
      if (!ok || !more) break;
      // Linear search over member names, matched by exact bytes.
      std::size_t i = 0;
      while (i < n && members[i].name != key) ++i;
      if (i < n) {
        // The break stops before the colon; end_map then records nothing new, so the duplicate
        // error is placed just after the repeated key.
        if (seen[i]) {
          ok = fail(format("duplicate field `{}`", members[i].name));
          break;
        }
        seen[i] = true;
        ok = parse_object_colon() && read_member(i);
      } else {
        // Unknown keys are skipped whatever their value.
        ok = parse_object_colon() && skip_value();
      }
    }
    // Missing required members are checked only after all keys have been read, and only the first
    // missing member is named.
    for (std::size_t i = 0; ok && i < n; ++i)
      if (members[i].required && !seen[i]) ok = fail(format("missing field `{}`", members[i].name));
    leave();
    bool closed = end_map();
    ok = ok && closed;
  }
  // Content errors found above are placed here, after the closing bracket when it was consumed.
  if (!ok) fix_position();
  return ok;
}

// read_element must read exactly one value each time it is called; the count is open.
bool JsonReader::read_seq(FunctionRef<bool()> read_element, std::string_view expected) {
  int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '[') return fail_invalid_type(expected);
  if (!enter()) return false;
  eat();
  bool first = true, more = true, ok = true;
  while (ok) {
    ok = has_next_element(first, more);
    if (!ok || !more) break;
    ok = read_element();
  }
  leave();
  bool closed = end_seq();
  ok = ok && closed;
  if (!ok) fix_position();
  return ok;
}

// Exactly n elements are read; fewer give an invalid length error placed after the `]`, and more
// give trailing characters from end_seq.
bool JsonReader::read_fixed_array(std::size_t n, FunctionRef<bool(std::size_t)> read_element,
                                  std::string_view expected) {
  int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '[') return fail_invalid_type(expected);
  if (!enter()) return false;
  eat();
  bool first = true, ok = true;
  for (std::size_t i = 0; ok && i < n; ++i) {
    bool more;
    ok = has_next_element(first, more);
    if (!ok) break;
    if (!more) {
      ok = fail(format("invalid length {}, expected {}", i, expected));
      break;
    }
    ok = read_element(i);
  }
  leave();
  bool closed = end_seq();
  ok = ok && closed;
  if (!ok) fix_position();
  return ok;
}

// The key is moved into read_entry, and the callback must also read the entry's value.
bool JsonReader::read_map(FunctionRef<bool(std::string&&)> read_entry, std::string_view expected) {
  int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '{') return fail_invalid_type(expected);
  if (!enter()) return false;
  eat();
  bool first = true, more = true, ok = true;
  std::string key;
  while (ok) {
    ok = next_key(first, more, key);
    if (!ok || !more) break;
    ok = parse_object_colon() && read_entry(std::move(key));
    key.clear();
  }
  leave();
  bool closed = end_map();
  ok = ok && closed;
  if (!ok) fix_position();
  return ok;
}

// The match is exact and case-sensitive, and the first equal word gives the index; an unknown word
// is reported just after its closing quote.
bool JsonReader::read_identifier(std::span<const std::string_view> words, std::size_t& index) {
  int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '"') return fail_invalid_type("variant identifier");
  eat();
  std::string word;
  if (!parse_str(word)) return false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) {
      index = i;
      return true;
    }
  }
  fail(format("unknown variant `{}`, expected {}", word, one_of(words)));
  fix_position();
  return false;
}

// A unit variant may be written as "Name" or as {"Name": null}; any other shape is a syntax error.
bool JsonReader::read_enum(std::span<const std::string_view> words, std::size_t& index) {
  int c = peek_ws();
  if (c == '"') return read_identifier(words, index);
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '{') return fail_peek("expected value");
  if (!enter()) return false;
  eat();
  if (!read_identifier(words, index) || !parse_object_colon()) return false;
  // The variant carries no data: its value must be null.
  int v = peek_ws();
  if (v < 0) return fail_peek("EOF while parsing a value");
  // A variant carrying data is rejected here as an invalid type against unit.
  if (v != 'n') return fail_invalid_type("unit");
  eat();
  if (!parse_ident("ull")) return false;
  leave();
  // Only the one key is allowed; a second member or anything else before the closing brace is an
  // error.
  int e = peek_ws();
  if (e == '}') {
    eat();
    return true;
  }
  if (e < 0) return fail_here("EOF while parsing an object");
  return fail_here("expected value");
}

}  // namespace vorn
