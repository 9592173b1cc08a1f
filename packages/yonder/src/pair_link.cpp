// Pairing links: minting, parsing and the share web address.
#include "vorn/yonder/pair_link.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "vorn/base/base64.hpp"
#include "vorn/base/percent.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/quillon/unicode.hpp"
#include "unicode_alnum.hpp"

namespace vorn::yonder {
namespace {

// Uppercase hex digits for %XX escapes.
constexpr char kHex[] = "0123456789ABCDEF";

// High nibble, then low nibble: the byte 0x2F becomes "%2F".
void append_escape(std::string& out, unsigned char b) {
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

// A field's value: percent escapes decoded, then UTF-8 required.
Result<std::string> decode_field(std::string_view v) {
  // A percent-decoding error passes through unchanged; the UTF-8 check runs only on a successful
  // decode.
  auto out = percent_decode(v);
  if (out.ok() && !utf8_is_valid(*out)) return make_error("field is not UTF-8");
  return out;
}

// Non-empty, without white space or control characters (C0, DEL, C1).
bool is_plain_token(std::string_view s) {
  // Walks code points: below 32 is C0, 127 to 159 is DEL plus C1, and any white space also rejects
  // the token.
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size();) {
    Utf8Char c = utf8_decode_one(s.substr(i));
    i += c.len;
    char32_t cp = c.code_point;
    if (cp < 32 || (cp >= 127 && cp <= 159) || quillon::is_white_space(cp)) return false;
  }
  return true;
}

std::optional<std::uint32_t> parse_version(std::string_view v) {
  // One leading '+' is allowed, then digits only; an empty remainder fails.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so the 64-bit accumulator never exceeds UINT32_MAX times 10 plus
    // 9. Example: "4294967296" fails on its last digit.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

std::optional<Key32> decode_key(std::string_view text) {
  // Accepts only base64url text that decodes to exactly 32 bytes.
  auto raw = base64url_decode(text);
  if (!raw.ok() || raw->size() != 32) return std::nullopt;
  Key32 k{};
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

std::string key_text(const Key32& k) { return base64url_encode(std::string(k.begin(), k.end())); }

// Letters and digits of any script stay (in UTF-8); every byte of anything
// else becomes %XX.
std::string fragment_encode(std::string_view text) {
  // Example: "é!" keeps "é" as its two UTF-8 bytes and turns "!" into "%21". A sequence that does
  // not decode has each of its bytes escaped.
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = utf8_decode_one(text.substr(i));
    if (c.ok && is_unicode_alnum(c.code_point)) {
      out.append(text.substr(i, c.len));
    } else {
      for (std::size_t j = 0; j < c.len; ++j) append_escape(out, static_cast<unsigned char>(text[i + j]));
    }
    i += c.len;
  }
  return out;
}

}  // namespace

Result<PairLink> parse_pair_url(std::string_view text) {
  // Surrounding white space is trimmed first. After that, the text must start with kPairLinkPrefix
  // and must have something after it.
  text = quillon::trim_white_space(text);
  if (text.size() < kPairLinkPrefix.size() || text.substr(0, kPairLinkPrefix.size()) != kPairLinkPrefix)
    return make_error("not a vorn://yonder/pair URL");
  if (text.size() == kPairLinkPrefix.size()) return make_error("empty query");

  constexpr std::string_view keys = "vrchkn";
  std::array<std::optional<std::string>, 6> values;
  std::string_view rest = text.substr(kPairLinkPrefix.size());
  // Splits the query on '&'. Every part needs an '=', even parts with keys that are ignored. Only
  // the one-letter keys v, r, c, h, k and n are kept, and any other key is skipped.
  while (true) {
    std::size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) return make_error("query part without '='");
    std::string_view key = part.substr(0, eq);
    // The slot is the key's position in "vrchkn", which matches the order of values and of the
    // structured binding below.
    std::size_t slot = key.size() == 1 ? keys.find(key[0]) : std::string_view::npos;
    if (slot != std::string_view::npos) {
      // A repeated known key is rejected, not overwritten.
      if (values[slot]) return make_error("duplicate query parameter");
      auto value = decode_field(part.substr(eq + 1));
      if (!value.ok()) return std::move(value).error();
      values[slot] = std::move(value).value();
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }

  PairLink link;
  auto& [v, r, c, h, k, n] = values;
  if (!v) return make_error("missing v");
  auto version = parse_version(*v);
  if (!version) return make_error("v is not a number");
  // Only payload version 1 is accepted, the same version mint_pair_url writes.
  if (*version != 1) return make_error("unsupported payload version");
  link.version = *version;
  if (!r) return make_error("missing r");
  if (!is_plain_token(*r)) return make_error("relay host is empty or malformed");
  if (!c) return make_error("missing c");
  if (!is_plain_token(*c)) return make_error("code is empty or malformed");
  if (!h) return make_error("missing h");
  // h is checked to decode to a 32-byte key but is stored as its original text.
  if (!decode_key(*h)) return make_error("h is not a 32-byte base64url device_id");
  if (!k) return make_error("missing k");
  auto key = decode_key(*k);
  if (!key) return make_error("k is not a 32-byte base64url key");
  // n only has to be present; an empty name passes.
  if (!n) return make_error("missing n");
  link.relay_host = std::move(*r);
  link.code = std::move(*c);
  link.host_device_id = std::move(*h);
  link.key = *key;
  link.name = std::move(*n);
  return link;
}

// Writes the fields in the order v, r, c, h, k, n, each percent-encoded, so parse_pair_url reads
// back the same values.
std::string mint_pair_url(std::string_view relay_host, std::string_view code, const Key32& host_sign_pk,
                          const Key32& key, std::string_view name) {
  std::string out(kPairLinkPrefix);
  out += "v=1&r=" + percent_encode_component(relay_host);
  out += "&c=" + percent_encode_component(code);
  out += "&h=" + percent_encode_component(key_text(host_sign_pk));
  out += "&k=" + percent_encode_component(key_text(key));
  out += "&n=" + percent_encode_component(name);
  return out;
}

// Text that does not parse as a pair link is returned unchanged. The code goes in the path, and
// the rest goes in the fragment.
std::string share_url_from_pair_link(std::string_view text) {
  auto link = parse_pair_url(text);
  if (!link.ok()) return std::string(text);
  std::string base;
  if (link->relay_host.find("://") != std::string::npos) {
    std::string_view host = link->relay_host;
    while (!host.empty() && host.back() == '/') host.remove_suffix(1);
    base = host;
  } else {
    base = "https://" + link->relay_host;
  }
  return base + "/s/" + link->code + "#v=" + fragment_encode(std::to_string(link->version)) +
         "&h=" + fragment_encode(link->host_device_id) + "&k=" + fragment_encode(key_text(link->key)) +
         "&n=" + fragment_encode(link->name);
}

}  // namespace vorn::yonder
