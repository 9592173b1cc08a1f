// The dump read back by a terminal: a screen rendered with the line renderer
// and fed into a fresh Term must give the same screen.
#include <gtest/gtest.h>

#include <random>

#include <vorn/quillon/processor.hpp>
#include <vorn/celerix_vt/term/ansi.hpp>
#include <vorn/celerix_vt/term/term.hpp>

#include "vorn/core/vt_dump.hpp"

namespace vorn::core {
namespace {

using celerix_vt::Term;

// A new Processor is made on every call, so parser state never carries from one feed to the next,
// and all bytes are advanced at a zero monotonic time.
void feed(Term& term, const std::string& bytes) {
  quillon::Processor proc;
  celerix_vt::TermPerformer perf{term};
  proc.advance(perf, bytes, MonotonicTime{});
}

// The screen as the snapshot writes it: clear, home, each line's cells with
// the state carried across lines, a cursor move after every line that does
// not wrap.
std::string render_screen(const Term& term) {
  const celerix_vt::Grid& g = term.grid;
  // Resets the scroll region, turns autowrap on (so wrapped lines can be replayed as wraps),
  // resets SGR, closes any hyperlink, clears the screen and homes the cursor before any line is
  // written.
  std::string out = "\x1b[r\x1b[?7h\x1b[0m\x1b]8;;\x1b\\\x1b[2J\x1b[H";
  // One DumpState spans all lines, so a style or link left open at a line's end carries into the
  // next line without a fresh reset.
  DumpState state;
  for (uint64_t r = 0; r < g.lines; ++r) {
    const celerix_vt::Row& row = celerix_vt::grid_line(g, int32_t(r));
    // A line counts as wrapping when its last cell has SOFT_WRAP; every column is then written so
    // that the next character makes the receiving terminal wrap.
    const bool wraps = row.at(g.columns - 1).has(celerix_vt::cellflag::SOFT_WRAP);
    // A line that does not wrap is written only up to vt_dump_line_length, so trailing blanks are
    // trimmed.
    size_t n = wraps ? g.columns : vt_dump_line_length(g, int32_t(r), g.columns, term.style_table.styles);
    vt_dump_cells(out, g, int32_t(r), n, term.style_table.styles, state);
    // Moves to the 1-based start of the next row: after r = 0 this writes "\x1b[2;1H". It is
    // skipped after a wrapping line, because the wrap already moved the cursor, and after the last
    // line.
    if (!wraps && r + 1 < g.lines) out += "\x1b[" + std::to_string(r + 2) + ";1H";
  }
  // Closes a link that was still open after the last rendered cell.
  if (state.link) out += "\x1b]8;;\x1b\\";
  out += "\x1b[0m";
  return out;
}

// Builds text for failure messages only, printing the character as its code point number.
std::string describe(const Term& t, int32_t line, size_t col) {
  const celerix_vt::Cell& c = celerix_vt::grid_cell(t.grid, line, col);
  return "line " + std::to_string(line) + " col " + std::to_string(col) + " ch " + std::to_string(uint32_t(c.ch)) +
         " flags " + std::to_string(c.flags);
}

// Walks a's dimensions over both terminals, so b must be at least as large. Each ASSERT returns
// only from this function on failure.
void expect_same_screen(const Term& a, const Term& b, const std::string& what) {
  // Only these shape flags are compared; other cell flags may differ between the two screens.
  constexpr uint16_t kShape = celerix_vt::cellflag::DOUBLE_WIDTH | celerix_vt::cellflag::WIDE_TAIL |
                              celerix_vt::cellflag::SOFT_WRAP;
  for (int32_t l = 0; l < int32_t(a.grid.lines); ++l) {
    for (size_t c = 0; c < a.grid.columns; ++c) {
      const celerix_vt::Cell& x = celerix_vt::grid_cell(a.grid, l, c);
      const celerix_vt::Cell& y = celerix_vt::grid_cell(b.grid, l, c);
      // A stored tab comes back as the blank it stood for.
      const char32_t xc = x.ch == U'\t' ? U' ' : x.ch;
      ASSERT_EQ(xc, y.ch) << what << " " << describe(a, l, c) << " vs " << describe(b, l, c);
      // Copies the original's shape flags so that the wrap exception below can clear a bit without
      // touching the original cell.
      uint16_t want = x.flags & kShape;
      // A wrap into a line that renders nothing cannot be replayed: no
      // character follows to make the terminal wrap. The text is the same.
      if ((want & celerix_vt::cellflag::SOFT_WRAP) && l + 1 < int32_t(a.grid.lines) &&
          vt_dump_line_length(a.grid, l + 1, a.grid.columns, a.style_table.styles) == 0)
        want &= uint16_t(~celerix_vt::cellflag::SOFT_WRAP);
      ASSERT_EQ(want, y.flags & kShape) << what << " " << describe(a, l, c);
      // Styles are compared as values looked up in each terminal's own table, since the two tables
      // can give the same style different ids.
      ASSERT_EQ(x.style(a.style_table), y.style(b.style_table)) << what << " " << describe(a, l, c);
      const celerix_vt::Hyperlink* hx = x.hyperlink();
      const celerix_vt::Hyperlink* hy = y.hyperlink();
      // The two cells must agree on whether a link is present; after that only the URI is
      // compared, not the id.
      ASSERT_EQ(hx == nullptr, hy == nullptr) << what << " " << describe(a, l, c);
      if (hx) {
        ASSERT_EQ(hx->uri, hy->uri);
      }
      // A cell with no extra data counts as having an empty zero-width list.
      const auto zx = x.extra ? x.extra->zerowidth : std::vector<char32_t>{};
      const auto zy = y.extra ? y.extra->zerowidth : std::vector<char32_t>{};
      ASSERT_EQ(zx, zy) << what << " " << describe(a, l, c);
    }
  }
}

// Both terminals get 100 lines of history, but only the visible screen is compared.
void round_trip(const std::string& input, uint16_t cols, uint16_t lines, const std::string& what) {
  Term original(cols, lines, 100);
  feed(original, input);
  Term copy(cols, lines, 100);
  feed(copy, render_screen(original));
  expect_same_screen(original, copy, what);
}

// Each fixture's input goes through the full loop of feeding, rendering, feeding a copy and
// comparing, with its name in any failure message.
TEST(DumpRoundTrip, Fixtures) {
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"plain lines", "hello\r\nworld"},
      {"styles", "\x1b[1;31mred\x1b[0m \x1b[4:3;38;2;1;2;3;48;5;200mcurly\x1b[0m \x1b[7;9minv\x1b[m"},
      {"background bar", "\x1b[44mblue\x1b[K\x1b[0m\r\nnext"},
      {"wide characters",
       "a\xE4\xB8\x80"
       "b\xF0\x9F\x98\x80"
       "c"},
      {"a tab keeps b in column 8", "a\tb\r\n\tx"},
      {"hyperlink", "go \x1b]8;id=k;https://a.test/\x1b\\here\x1b]8;;\x1b\\ now"},
      {"wrapped line", std::string(25, 'x') + "yz\r\nafter"},
      {"wide character at the margin", "abcdefghi\xE4\xB8\x80z"},
      {"combining mark", "e\xCC\x81 and n\xCC\x83"},
  };
  // Every fixture uses 10 columns by 6 lines, so the 27 characters of the wrapped case fill two
  // full lines and seven cells of a third.
  for (const Case& c : cases) round_trip(c.input, 10, 6, c.name);
}

// Past a full style table styles live in the cells (an image's colours):
// the cells, a background erased with and lines scrolled in with such a
// background come back with their styles.
TEST(DumpRoundTrip, StylesPastAFullTable) {
  std::string input;
  // Gives each i its own foreground, for example i = 257 gives 38;2;1;1;6, so STYLE_TABLE_MAX - 1
  // styles are requested before the screen is cleared.
  for (uint32_t i = 0; i + 1 < celerix_vt::STYLE_TABLE_MAX; ++i)
    input += "\x1b[38;2;" + std::to_string(i & 255) + ";" + std::to_string(i >> 8) + ";6mx";
  // Clears and homes the screen, so the compared screen holds only what follows.
  input += "\x1b[0m\x1b[2J\x1b[H";
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col < 10; ++col)
      input += "\x1b[38;2;" + std::to_string(row * 30) + ";" + std::to_string(col * 20) + ";250m\x1b[48;2;" +
               std::to_string(col) + ";" + std::to_string(row) + ";1m\xE2\x96\x80";
    // The background set before the line end is the one a scrolled-in line would carry. Eight rows
    // on a six-line screen make two lines scroll.
    input += "\x1b[48;2;1;2;" + std::to_string(row) + "m\r\n";
  }
  // Erases the rest of a bold line with a background, turns bold off with 22, then scrolls again
  // with a bare line feed.
  input += "\x1b[1;48;2;7;7;7mbar\x1b[K\x1b[22m\r\n\n";
  round_trip(input, 10, 6, "styles past a full table");
}

TEST(DumpRoundTrip, RandomScreens) {
  const char* sgr[] = {"\x1b[0m",          "\x1b[1m",   "\x1b[31m", "\x1b[42m",    "\x1b[38;5;100m",
                       "\x1b[48;2;9;8;7m", "\x1b[3;4m", "\x1b[7m",  "\x1b[22;24m", "\x1b[58;5;3m"};
  const char* text[] = {"a",
                        "b",
                        "word",
                        " ",
                        "  ",
                        "\t",
                        "\xE4\xB8\x80",
                        "\xF0\x9F\x98\x80",
                        "e\xCC\x81",
                        "\r\n",
                        "\x1b]8;;https://x.test/\x1b\\",
                        "\x1b]8;;\x1b\\"};
  // Each seed drives its own mt19937, so every screen is reproducible from its seed number.
  for (unsigned seed = 0; seed < 200; ++seed) {
    std::mt19937 rng(seed);
    std::string input;
    // Between 20 and 219 pieces; rng() % 3 below picks text two times in three and an SGR sequence
    // otherwise.
    const size_t pieces = 20 + rng() % 200;
    for (size_t i = 0; i < pieces; ++i)
      input += rng() % 3 ? text[rng() % std::size(text)] : sgr[rng() % std::size(sgr)];
    // Sizes run from 5 to 34 columns and from 2 to 11 lines.
    const uint16_t cols = uint16_t(5 + rng() % 30), lines = uint16_t(2 + rng() % 10);
    round_trip(input, cols, lines, "seed " + std::to_string(seed));
    // A failed ASSERT inside round_trip returns only from the helper; this check stops the loop at
    // the first broken seed.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A packed history row is rendered from its packed form; it must give the
// bytes its decoded cells give.
TEST(DumpRoundTrip, PackedHistoryRowsDumpAsTheirCells) {
  const char* pieces[] = {"\x1b[0m",
                          "\x1b[1m",
                          "\x1b[31m",
                          "\x1b[42m",
                          "\x1b[48;2;9;8;7m",
                          "\x1b[3;4m",
                          "\x1b[7m",
                          "a",
                          "word",
                          " ",
                          "   ",
                          "\t",
                          "\r\n",
                          "\r\n",
                          "\x1b[K",
                          "\x1b[41m\x1b[K",
                          "\xE4\xB8\x80",
                          "0123456789abcdefghij",
                          "\x1b]8;;https://x.test/\x1b\\",
                          "\x1b]8;;\x1b\\"};
  for (unsigned seed = 0; seed < 20; ++seed) {
    std::mt19937 rng(seed);
    const uint16_t cols = uint16_t(8 + rng() % 30);
    // Four visible lines with 2000 lines of history, so 6000 pieces push many rows into history
    // for packing.
    Term term(cols, 4, 2000);
    std::string input;
    for (size_t i = 0; i < 6000; ++i) input += pieces[rng() % std::size(pieces)];
    feed(term, input);
    celerix_vt::Grid& g = term.grid;
    // Packs the idle rows, so most history slots then hold a packed form.
    celerix_vt::storage_pack_idle(g);
    const auto& styles = term.style_table.styles;
    size_t packed = 0;
    for (uint64_t i = 1; i <= g.history(); ++i) {
      const int32_t l = -int32_t(i);
      const celerix_vt::Slot& slot = g.storage.slots[celerix_vt::storage_slot_index(g.storage, l)];
      // A slot counts only when it is packed and has no decoded row cache, so the first dump has
      // to read the packed form.
      packed += slot.packed && !slot.row_cache;
      DumpCache cache;
      std::string from_packed;
      // Passes true only for line -1, the newest history line.
      vt_dump_line_append(from_packed, g, l, cols, styles, i == 1, cache);
      // Decoding after the first dump makes vt_dump_line read the decoded cells, so the two
      // strings come from different sources.
      celerix_vt::grid_line(g, l);  // decodes the row: the next dump reads cells
      ASSERT_EQ(from_packed, vt_dump_line(g, l, cols, styles, i == 1)) << "seed " << seed << " line " << l;
    }
    // More than 100 packed rows are required, so the packed path is exercised and not just passed
    // over.
    EXPECT_GT(packed, 100u) << "seed " << seed;
  }
}

}  // namespace
}  // namespace vorn::core
