// Base64 in both alphabets, with canonical-only decoding so that one byte
// string has exactly one accepted text.
#include "vorn/base/base64.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "vorn/base/format.hpp"

namespace vorn {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every 12 bits of input as the two characters they encode.
struct PairTable {
  std::uint16_t pair[4096];
  explicit PairTable(const char* alphabet) {
    for (unsigned v = 0; v < 4096; ++v)
      pair[v] = std::uint16_t(static_cast<unsigned char>(alphabet[v >> 6]) |
                              static_cast<unsigned char>(alphabet[v & 63]) << 8);
  }
};

const PairTable& pairs_for(const char* alphabet) {
  static const PairTable standard(kStd);
  static const PairTable url(kUrl);
  return alphabet == kStd ? standard : url;
}

// Encoded a block at a time through a small buffer: snapshots run to
// megabytes, and growing the output by resize would clear it first. Six
// input bytes (read as eight) make eight characters through two lookups of
// a table of pairs.
void encode_append(std::string& out, std::string_view in, const char* alphabet, bool pad) {
  const std::size_t whole = in.size() / 3;
  const std::size_t rest = in.size() - 3 * whole;
  out.reserve(out.size() + 4 * whole + 4);
  const auto* b = reinterpret_cast<const unsigned char*>(in.data());
  const std::uint16_t* pair = pairs_for(alphabet).pair;
  char block[4096];
  for (std::size_t done = 0; done < whole;) {
    const std::size_t n = std::min(whole - done, sizeof block / 4);
    char* p = block;
    std::size_t k = 0;
    // Eight bytes are read for six: the last groups go the plain way.
    for (; k + 2 <= n && 3 * (done + k) + 8 <= in.size(); k += 2, b += 6, p += 8) {
      std::uint64_t x;
      std::memcpy(&x, b, 8);
      x = __builtin_bswap64(x);
      const std::uint64_t chars = std::uint64_t(pair[x >> 52]) | std::uint64_t(pair[(x >> 40) & 0xFFF]) << 16 |
                                  std::uint64_t(pair[(x >> 28) & 0xFFF]) << 32 |
                                  std::uint64_t(pair[(x >> 16) & 0xFFF]) << 48;
      std::memcpy(p, &chars, 8);
    }
    for (; k < n; ++k, b += 3, p += 4) {
      const unsigned v = (unsigned(b[0]) << 16) | (unsigned(b[1]) << 8) | b[2];
      std::memcpy(p, &pair[v >> 12], 2);
      std::memcpy(p + 2, &pair[v & 0xFFF], 2);
    }
    out.append(block, 4 * n);
    done += n;
  }
  if (rest == 0) return;
  const unsigned v = (unsigned(b[0]) << 16) | (rest == 2 ? unsigned(b[1]) << 8 : 0u);
  out.push_back(alphabet[v >> 18]);
  out.push_back(alphabet[(v >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  if (pad) out.append(3 - rest, '=');
}

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  encode_append(out, in, alphabet, pad);
  return out;
}

int value_of(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

Result<std::string> decode(std::string_view text, bool url) {
  std::size_t data_len = text.size();
  if (!url) {
    if (text.size() % 4 != 0) return make_error("invalid base64: length is not a multiple of 4");
    std::size_t pads = 0;
    while (pads < 2 && data_len > 0 && text[data_len - 1] == '=') {
      --data_len;
      ++pads;
    }
  }
  if (data_len % 4 == 1) return make_error("invalid base64: bad length");
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    int v = value_of(text[i], url);
    if (v < 0) {
      if (text[i] == '=') return make_error(format("invalid base64: bad padding at offset {}", i));
      return make_error(format("invalid base64: bad character at offset {}", i));
    }
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits left over after the last whole byte must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return make_error("invalid base64: non-zero trailing bits");
  return out;
}

}  // namespace

void base64_encode_append(std::string& out, std::string_view bytes) { encode_append(out, bytes, kStd, true); }

void base64_encode_in_place(std::string& text, std::size_t front) {
  const std::size_t n = text.size();
  const std::size_t whole = n / 3;
  const std::size_t rest = n - 3 * whole;
  const std::size_t encoded = 4 * whole + (rest ? 4 : 0);
  text.resize(front + encoded);
  char* d = text.data();
  const auto* b = reinterpret_cast<const unsigned char*>(d);
  const std::uint16_t* pair = pairs_for(kStd).pair;
  // Group i is read from [3i, 3i + 3) and written to [front + 4i, front + 4i + 4);
  // going down from the last, every write lands at or above what is still unread.
  char* p = d + front + encoded;
  if (rest != 0) {
    const unsigned v = (unsigned(b[3 * whole]) << 16) | (rest == 2 ? unsigned(b[3 * whole + 1]) << 8 : 0u);
    p -= 4;
    p[0] = kStd[v >> 18];
    p[1] = kStd[(v >> 12) & 63];
    p[2] = rest == 2 ? kStd[(v >> 6) & 63] : '=';
    p[3] = '=';
  }
  for (std::size_t i = whole; i-- > 0;) {
    const unsigned v = (unsigned(b[3 * i]) << 16) | (unsigned(b[3 * i + 1]) << 8) | b[3 * i + 2];
    p -= 4;
    std::memcpy(p, &pair[v >> 12], 2);
    std::memcpy(p + 2, &pair[v & 0xFFF], 2);
  }
  std::memset(d, 0, std::min(front, n));
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }
Result<std::string> base64_decode(std::string_view text) { return decode(text, false); }
Result<std::string> base64url_decode(std::string_view text) { return decode(text, true); }

}  // namespace vorn
