// Compact JSON writing: the escaping every peer expects, the float layout
// with the shortest round-trip digits, and the streaming JsonWriter.
#include <charconv>
#include <cmath>
#include <cstring>

#include "vorn/base/json.hpp"
#include "vorn/base/utf8.hpp"

namespace vorn {

namespace {

// Whether any of eight bytes is a control character, '"' or '\\'; may say
// yes for other bytes next to a byte of 0x80 or more, never no for these.
bool needs_escape8(const char* p) {
  std::uint64_t x;
  // memcpy reads the eight bytes whatever their alignment. Byte order does not matter, because
  // each test looks at every byte of the word.
  std::memcpy(&x, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  // Subtracting n from every byte sets a byte's high bit when that byte was below n. The "& ~v"
  // step drops bytes whose own high bit was already set, and the borrow this can cause is what
  // gives the false yes next to high bytes.
  auto has_less = [&](std::uint64_t v, std::uint64_t n) { return ((v - ones * n) & ~v & highs) != 0; };
  // XOR turns each byte equal to '"' or '\\' into zero, and "less than 1" then finds the zero
  // byte.
  return has_less(x, 0x20) || has_less(x ^ (ones * '"'), 1) || has_less(x ^ (ones * '\\'), 1);
}

// The bytes from run up to i need no escape and are appended as one slice. Bytes of 0x80 or more
// pass through unchanged, so the text must already be valid UTF-8.
void append_escaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Eight bytes at a time while none of them needs an escape: texts run to
    // megabytes (base64 snapshots) with nothing to escape at all.
    while (i + 8 <= s.size() && !needs_escape8(s.data() + i)) i += 8;
    // The word skip can land exactly on the end, and the tail is then flushed after the loop.
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(s.substr(run));
}

}  // namespace

void json_append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // Invalid UTF-8 is first made valid by utf8_lossy, so the escaper only ever sees well-formed
  // text.
  if (utf8_is_valid(text))
    append_escaped(out, text);
  else
    append_escaped(out, utf8_lossy(text));
  out.push_back('"');
}

void json_append_u64(std::string& out, std::uint64_t v) {
  // 24 bytes hold the longest result, which is 20 characters for either UINT64_MAX or INT64_MIN.
  // to_chars writes no terminator, so only the bytes up to r.ptr are appended.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void json_append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string json_format_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  // from_chars does not accept a leading '+', so it is skipped; "-03" parses as -3.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
  // The value is digits * 10^k with kk digits before the decimal point.
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;
  int k = kk - length;
  // An integer value with up to 16 digits is printed in full. For example, 1e15 has kk=16 and
  // becomes "1000000000000000.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

void json_append_f64(std::string& out, double v) {
  // JSON has no literal for NaN or the infinities, so they become null here, and json_format_f64's
  // own spellings never reach a document.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  out += json_format_f64(v);
}

// has_items_ holds one flag per open container, and the flag says whether a value has already been
// written in it. For example, begin_object, key("a"), u64(1), key("b"), u64(2), end_object gives
// {"a":1,"b":2}. The comma comes before "b", and no comma comes after either colon, because key()
// already set the flag.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  // This pops the flag that begin_object pushed. With an empty stack, only the brace is written.
  if (!has_items_.empty()) has_items_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  if (!has_items_.empty()) has_items_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  // The separator goes before the key, not before its value. after_key_ then makes the next value
  // skip the separator step.
  before_value();
  json_append_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  before_value();
  json_append_string(out_, s);
  return *this;
}

JsonWriter& JsonWriter::u64(std::uint64_t v) {
  before_value();
  json_append_u64(out_, v);
  return *this;
}

JsonWriter& JsonWriter::i64(std::int64_t v) {
  before_value();
  json_append_i64(out_, v);
  return *this;
}

JsonWriter& JsonWriter::f64(double v) {
  before_value();
  json_append_f64(out_, v);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::value(const JsonValue& v) {
  before_value();
  // v writes its whole text, nested containers included, without touching has_items_.
  v.write_to(out_);
  return *this;
}

}  // namespace vorn
