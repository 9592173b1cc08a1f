// The routes of printing that take text by the run (the row route for ASCII
// and wide CJK, the cluster route and its memo for emoji and marks) against
// the plain one, a character at a time through term_input: for a table of
// the cases at their edges, and for random mixes, over screens from one
// column wide, fed whole, byte by byte and in random pieces, the screen,
// the history, every cell's character, flags, style and zero-width
// characters, and the cursor must come out the same.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "emu.hpp"
#include "per_char.hpp"

namespace vorn::celerix_vt::testing {
namespace {

// Whole hands all the bytes to one advance call, Bytewise gives one byte per call, and Random cuts
// pieces of 1 to 9 bytes drawn from the seed; the random mix test casts rng() % 3 to this type, so
// the three values must stay in this order.
enum class Split { Whole, Bytewise, Random };

// Feeds bytes to a Term through the parser, split as asked.
template <class Performer>
void feed(Term& term, quillon::Processor& proc, std::string_view bytes, Split split, uint32_t seed) {
  // Seeded on every call, so feeding the same bytes with the same split and seed to two Terms cuts
  // them at the same places; only Random draws from it.
  std::mt19937 rng(seed);
  size_t i = 0;
  while (i < bytes.size()) {
    size_t n = bytes.size() - i;
    if (split == Split::Bytewise) n = 1;
    // The random length is 1 + rng() % 9, clamped to what is left: with 4 bytes left and a draw
    // giving 7, n becomes 4.
    if (split == Split::Random) n = std::min<size_t>(n, 1 + rng() % 9);
    // A new performer is built around the same Term for each piece, so anything that must last
    // from one piece to the next has to live in the Term or in proc; the double braces initialise
    // TermPerformer itself or PerCharPerformer's TermPerformer base alike.
    Performer perf{{term}};
    // proc is the same object for every piece of one Term, so the parser's state carries over a
    // cut that falls inside a UTF-8 sequence or an escape sequence.
    proc.advance(perf, bytes.substr(i, n), MonotonicTime{});
    i += n;
  }
}

// Builds two equal Terms, drives one through TermPerformer's run routes and the other through
// PerCharPerformer's character-at-a-time route with identical bytes and identical cuts, and
// compares their full dumps.
void expect_routes_agree(const std::string& bytes, uint16_t cols, uint16_t rows, Split split, uint32_t seed,
                         const std::string& what) {
  // Twenty lines of scrollback give history for the dumps to compare once text scrolls off these
  // small screens.
  Term fast(cols, rows, 20), plain(cols, rows, 20);
  quillon::Processor pf, pp;
  feed<TermPerformer>(fast, pf, bytes, split, seed);
  feed<PerCharPerformer>(plain, pp, bytes, split, seed);
  // ASSERT makes a mismatch a fatal failure, which both callers check with HasFatalFailure to stop
  // at the first disagreeing case; the message names the case, the screen size and the split.
  ASSERT_EQ(dump_cells(fast), dump_cells(plain)) << what << " at " << cols << "x" << rows << " split " << int(split);
}

// One table entry: the name only labels failures, the bytes go through the parser unchanged.
struct RouteCase {
  const char* name;
  std::string bytes;
};

// The entry names say which edge each one tests: wide characters at the last column or after a
// pending wrap, variation selectors, joiner sequences, flags, skin tones, marks, invalid UTF-8,
// and controls, modes, styles, links and moves between characters.
const RouteCase kRouteCases[] = {
    {"cjk_line", "\u4E2D\u6587\u5B57\u7B26\u4E32\u6D4B\u8BD5 ok \u65E5\u672C\u8A9E\r\n"},
    {"cjk_fills_lines", std::string(60, 'x') + "\u4E2D\u6587\u5B57\u7B26\u4E32\u6D4B\u8BD5\u6587\u672C\u4E2D"},
    {"wide_at_last_column", "abcd\u4E2D\u6587\u5B57"},
    {"wide_after_pending_wrap", "abcde\u4E2D"},
    {"hangul_and_space", "\uD55C\uAD6D\uC5B4 \uD14D\uC2A4\uD2B8 \uD55C\uAD6D\uC5B4"},
    {"emoji_plain", "\U0001F600\U0001F600a\U0001F600\u2705\u2705"},
    {"vs16", "\u2764\uFE0F\u2764\uFE0F x\u2764\uFE0F\u2764\uFE0F\u2764\uFE0F"},
    {"vs15", "\U0001F600\uFE0E\u2764\uFE0E\u2705\uFE0Ex\U0001F600\uFE0E"},
    {"vs16_then_vs15", "\u2764\uFE0F\uFE0E\u2764\uFE0E\uFE0F"},
    {"zwj_family", "\U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F468"},
    {"zwj_family_grows", "\U0001F468\u200D\U0001F469 \U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"},
    {"zwj_dangling", "\U0001F468\u200D\u4E2D\U0001F468\u200Dx\u200D\u200D"},
    {"flags", "\U0001F1E9\U0001F1EA\U0001F1E9\U0001F1EA\U0001F1E9\U0001F1E9\U0001F1EA\U0001F1EA\U0001F1E9"},
    {"skin_tone", "\U0001F44B\U0001F3FD\U0001F44B\U0001F3FD\U0001F3FD\U0001F3FDa\U0001F3FD"},
    {"combining_after_wide", "\u4E2D\u0301\u0302\u6587\u20DD\U0001F600\u0301"},
    {"combining_after_letters", "e\u0301\u00E9\u0301\u0301a\u0300\u0410\u0301\u0411"},
    {"spacing_marks", "\u0915\u093E\u0915\u093F\u4E2D\u093E"},
    {"zero_width_space", "\U0001F600\u200B\u4E2D\u200B\u200Bx"},
    {"many_marks", "\u2764" +
                       [] {
                         // Forty copies of one combining mark, more than the 32 zero-width
                         // characters ZeroWidthCharactersPerCellAreBounded expects a cell to keep,
                         // so both routes must drop the same extra marks.
                         std::string s;
                         for (int i = 0; i < 40; ++i) s += "\u0301";
                         return s;
                       }() +
                       "\u2764\uFE0F"},
    {"jamo", "\u1100\u1161\u11A8\u1100\uAC00\u1100\u4E2D"},
    {"prepend", "\u0600\u4E2D\u0600\U0001F600\u0600a"},
    {"invalid_utf8", "\u4E2D\xff\xfe\u6587\xe4\xb8\U0001F600\xf0\x9f\x98\u2764\xc3\uFE0F\xed\xa0\x80x"},
    {"c1_between", "\u4E2D\xc2\x85\u6587\xc2\x9c\U0001F600"},
    {"controls_between", "\u4E2D\u6587\b\u5B57\t\u7B26\r\u4E32\n\u6D4B\x1b[D\u8BD5"},
    {"insert_mode", "abcdef\r\x1b[4h\u4E2D\u2764\uFE0F\U0001F468\u200D\U0001F469x\x1b[4l\u6587"},
    {"autowrap_off", "\x1b[?7l\u4E2D\u6587\u5B57\u7B26\u4E32\u6D4B\u8BD5\u2764\uFE0F\U0001F600x\x1b[?7h"},
    {"scroll_region",
     "\x1b[2;3r\x1b[3;1H\u4E2D\u6587\u5B57\u7B26\u4E32\u6D4B\u8BD5\u6587\u672C\U0001F1E9\U0001F1EA\u65E5\u672C\x1b[r"},
    {"styles_mid_run", "\u4E2D\x1b[31m\u6587\x1b[1;44m\u2764\uFE0F\x1b[0m\U0001F600\x1b[7m\U0001F1E9\U0001F1EA\x1b[m"},
    {"hyperlink", "\x1b]8;;http://x\x07\u4E2D\u2764\uFE0F\U0001F600\x1b]8;;\x07\u6587"},
    {"overwrite", "\u4E2D\u6587\u5B57abc\r\u2764\uFE0F\U0001F600x\x1b[3G\u4E2D\x1b[2G\U0001F468\u200D\U0001F469"},
    {"overwrite_after_cr", "\U0001F468\u200D\U0001F469\u200D\U0001F467abc\r\U0001F1E9\U0001F1EA\u4E2D"},
    {"dec_graphics", "\x1b(0lqk\u4E2D\u2764\uFE0Fx\x1b(B\u6587"},
    {"cursor_moves", "\u4E2D\x1b[1;5H\u2764\uFE0F\x1b[2;1H\U0001F600\x1b[1;3H\u0301\u4E2D"},
    {"erase_then_print", "\u4E2D\u6587\x1b[41m\x1b[K\x1b[1G\u2764\uFE0F\x1b[2K\u5B57"},
    {"box_after_emoji", "\u2764\uFE0F\u2500\U0001F600\u2580\u2764\u2584"},
    {"plane_two", "\U00020000\U0002A6DF\U0001F600\U00030000\U0003134F"},
};

// Each case runs on 3-line screens at seven widths, from one column up, where a wide character
// cannot fit at all, just fits or wraps.
TEST(PrintRoutes, TableAgreesWithPerCharacterPrinting) {
  for (const RouteCase& c : kRouteCases) {
    for (uint16_t cols : {1, 2, 3, 4, 5, 7, 12}) {
      for (Split split : {Split::Whole, Split::Bytewise, Split::Random}) {
        for (uint32_t seed : {1u, 2u, 3u}) {
          expect_routes_agree(c.bytes, cols, 3, split, seed, c.name);
          // Ends the whole test at the first fatal mismatch; without this, one broken route would
          // repeat its failure for every remaining case, width and split.
          if (::testing::Test::HasFatalFailure()) return;
          // Whole and Bytewise ignore the seed, so they run once with seed 1 and only Random tries
          // all three seeds: five runs per case and width, 35 per case.
          if (split != Split::Random) break;
        }
      }
    }
  }
}

// Random text of the pieces above, with escape sequences, moves and
// controls between them.
TEST(PrintRoutes, RandomMixesAgreeWithPerCharacterPrinting) {
  // Order matters: indexes 0 to 30 are text, including two broken UTF-8 pieces, and the controls
  // and escape sequences start at index 31, which the draw below relies on.
  const std::vector<std::string> pieces = {"\u4E2D\u6587\u5B57",
                                           "\u65E5\u672C\u8A9E\u306E",
                                           "\uD55C\uAD6D\uC5B4 ",
                                           "\u3001",
                                           " ok ",
                                           "x",
                                           "ab",
                                           "\U0001F600",
                                           "\u2764\uFE0F",
                                           "\u2764",
                                           "\uFE0F",
                                           "\uFE0E",
                                           "\u200D",
                                           "\U0001F468",
                                           "\U0001F469",
                                           "\U0001F468\u200D\U0001F469\u200D\U0001F467",
                                           "\U0001F1E9",
                                           "\U0001F1EA",
                                           "\U0001F44B",
                                           "\U0001F3FD",
                                           "\u2705",
                                           "\u0301",
                                           "\u093E",
                                           "\u1100",
                                           "\u1161",
                                           "\u0600",
                                           "\u2500",
                                           "\u00E9",
                                           "\u0410",
                                           "\xff",
                                           "\xe4\xb8",
                                           "\r",
                                           "\n",
                                           "\r\n",
                                           "\b",
                                           "\t",
                                           "\x1b[31m",
                                           "\x1b[0m",
                                           "\x1b[4h",
                                           "\x1b[4l",
                                           "\x1b[?7l",
                                           "\x1b[?7h",
                                           "\x1b[1;1H",
                                           "\x1b[2;4H",
                                           "\x1b[K",
                                           "\x1b[3D",
                                           "\x1b[2;3r",
                                           "\x1b[r",
                                           "\x1b[@",
                                           "\x1b[P",
                                           "\x1b]8;;u\x07",
                                           "\x1b]8;;\x07",
                                           "\x1b(0",
                                           "\x1b(B",
                                           "\x1b[2J"};
  // The fixed seed makes all 4000 rounds the same on every run, so a reported round number can be
  // replayed.
  std::mt19937 rng(17);
  for (int round = 0; round < 4000; ++round) {
    std::string bytes;
    // Each round joins 1 to 40 pieces.
    const size_t n = 1 + rng() % 40;
    // Mostly text, sometimes a sequence.
    for (size_t k = 0; k < n; ++k) {
      // One draw in four picks from the whole list, sequences included; the rest pick only among
      // the first 31 text pieces. The condition's draw is taken before the index draw.
      const size_t pick = rng() % 4 == 0 ? rng() % pieces.size() : rng() % 31;
      bytes += pieces[pick];
    }
    // Widths of 1 to 13 columns and 1 to 4 rows; on a one-row screen every line feed scrolls into
    // history.
    const uint16_t cols = uint16_t(1 + rng() % 13), rows = uint16_t(1 + rng() % 4);
    // Values 0, 1 and 2 map to Whole, Bytewise and Random in declaration order.
    const Split split = Split(rng() % 3);
    // The split seed also comes from the generator seeded with 17, so the cuts are reproducible
    // too.
    expect_routes_agree(bytes, cols, rows, split, uint32_t(rng()), "round " + std::to_string(round));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A cluster met again at another place (the memo's entry) gives what
// printing it afresh gives there; the memo may go at any time.
TEST(PrintRoutes, ClusterMemoAgreesAcrossPlacesAndDrops) {
  // A joined family cluster that the fast route can memoise and meet again at other columns.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  std::string bytes;
  // Each of the 30 repeats puts 0 to 6 letters (k % 7) before the family and a heart with VS16, so
  // the clusters land at shifting columns; every third repeat (k % 3 == 0) ends with a line break.
  for (int k = 0; k < 30; ++k)
    bytes += std::string(size_t(k % 7), 'a') + family + "\u2764\uFE0F" + (k % 3 ? "" : "\r\n");
  // Widths from 2, where one wide cluster fills a whole row, up to 11.
  for (uint16_t cols : {2, 3, 5, 8, 11}) {
    Term fast(cols, 4, 50), plain(cols, 4, 50);
    quillon::Processor pf, pp;
    // Thirteen-byte slices cut through multibyte characters and clusters; each slice goes whole to
    // both Terms through their own processors.
    for (size_t i = 0; i < bytes.size(); i += 13) {
      const std::string_view piece = std::string_view(bytes).substr(i, 13);
      feed<TermPerformer>(fast, pf, piece, Split::Whole, 0);
      feed<PerCharPerformer>(plain, pp, piece, Split::Whole, 0);
      // Since i steps by 13, i % 39 == 0 drops the fast Term's caches every third slice (i = 0,
      // 39, 78, ...) while the plain Term keeps going, so the memo can vanish mid-stream without
      // changing the result.
      if (i % 39 == 0) term_release_caches(fast);
    }
    // Compared once per width, after the last slice, so the history must match as well as the
    // screen.
    ASSERT_EQ(dump_cells(fast), dump_cells(plain)) << cols;
  }
}

}  // namespace
}  // namespace vorn::celerix_vt::testing
