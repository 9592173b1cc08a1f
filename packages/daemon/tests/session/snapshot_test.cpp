// A snapshot fed into a fresh terminal must give the session's own screen and
// history back: scripted full-screen programs, wide characters and colours.
// Its base64 pieces must add up to the whole, of the size measured first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/base/base64.hpp"
#include "vorn/daemon/session/snapshot.hpp"
#include "vorn/quillon/processor.hpp"
#include "vorn/celerix_vt/term/ansi.hpp"
#include "vorn/celerix_vt/term/term.hpp"

namespace vorn::daemon {
namespace {

void feed(celerix_vt::Term& term, std::string_view bytes) {
  // Each call uses a new parser, so an escape sequence split across two calls would not be joined.
  quillon::Processor proc;
  celerix_vt::TermPerformer perf{term};
  proc.advance(perf, bytes, MonotonicTime{});
}

// Writes each cell as "code/styled", skipping the tail cells of wide characters and turning tabs
// into spaces. Only whether the cell has a style is recorded, because style ids need not match
// between two terminals.
std::string line_text(const celerix_vt::Term& term, const celerix_vt::Grid& grid, int32_t line) {
  std::string out;
  for (uint64_t c = 0; c < grid.columns; ++c) {
    const celerix_vt::Cell& cell = celerix_vt::grid_cell(grid, line, c);
    if (cell.has(celerix_vt::cellflag::WIDE_TAIL)) continue;
    char32_t ch = cell.ch == U'\t' ? U' ' : cell.ch;
    out += std::to_string(uint32_t(ch)) + "/" + std::to_string(cell.style_id ? 1 : 0) + ",";
  }
  (void)term;
  return out;
}

// Screen text and styles, cursor, and every history line's text.
void expect_same_terminal(const celerix_vt::Term& a, const celerix_vt::Term& b, const std::string& what) {
  ASSERT_EQ(a.grid.columns, b.grid.columns) << what;
  ASSERT_EQ(a.grid.lines, b.grid.lines) << what;
  for (int32_t l = 0; l < int32_t(a.grid.lines); ++l) {
    for (uint64_t c = 0; c < a.grid.columns; ++c) {
      const celerix_vt::Cell& x = celerix_vt::grid_cell(a.grid, l, c);
      const celerix_vt::Cell& y = celerix_vt::grid_cell(b.grid, l, c);
      // Only the original side maps a tab to a space, so a replayed tab would show as a mismatch.
      const char32_t xc = x.ch == U'\t' ? U' ' : x.ch;
      ASSERT_EQ(uint32_t(xc), uint32_t(y.ch)) << what << " line " << l << " col " << c;
      // Styles are resolved through each terminal's own table, so equal looks pass even when their
      // ids differ.
      ASSERT_EQ(x.style(a.style_table), y.style(b.style_table)) << what << " line " << l << " col " << c;
      // Among the flags, only the two that mark wide characters are compared.
      constexpr uint16_t kWide = celerix_vt::cellflag::DOUBLE_WIDTH | celerix_vt::cellflag::WIDE_TAIL;
      ASSERT_EQ(x.flags & kWide, y.flags & kWide) << what << " line " << l << " col " << c;
    }
  }
  EXPECT_EQ(a.grid.cursor.line, b.grid.cursor.line) << what;
  EXPECT_EQ(a.grid.cursor.column, b.grid.cursor.column) << what;
  EXPECT_EQ(a.has_mode(celerix_vt::TermMode::ALT_SCREEN), b.has_mode(celerix_vt::TermMode::ALT_SCREEN)) << what;
  EXPECT_EQ(a.has_mode(celerix_vt::TermMode::CURSOR_VISIBLE), b.has_mode(celerix_vt::TermMode::CURSOR_VISIBLE)) << what;
  EXPECT_EQ(a.has_mode(celerix_vt::TermMode::BRACKETED_PASTE), b.has_mode(celerix_vt::TermMode::BRACKETED_PASTE))
      << what;
  const celerix_vt::Grid& pa = a.primary_grid();
  const celerix_vt::Grid& pb = b.primary_grid();
  ASSERT_EQ(pa.history(), pb.history()) << what;
  for (uint64_t i = 1; i <= pa.history(); ++i) {
    const int32_t l = -int32_t(i);
    ASSERT_EQ(line_text(a, pa, l), line_text(b, pb, l)) << what << " history line " << l;
  }
}

// Each line cycles through the foreground colours 30 to 37, resets, and ends with CRLF, so enough
// lines scroll into history.
std::string many_lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += "line " + std::to_string(i) + " \x1b[3" + std::to_string(i % 8) + "mcolour\x1b[0m\r\n";
  return out;
}

TEST(Snapshot, ReplayedIntoAFreshTermGivesTheSameScreenAndHistory) {
  struct Case {
    const char* what;
    uint16_t cols, rows;
    std::string stream;
  };
  const Case cases[] = {
      {"fresh", 80, 24, ""},
      {"plain text and a prompt", 40, 10, "hello\r\nworld\r\n$ "},
      {"scrolled history with colours", 30, 8, many_lines(50) + "$ ls"},
      {"cursor-addressed redraw", 40, 12,
       "\x1b[2J\x1b[H\x1b[1;1Htop\x1b[5;10H\x1b[1;31mred bold\x1b[0m\x1b[12;1Hstatus line\x1b[3;5Hmiddle\x1b[K"},
      {"wide characters", 20, 6, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e abc\r\n\xf0\x9f\x98\x80 smile\r\nend"},
      {"long line wraps", 10, 5, "0123456789abcdefghijKLMNOPQRSTUV\r\nnext"},
      {"256 and true colour", 40, 6, "\x1b[38;5;196mA\x1b[48;2;1;2;3mB\x1b[4mC\x1b[0m D"},
      {"full-screen program in the alternate screen", 30, 8,
       many_lines(20) + "\x1b[?1049h\x1b[H\x1b[2Jvim-like\x1b[8;1H-- INSERT --\x1b[2;3H"},
      {"hidden cursor and bracketed paste", 20, 4, "x\x1b[?25l\x1b[?2004h"},
      {"redraw over history", 20, 5, many_lines(12) + "\x1b[H\x1b[2J\x1b[3;3Hredrawn"},
  };
  for (const auto& c : cases) {
    // The 1000-line scrollback is enough for every case's history.
    celerix_vt::Term original(c.cols, c.rows, 1000);
    feed(original, c.stream);
    const std::string snap = snapshot_render(original);
    celerix_vt::Term replayed(c.cols, c.rows, 1000);
    feed(replayed, snap);
    expect_same_terminal(original, replayed, c.what);
  }
}

// A terminal without history starts with the screen prefix. It ends by resetting attributes,
// homing the cursor to 1;1 and showing it.
TEST(Snapshot, FreshScreenEndsWithResetCursorAndVisibility) {
  celerix_vt::Term term(80, 24, 100);
  const std::string snap = snapshot_render(term);
  EXPECT_EQ(snap.rfind(std::string(snapshot_screen_prefix), 0), 0u);
  EXPECT_TRUE(snap.ends_with("\x1b[0m\x1b[1;1H\x1b[?25h")) << snap;
}

// Ten lines on four rows leave history, so the history prefix leads. The history text must come
// before 1049h, or it would land in the alternate screen on replay.
TEST(Snapshot, AlternateScreenIsEnteredAfterTheHistory) {
  celerix_vt::Term term(20, 4, 100);
  feed(term, many_lines(10) + "\x1b[?1049hALT");
  const std::string snap = snapshot_render(term);
  ASSERT_EQ(snap.rfind(std::string(snapshot_history_prefix), 0), 0u);
  const size_t history = snap.find("line 0");
  const size_t alt = snap.find("\x1b[?1049h");
  ASSERT_NE(history, std::string::npos);
  ASSERT_NE(alt, std::string::npos);
  EXPECT_LT(history, alt);
}

// Forty thousand lines of about 195 bytes come to nearly 8 MB, well over the budget. The output
// may exceed the budget by at most 4096 bytes and must keep the newest lines.
TEST(Snapshot, HistoryOverTheBudgetKeepsTheNewestLines) {
  celerix_vt::Term term(200, 2, 100000);
  std::string line(190, 'x');
  std::string stream;
  for (int i = 0; i < 40000; ++i) stream += std::to_string(i) + line + "\r\n";
  feed(term, stream);
  const std::string snap = snapshot_render(term);
  EXPECT_LE(snap.size(), snapshot_history_budget + 4096);
  EXPECT_NE(snap.find("39998" + line), std::string::npos);
  // The leading CRLF anchors the search, since "10" followed by the x's would otherwise also match
  // "0" followed by them.
  EXPECT_EQ(snap.find("\r\n0" + line), std::string::npos);
}

// snapshot_size must give the rendered length from the layout alone. The concatenated pieces must
// equal the base64 of that render, and their length must match snapshot_base64_size.
TEST(Snapshot, ItsPiecesAreTheBase64OfTheWholeSnapshotAndItsSizeIsKnownFirst) {
  struct Case {
    const char* what;
    uint16_t cols, rows;
    std::string stream;
    std::vector<std::string> before;
  };
  std::string wide;
  // Four thousand cells, each with its own colour code from 17 to 216, give one very long styled
  // row.
  for (int i = 0; i < 4000; ++i) wide += "\x1b[38;5;" + std::to_string(i % 200 + 17) + "m#";
  std::string long_history;
  for (int i = 0; i < 40000; ++i) long_history += std::to_string(i) + std::string(190, 'x') + "\r\n";
  const Case cases[] = {
      {"fresh", 80, 24, "", {}},
      {"history with colours", 30, 8, many_lines(3000) + "$ ls", {}},
      {"history over the budget", 200, 2, long_history, {}},
      {"a row of heavy styling", 4000, 3, wide + "\r\n\r\n\r\n\r\nend", {}},
      {"with a part in front, in uneven pieces", 30, 8, many_lines(100), {"\x1b[H", std::string(100001, 'p'), "\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    celerix_vt::Term term(c.cols, c.rows, 100000);
    feed(term, c.stream);
    SnapshotLayout layout = snapshot_layout(term);
    layout.before = c.before;
    const std::string whole = snapshot_render(term, layout);
    EXPECT_EQ(snapshot_size(layout), whole.size());
    std::string text;
    size_t pieces = 0;
    EXPECT_TRUE(snapshot_base64_pieces(term, layout, [&](std::string piece) {
      text += piece;
      ++pieces;
      return true;
    }));
    EXPECT_EQ(text.size(), snapshot_base64_size(whole.size()));
    EXPECT_TRUE(text == base64_encode(whole));
    // Output longer than four pieces' worth must arrive in more than three pieces.
    if (whole.size() > 4 * snapshot_piece_size) {
      EXPECT_GT(pieces, 3u);
    }
  }
  // A piece refused stops the rendering.
  celerix_vt::Term term(30, 8, 10000);
  feed(term, many_lines(5000));
  size_t asked = 0;
  // The callback refuses the first piece, so the call must return false and never ask again.
  EXPECT_FALSE(snapshot_base64_pieces(term, snapshot_layout(term), [&](std::string) { return ++asked, false; }));
  EXPECT_EQ(asked, 1u);
}

}  // namespace
}  // namespace vorn::daemon
