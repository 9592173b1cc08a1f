// Whatever a shell writes, the Term never breaks: pseudo-random streams built
// from escape-sequence fragments, text and bytes, on tiny and odd screens.
#include <gtest/gtest.h>

#include <random>

#include "emu.hpp"

namespace vorn::celerix_vt::testing {
namespace {

// These are pieces of sequences rather than whole ones, so random joins make introducers with no
// final byte and huge parameters. They also make stray invalid UTF-8 bytes, C1 controls, joiners
// and combining marks without a base. Alternate-screen and origin mode numbers and OSC payloads
// also appear in odd places.
const char* const kFragments[] = {
    "\x1b[",
    "\x1b]",
    "\x1b",
    "\x1bP",
    "\x1b(0",
    "\x1b(B",
    "\x1b#8",
    "\x1b"
    "7",
    "\x1b"
    "8",
    "\x1b"
    "c",
    "\x1bM",
    "\x1b"
    "D",
    "\x1b"
    "E",
    "\x1bH",
    "\x1bZ",
    ";",
    ":",
    "?",
    ">",
    "$",
    " ",
    "0",
    "1",
    "2",
    "9",
    "65535",
    "99999",
    "h",
    "l",
    "m",
    "H",
    "A",
    "B",
    "C",
    "D",
    "J",
    "K",
    "L",
    "M",
    "P",
    "S",
    "T",
    "X",
    "@",
    "b",
    "r",
    "s",
    "u",
    "t",
    "q",
    "p",
    "g",
    "Z",
    "I",
    "n",
    "c",
    "d",
    "G",
    "\x07",
    "\x08",
    "\t",
    "\n",
    "\r",
    "\x0e",
    "\x0f",
    "\x18",
    "?1049",
    "?47",
    "?1047",
    "?6",
    "?7",
    "?3",
    "4",
    "38;2;",
    "58:2::",
    "8;;http://x",
    "8;id=a;u",
    "2;title",
    "\u4E2D",
    "\u0301",
    "\u200D",
    "\uFE0F",
    "\U0001F468",
    "\U0001F1E9",
    "\u0915\u093F",
    "\u0600",
    "\u1100",
    "\xff",
    "\xc3",
    "\x85",
    "\xc2\x85",
    "abc",
    "\u2764",
    "\x7f",
    "\x1b\\",
    "52;c;aGk=",
    "4;1;?",
    "10;?",
};

// The 20-line history keeps scrollback small, so lines are recycled early in every run. The same
// seed always builds the same stream, so a message carrying the seed reproduces a failure.
void fuzz(uint16_t cols, uint16_t rows, uint32_t seed, TermOptions opts = {}) {
  Emu e(cols, rows, 20, opts);
  std::mt19937 rng(seed);
  // Chunk lengths of 1 to 64 bytes cut the stream at arbitrary points, often inside a sequence or
  // a UTF-8 character. Parser state carried from one feed to the next is therefore exercised.
  std::uniform_int_distribution<size_t> pick(0, std::size(kFragments) - 1), chunk(1, 64);
  std::string buf;
  for (int i = 0; i < 4000; ++i) {
    buf += kFragments[pick(rng)];
    // A new threshold is drawn at every check, so the flush points vary even inside one run.
    if (buf.size() >= chunk(rng)) {
      ASSERT_NO_THROW(e.feed(buf)) << "seed " << seed;
      buf.clear();
    }
  }
  // Feeds whatever stayed below the last threshold, so every fragment is fed.
  e.feed(buf);
  // Every screen line still renders and the cursor is on the screen.
  for (int32_t l = -int32_t(e.term.grid.history()); l < e.term.lines(); ++l)
    ASSERT_NO_THROW(term_line_to_string(e.term, l, e.term.columns() - 1));
  // After any stream the cursor must lie on the screen. The scroll region must also be non-empty
  // and fit within the screen's lines.
  EXPECT_LT(e.cursor().line, e.term.lines());
  EXPECT_LT(e.cursor().column, e.term.columns());
  EXPECT_LT(e.term.scroll_region.top, e.term.scroll_region.bottom);
  EXPECT_LE(e.term.scroll_region.bottom, e.term.lines());
}

// Each of the 12 seeds runs on four screens: 7x4 and 1x1 with default options, and 2x3 and 80x24
// with dedup and a widened range. That makes 48 runs.
TEST(TermRobustness, RandomStreamsNeverBreakTheTerm) {
  TermOptions dedup;
  dedup.repaint_dedup = true;
  // The widened range 0x2150 to 0x27BF holds the U+2764 fragment, so width changes from this
  // option reach the fuzzed grid.
  dedup.widen_ranges.push_back({0x2150, 0x27BF});
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    fuzz(7, 4, seed);
    fuzz(1, 1, seed);
    fuzz(2, 3, seed, dedup);
    fuzz(80, 24, seed, dedup);
  }
}

}  // namespace
}  // namespace vorn::celerix_vt::testing
