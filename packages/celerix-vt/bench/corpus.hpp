// Generated shell output shared by the benches: lines of words, a theme's
// colours, East Asian text with emoji, full-screen redraws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>

namespace vorn::celerix_vt::corpus {

inline std::string words(std::mt19937& rng, size_t min_len, size_t max_len) {
  static const char* const kWords[] = {"the",   "quick",  "brown",   "fox",         "jumps",  "over", "lazy", "dog",
                                       "build", "error:", "warning", "main.cpp:42", "0x7ffd", "=>",   "{}",   "[ok]"};
  std::uniform_int_distribution<size_t> len(min_len, max_len), w(0, std::size(kWords) - 1);
  size_t n = len(rng);
  std::string s;
  while (s.size() < n) {
    if (!s.empty()) s += ' ';
    s += kWords[w(rng)];
  }
  s.resize(n);
  return s;
}

// Lines of words of min_len to max_len characters, CR LF after each.
inline std::string word_lines(uint32_t seed, size_t bytes, size_t min_len, size_t max_len) {
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < bytes) out += words(rng, min_len, max_len) + "\r\n";
  return out;
}

// One SGR sequence of a theme: basic, bold on a background, 256-colour or RGB.
inline std::string theme_color(std::mt19937& rng) {
  static const int k256[] = {33, 39, 81, 118, 141, 160, 166, 178, 196, 208, 220, 245};
  static const int kRgb[][3] = {{248, 248, 242}, {255, 121, 198}, {189, 147, 249}, {80, 250, 123},
                                {241, 250, 140}, {139, 233, 253}, {255, 184, 108}, {98, 114, 164}};
  std::uniform_int_distribution<int> color(0, 7), kind(0, 3), i256(0, std::size(k256) - 1),
      irgb(0, std::size(kRgb) - 1);
  switch (kind(rng)) {
    case 0: return "\x1b[" + std::to_string(31 + color(rng)) + "m";
    case 1: return "\x1b[1;" + std::to_string(41 + color(rng)) + "m";
    case 2: return "\x1b[38;5;" + std::to_string(k256[i256(rng)]) + "m";
    default: {
      const int* c = kRgb[irgb(rng)];
      return "\x1b[38;2;" + std::to_string(c[0]) + ";" + std::to_string(c[1]) + ";" + std::to_string(c[2]) + "m";
    }
  }
}

// A run of CJK, kana or Hangul with punctuation, or (one in six) an emoji
// piece as chat and commit logs carry them.
inline const char* cjk_piece(std::mt19937& rng) {
  static const char* const kText[] = {"\u4E2D\u6587\u5B57\u7B26\u4E32\u6D4B\u8BD5",
                                      "\u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8",
                                      "\uD55C\uAD6D\uC5B4 \uD14D\uC2A4\uD2B8",
                                      "\u3001",
                                      "\u3002",
                                      " ok ",
                                      "\u6F22\u5B57\u3068\u304B\u306A\u3092\u6DF7\u305C\u308B"};
  static const char* const kEmoji[] = {
      "\U0001F600",           "\u2764\uFE0F",         "\U0001F468\u200D\U0001F469\u200D\U0001F467",
      "\U0001F1E9\U0001F1EA", "\U0001F44B\U0001F3FD", "\u2705"};
  std::uniform_int_distribution<size_t> t(0, std::size(kText) - 1), e(0, std::size(kEmoji) - 1), pick(0, 5);
  return pick(rng) == 0 ? kEmoji[e(rng)] : kText[t(rng)];
}

// One full-screen repaint: every line addressed, coloured, written and
// erased to its end; the cursor left on the last line.
inline std::string redraw_frame(std::mt19937& rng, int lines, size_t min_len, size_t max_len) {
  std::string out = "\x1b[H";
  for (int row = 1; row <= lines; ++row)
    out += "\x1b[" + std::to_string(row) + ";1H\x1b[3" + std::to_string(row % 8) + "m" + words(rng, min_len, max_len) +
           "\x1b[K";
  return out + "\x1b[0m\x1b[" + std::to_string(lines) + ";1H";
}

}  // namespace vorn::celerix_vt::corpus
