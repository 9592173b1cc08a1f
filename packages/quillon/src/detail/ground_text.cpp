// Ground-text scanning: finds where a run of printable UTF-8 ends (a control,
// ESC, a C1 encoding, invalid or cut-off UTF-8) with a 16-byte-wide scan for
// the ASCII case, which is most terminal output.
#include "vorn/quillon/detail/ground_text.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define VORN_QUILLON_SSSE3_SCAN 1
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

#if VORN_QUILLON_SSSE3_SCAN
// Text beyond ASCII 16 bytes at a time, with the lookup-table validation of
// Keiser and Lemire ("Validating UTF-8 In Less Than One Instruction Per
// Byte", 2021): three table lookups classify every pair of adjacent bytes,
// and the bytes two and three after a lead of three or four bytes must be
// continuation bytes. A block also ends the text at a C0 control (ESC
// among them) and at the encoding of a C1 control (C2 80 to C2 9F). The
// release build runs on plain x86-64, so this is chosen at run time.
//
// From i, a character boundary, returns the end of the blocks found to be
// valid text, moved back to the start of a character that runs past them;
// the scalar scan takes over from there and decides what follows. Where a
// block holds a C0 control with nothing wrong before it (a line's CR), the
// text ends there for certain: that is returned, with *ends set.
__attribute__((target("ssse3"))) size_t utf8_blocks_ssse3(const uint8_t* p, size_t i, size_t n, bool* ends) {
  constexpr uint8_t TOO_SHORT = 1 << 0;       // 11______ 0_______, 11______ 11______
  constexpr uint8_t TOO_LONG = 1 << 1;        // 0_______ 10______
  constexpr uint8_t OVERLONG_3 = 1 << 2;      // 11100000 100_____
  constexpr uint8_t TOO_LARGE = 1 << 3;       // 11110100 1001____ and above
  constexpr uint8_t SURROGATE = 1 << 4;       // 11101101 101_____
  constexpr uint8_t OVERLONG_2 = 1 << 5;      // 1100000_ 10______
  constexpr uint8_t TOO_LARGE_1000 = 1 << 6;  // 11110101 1000____ and above
  constexpr uint8_t OVERLONG_4 = 1 << 6;      // 11110000 1000____
  constexpr uint8_t TWO_CONTS = 1 << 7;       // 10______ 10______
  constexpr uint8_t CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;
  const __m128i byte_1_high_table = _mm_setr_epi8(
      TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, char(TWO_CONTS), char(TWO_CONTS),
      char(TWO_CONTS), char(TWO_CONTS), TOO_SHORT | OVERLONG_2, TOO_SHORT, TOO_SHORT | OVERLONG_3 | SURROGATE,
      TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4);
  const __m128i byte_1_low_table = _mm_setr_epi8(
      char(CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4), char(CARRY | OVERLONG_2), char(CARRY), char(CARRY),
      char(CARRY | TOO_LARGE), char(CARRY | TOO_LARGE | TOO_LARGE_1000), char(CARRY | TOO_LARGE | TOO_LARGE_1000),
      char(CARRY | TOO_LARGE | TOO_LARGE_1000), char(CARRY | TOO_LARGE | TOO_LARGE_1000),
      char(CARRY | TOO_LARGE | TOO_LARGE_1000), char(CARRY | TOO_LARGE | TOO_LARGE_1000),
      char(CARRY | TOO_LARGE | TOO_LARGE_1000), char(CARRY | TOO_LARGE | TOO_LARGE_1000),
      char(CARRY | TOO_LARGE | TOO_LARGE_1000 | SURROGATE), char(CARRY | TOO_LARGE | TOO_LARGE_1000),
      char(CARRY | TOO_LARGE | TOO_LARGE_1000));
  const __m128i byte_2_high_table = _mm_setr_epi8(
      TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
      char(TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4),
      char(TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE),
      char(TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE),
      char(TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE), TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT);
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  const __m128i c0_max = _mm_set1_epi8(0x1F);
  const __m128i c1_lead = _mm_set1_epi8(char(0xC2));
  const __m128i c1_max = _mm_set1_epi8(char(0x9F));
  const __m128i third_byte = _mm_set1_epi8(char(0xE0 - 0x80));
  const __m128i fourth_byte = _mm_set1_epi8(char(0xF0 - 0x80));
  const __m128i high_bit = _mm_set1_epi8(char(0x80));
  const size_t start = i;
  // What came before i: a character boundary, as after ASCII.
  __m128i prev = _mm_setzero_si128();
  while (n - i >= 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i prev1 = _mm_alignr_epi8(in, prev, 15);
    const __m128i b1h = _mm_shuffle_epi8(byte_1_high_table, _mm_and_si128(_mm_srli_epi16(prev1, 4), low_nibble));
    const __m128i b1l = _mm_shuffle_epi8(byte_1_low_table, _mm_and_si128(prev1, low_nibble));
    const __m128i b2h = _mm_shuffle_epi8(byte_2_high_table, _mm_and_si128(_mm_srli_epi16(in, 4), low_nibble));
    const __m128i special = _mm_and_si128(_mm_and_si128(b1h, b1l), b2h);
    const __m128i prev2 = _mm_alignr_epi8(in, prev, 14);
    const __m128i prev3 = _mm_alignr_epi8(in, prev, 13);
    const __m128i must23 = _mm_or_si128(_mm_subs_epu8(prev2, third_byte), _mm_subs_epu8(prev3, fourth_byte));
    __m128i bad = _mm_xor_si128(_mm_and_si128(must23, high_bit), special);
    // C1 controls: C2 then 80..9F.
    bad = _mm_or_si128(bad,
                       _mm_and_si128(_mm_cmpeq_epi8(prev1, c1_lead), _mm_cmpeq_epi8(_mm_max_epu8(in, c1_max), c1_max)));
    // C0 controls: bytes up to 0x1F.
    const __m128i c0 = _mm_cmpeq_epi8(_mm_min_epu8(in, c0_max), in);
    const unsigned faults = ~unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128()))) & 0xFFFF;
    const unsigned controls = unsigned(_mm_movemask_epi8(c0));
    if ((faults | controls) != 0) {
      // A control before any fault, and no fault at it either: the bytes
      // before it are whole characters (one cut off by it is a fault there).
      if (controls != 0) {
        const unsigned k = unsigned(__builtin_ctz(controls));
        if ((faults & ((2u << k) - 1)) == 0) {
          *ends = true;
          return i + k;
        }
      }
      break;
    }
    prev = in;
    i += 16;
  }
  if (i == start) return i;
  // The character the blocks end in, when it runs past them, is left to the
  // scalar scan: the bytes after it were not looked at yet.
  for (size_t k = 1; k <= 3; ++k) {
    const uint8_t b = p[i - k];
    if (b < 0x80) break;
    if (b >= 0xC0) {
      const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      if (len > k) i -= k;
      break;
    }
  }
  return i;
}

bool have_ssse3() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
}
bool use_ssse3 = have_ssse3();
#endif

}  // namespace

Utf8Step utf8_step(const uint8_t* p, size_t n) { return step(p, n); }

bool scan_ground_use_simd(bool on) {
#if VORN_QUILLON_SSSE3_SCAN
  const bool was = use_ssse3;
  use_ssse3 = on && have_ssse3();
  return was;
#else
  (void)on;
  return false;
#endif
}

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
#if VORN_QUILLON_SSSE3_SCAN
      if (use_ssse3 && n - i >= 16) {
        bool ends = false;
        i = utf8_blocks_ssse3(p, i, n, &ends);
        if (ends) return text();
      }
#endif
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
