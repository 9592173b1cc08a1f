// UTF-8 decoding by the table of well-formed byte sequences, so that lossy
// conversion replaces exactly the maximal invalid subparts.
#include "vorn/base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vorn {

namespace {

// The accepted range of the second byte after a given lead byte; the later
// continuation bytes are always 0x80..0xBF.
bool second_byte_ok(unsigned char lead, unsigned char b) {
  // E0 and F0 refuse overlong forms, ED refuses the surrogates D800..DFFF, and F4 refuses values
  // above 10FFFF.
  if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;
  if (lead == 0xED) return b >= 0x80 && b <= 0x9F;
  if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
  if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;
  return b >= 0x80 && b <= 0xBF;
}

std::size_t sequence_length(unsigned char lead) {
  // C0, C1, F5..FF and bare continuation bytes get 0, which means they cannot start a sequence.
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Decodes at the front; `truncated` tells that the input ended inside an
// otherwise well-formed prefix.
Utf8Char decode(std::string_view s, bool& truncated) {
  truncated = false;
  auto lead = static_cast<unsigned char>(s[0]);
  std::size_t need = sequence_length(lead);
  if (need == 1) return {lead, 1, true};
  // A bad lead byte is one invalid subpart of length 1.
  if (need == 0) return {0xFFFD, 1, false};
  // These masks keep the payload bits of the lead byte: 5, 4 or 3 bits for lengths 2, 3 and 4.
  char32_t cp = lead & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= s.size()) {
      truncated = true;
      return {0xFFFD, i, false};
    }
    auto b = static_cast<unsigned char>(s[i]);
    bool good = i == 1 ? second_byte_ok(lead, b) : (b >= 0x80 && b <= 0xBF);
    // The bad byte is not counted in len, so the next decode starts at it. For example, "\xE0\x80"
    // fails at 0x80 (below 0xA0) with len 1, and 0x80 then fails on its own.
    if (!good) return {0xFFFD, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need, true};
}

}  // namespace

Utf8Char utf8_decode_one(std::string_view bytes) {
  // Empty input reports len 0. Loops that advance by len must test for emptiness first, as
  // utf8_char_count does.
  if (bytes.empty()) return {0xFFFD, 0, false};
  bool truncated;
  return decode(bytes, truncated);
}

std::optional<Utf8Error> utf8_validate(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII eight bytes at a time.
    std::uint64_t word;
    // The comma expression loads the word and then tests all eight high bits at once.
    if (i + 8 <= bytes.size() && (std::memcpy(&word, bytes.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    bool truncated;
    Utf8Char c = decode(bytes.substr(i), truncated);
    if (!c.ok) {
      Utf8Error e;
      e.valid_up_to = i;
      // error_len is set only for a complete bad sequence. At a truncated end it is left as
      // default-constructed.
      if (!truncated) e.error_len = c.len;
      return e;
    }
    i += c.len;
  }
  return std::nullopt;
}

bool utf8_is_valid(std::string_view bytes) { return !utf8_validate(bytes).has_value(); }

void utf8_append(std::string& out, char32_t cp) {
  // Surrogates and values above 0x10FFFF are written as U+FFFD.
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
  if (cp > 0x10FFFF) cp = 0xFFFD;
  // The length is chosen by magnitude. For example, U+20AC is below 0x10000 and becomes E2 82 AC.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Each ASCII run is copied in one append, valid multibyte sequences are copied unchanged, and each
// maximal invalid subpart becomes one U+FFFD. For example, a trailing "\xE2\x82" is two bytes but
// gives one replacement.
void utf8_append_lossy(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t run = i;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    out.append(bytes.substr(i, run - i));
    i = run;
    if (i >= bytes.size()) break;
    bool truncated;
    Utf8Char c = decode(bytes.substr(i), truncated);
    if (c.ok)
      out.append(bytes.substr(i, c.len));
    else
      out.append("\xEF\xBF\xBD");
    i += c.len;
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  utf8_append_lossy(out, bytes);
  return out;
}

std::size_t utf8_char_count(std::string_view bytes) {
  // Each invalid subpart counts as one character. Non-empty input always decodes with len of at
  // least 1, so the loop ends.
  std::size_t n = 0;
  while (!bytes.empty()) {
    bytes.remove_prefix(utf8_decode_one(bytes).len);
    ++n;
  }
  return n;
}

std::string debug_quoted(std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\"";
  while (!text.empty()) {
    Utf8Char c = utf8_decode_one(text);
    std::string_view raw = text.substr(0, c.len);
    text.remove_prefix(c.len);
    if (!c.ok) {
      for (unsigned char b : raw) {
        out += "\\x";
        out += digits[b >> 4];
        out += digits[b & 0xf];
      }
      continue;
    }
    switch (c.code_point) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c.code_point < 0x20 || (c.code_point >= 0x7f && c.code_point < 0xa0)) {
          std::string hex;
          // The digits are built from the low end. The hex.empty() test would yield "0" for zero,
          // although NUL is already handled above.
          for (auto v = static_cast<uint32_t>(c.code_point); v != 0 || hex.empty(); v >>= 4)
            hex.insert(hex.begin(), digits[v & 0xf]);
          out += "\\u{" + hex + "}";
        } else {
          out.append(raw);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace vorn
