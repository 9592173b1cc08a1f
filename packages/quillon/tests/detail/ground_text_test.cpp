// The ground-text scan against a plain statement of what it finds: a
// character at a time, the first piece of the input. Both the scan of text
// beyond ASCII 16 bytes at a time and the one a character at a time must
// agree with it, at every start of inputs that mix valid and invalid UTF-8,
// controls and C1 encodings at every alignment.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vorn/quillon/detail/ground_text.hpp"

namespace vorn::quillon::detail {
namespace {

GroundPiece reference_scan(const uint8_t* p, size_t n) {
  size_t i = 0;
  bool del = false, beyond = false;
  for (;;) {
    if (i == n) return {PieceKind::Text, 0, i, !del && !beyond};
    const uint8_t b = p[i];
    if (b >= 0x20 && b < 0x80) {
      del |= b == 0x7F;
      ++i;
      continue;
    }
    if (b < 0x80) {
      if (i > 0) return {PieceKind::Text, 0, i, !del && !beyond};
      return {b == 0x1B ? PieceKind::Escape : PieceKind::Control, b, 1};
    }
    const Utf8Step s = utf8_step(p + i, n - i);
    if (s.status == Utf8Step::Ok && s.cp > 0x9F) {
      beyond = true;
      i += s.len;
      continue;
    }
    if (i > 0) return {PieceKind::Text, 0, i, !del && !beyond};
    switch (s.status) {
      case Utf8Step::Ok: return {PieceKind::Control, s.cp, 2};
      case Utf8Step::Invalid: return {PieceKind::Invalid, (s.len == 1 && b <= 0x9F) ? b : 0xFFFDu, s.len};
      default: return {PieceKind::Incomplete, 0, s.len};
    }
  }
}

void expect_same(const std::vector<uint8_t>& bytes, const char* what) {
  for (size_t start = 0; start < bytes.size(); ++start) {
    const GroundPiece want = reference_scan(bytes.data() + start, bytes.size() - start);
    const GroundPiece got = scan_ground(bytes.data() + start, bytes.size() - start);
    ASSERT_EQ(int(got.kind), int(want.kind)) << what << " at " << start;
    ASSERT_EQ(got.len, want.len) << what << " at " << start;
    ASSERT_EQ(got.value, want.value) << what << " at " << start;
    if (want.kind == PieceKind::Text) {
      ASSERT_EQ(got.ascii, want.ascii) << what << " at " << start;
    }
  }
}

// Valid characters of every length and the edges of their ranges, and
// every kind of fault.
const std::vector<std::string> kPieces = {
    "a", " ", "~", "\x7f", "\xc2\xa0", "\xc3\xa9", "\xdf\xbf", "\xe0\xa0\x80", "\xe4\xb8\xad", "\xe6\x96\x87",
    "\xed\x9f\xbf", "\xee\x80\x80", "\xef\xbf\xbd", "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf0\x9f\x98\x80",
    "\xf4\x8f\xbf\xbf", "\xe3\x80\x81", "\xea\xb0\x80",
    // C1 encodings, controls, ESC
    "\xc2\x80", "\xc2\x85", "\xc2\x9f", "\x1b", "\r", "\n", "\x07", "\x00",
    // invalid: overlongs, surrogates, past U+10FFFF, lone continuation and
    // lead bytes, cut sequences
    "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xed\xbf\xbf", "\xf0\x80\x80\x80",
    "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff", "\xfe", "\x80", "\xbf", "\x9c", "\xc3",
    "\xe4\xb8", "\xf0\x9f\x98", "\xf0\x9f"};

TEST(GroundText, ScanAgreesWithTheReferenceOnMixedInput) {
  for (bool simd : {true, false}) {
    const bool before = scan_ground_use_simd(simd);
    std::mt19937 rng(5);
    for (int round = 0; round < 3000; ++round) {
      std::vector<uint8_t> bytes;
      const size_t target = 1 + rng() % 90;
      // Mostly valid text beyond ASCII, with a fault now and then.
      const unsigned fault_rate = 1 + rng() % 40;
      while (bytes.size() < target) {
        const std::string& piece = rng() % fault_rate == 0 ? kPieces[rng() % kPieces.size()] : kPieces[4 + rng() % 15];
        bytes.insert(bytes.end(), piece.begin(), piece.end());
      }
      expect_same(bytes, simd ? "simd" : "scalar");
      if (::testing::Test::HasFatalFailure()) break;
    }
    scan_ground_use_simd(before);
  }
}

TEST(GroundText, EveryFaultAtEveryPlaceOfLongValidText) {
  for (bool simd : {true, false}) {
    const bool before = scan_ground_use_simd(simd);
    std::string base;
    for (int k = 0; k < 16; ++k)
      base +=
          "\xe4\xb8\xad\xf0\x9f\x98\x80"
          "a\xc3\xa9";  // 10 bytes apiece
    for (const std::string& piece : kPieces) {
      for (size_t at = 0; at <= base.size(); ++at) {
        std::string s = base;
        s.insert(at, piece);
        expect_same(std::vector<uint8_t>(s.begin(), s.end()), piece.c_str());
        if (::testing::Test::HasFatalFailure()) break;
      }
    }
    scan_ground_use_simd(before);
  }
}

}  // namespace
}  // namespace vorn::quillon::detail
