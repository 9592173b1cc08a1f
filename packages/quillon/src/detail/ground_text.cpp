// Ground-text scanning: finds where a run of printable UTF-8 ends (a control,
// ESC, a C1 encoding, invalid or cut-off UTF-8) with a 16-byte-wide scan for
// the ASCII case, which is most terminal output.
#include "vorn/quillon/detail/ground_text.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorn::quillon::detail {

namespace {
inline bool is_cont(uint8_t b) { return (b & 0xC0) == 0x80; }

// Inlined into the scan below; utf8_step is the out-of-line form.
inline Utf8Step step(const uint8_t* p, size_t n) {
  const uint8_t b0 = p[0];
  if (b0 < 0x80) return {Utf8Step::Ok, 1, b0};
  if (b0 < 0xC2) return {Utf8Step::Invalid, 1, 0xFFFD};
  if (b0 < 0xE0) {
    if (n < 2) return {Utf8Step::Incomplete, 1, 0};
    if (!is_cont(p[1])) return {Utf8Step::Invalid, 1, 0xFFFD};
    return {Utf8Step::Ok, 2, static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F))};
  }
  if (b0 < 0xF0) {
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (n < 2) return {Utf8Step::Incomplete, 1, 0};
    if (p[1] < lo || p[1] > hi) return {Utf8Step::Invalid, 1, 0xFFFD};
    if (n < 3) return {Utf8Step::Incomplete, 2, 0};
    if (!is_cont(p[2])) return {Utf8Step::Invalid, 2, 0xFFFD};
    return {Utf8Step::Ok, 3, static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F))};
  }
  if (b0 < 0xF5) {
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    if (n < 2) return {Utf8Step::Incomplete, 1, 0};
    if (p[1] < lo || p[1] > hi) return {Utf8Step::Invalid, 1, 0xFFFD};
    if (n < 3) return {Utf8Step::Incomplete, 2, 0};
    if (!is_cont(p[2])) return {Utf8Step::Invalid, 2, 0xFFFD};
    if (n < 4) return {Utf8Step::Incomplete, 3, 0};
    if (!is_cont(p[3])) return {Utf8Step::Invalid, 3, 0xFFFD};
    return {Utf8Step::Ok, 4,
            static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F))};
  }
  return {Utf8Step::Invalid, 1, 0xFFFD};
}

}  // namespace

Utf8Step utf8_step(const uint8_t* p, size_t n) { return step(p, n); }

GroundPiece scan_ground(const uint8_t* p, size_t n) {
  size_t i = 0;
  // Whether the text so far held DEL or a character beyond ASCII: a run
  // with neither is marked for the printable-ASCII route.
  unsigned del = 0;
  bool beyond_ascii = false;
  auto text = [&] { return GroundPiece{PieceKind::Text, 0, i, del == 0 && !beyond_ascii}; };
  for (;;) {
#if defined(__SSE2__)
    // Signed compare: bytes below 0x20 and bytes from 0x80 on both test
    // below 0x20, so one compare finds every byte that ends plain ASCII.
    const __m128i limit = _mm_set1_epi8(0x20);
    const __m128i del_byte = _mm_set1_epi8(0x7F);
    while (i + 16 <= n) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, limit)));
      unsigned dels = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, del_byte)));
      if (mask != 0) {
        const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
        del |= dels & ((1u << k) - 1);
        i += k;
        break;
      }
      del |= dels;
      i += 16;
    }
#endif
    while (i < n && p[i] >= 0x20 && p[i] < 0x80) del |= p[i++] == 0x7F;
    if (i == n) return text();
    const uint8_t b = p[i];
    if (b < 0x80) {
      if (i > 0) return text();
      if (b == 0x1B) return {PieceKind::Escape, b, 1};
      return {PieceKind::Control, b, 1};
    }
    Utf8Step s = step(p + i, n - i);
    while (s.status == Utf8Step::Ok && s.cp > 0x9F) {
      // Runs of non-ASCII text (CJK, accented words) stay in this loop.
      beyond_ascii = true;
      i += s.len;
      // Three-byte characters led by E1-EC or EE-EF (most CJK, kana and
      // Hangul) are valid, and above C1, whenever both continuation bytes are.
      // Two at a time while eight bytes remain: lead nibble E, low nibble
      // neither 0 nor D (bits 0 and 13 of 0x2001), then two 10xxxxxx bytes.
      while (n - i >= 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        if ((v & 0xC0C0F0C0C0F0ull) != 0x8080E08080E0ull) break;
        if (((0x2001u >> (v & 0xF)) | (0x2001u >> (v >> 24 & 0xF))) & 1) break;
        i += 6;
      }
      while (n - i >= 3 && p[i] >= 0xE1 && p[i] <= 0xEF && p[i] != 0xED && is_cont(p[i + 1]) && is_cont(p[i + 2]))
        i += 3;
      if (i == n || p[i] < 0x80) break;
      s = step(p + i, n - i);
    }
    if (s.status == Utf8Step::Ok && s.cp > 0x9F) continue;
    if (i > 0) return text();
    switch (s.status) {
      case Utf8Step::Ok: return {PieceKind::Control, s.cp, 2};
      case Utf8Step::Invalid: return {PieceKind::Invalid, (s.len == 1 && b <= 0x9F) ? b : 0xFFFDu, s.len};
      case Utf8Step::Incomplete:
      default: return {PieceKind::Incomplete, 0, s.len};
    }
  }
}

}  // namespace vorn::quillon::detail
