// Ground-text scanning for the parser: splits text into runs of valid UTF-8
// without controls, single controls, ESC, and invalid or cut-off sequences.
// Kept out of line; one call covers a whole run, so text is not stepped byte
// by byte through the state machine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::quillon::detail {

enum class PieceKind : uint8_t {
  Text,        // len bytes of valid UTF-8, no C0 and no C1 control
  Control,     // a C0 byte (len 1) or a two-byte C1 encoding (len 2); value = code
  Escape,      // the byte ESC (len 1)
  Invalid,     // len 1..3 bytes of invalid UTF-8; value = the raw byte when it
               // is a lone 0x80..0x9F (a raw C1 control), else U+FFFD
  Incomplete,  // len 1..3 bytes that start a character cut off by the end of input
};

struct GroundPiece {
  PieceKind kind;
  uint32_t value;
  size_t len;
  // Text only: every byte is printable ASCII (0x20..0x7E).
  bool ascii = false;
};

// n > 0.
GroundPiece scan_ground(const uint8_t* p, size_t n);
// For tests: whether scan_ground may take text beyond ASCII 16 bytes at a
// time where the processor can (SSSE3; the default where it has it), else
// a character at a time; returns the setting before.
bool scan_ground_use_simd(bool on);

struct Utf8Step {
  enum Status : uint8_t { Ok, Invalid, Incomplete } status;
  // Ok: the character's length; Invalid: the length of the invalid sequence
  // (maximal subpart, 1..3); Incomplete: the bytes available (all of them).
  uint8_t len;
  char32_t cp;
};

// Decodes the character at p (n > 0).
Utf8Step utf8_step(const uint8_t* p, size_t n);

// The last character of valid UTF-8 text (n > 0).
inline char32_t utf8_last_char(const uint8_t* p, size_t n) {
  size_t i = n - 1;
  while (i > 0 && n - i < 4 && (p[i] & 0xC0) == 0x80) --i;
  return utf8_step(p + i, n - i).cp;
}

}  // namespace vorn::quillon::detail
