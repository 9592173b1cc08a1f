// Splitting an input stream at any byte boundary gives the same Term as
// feeding it whole.
#include <gtest/gtest.h>

#include <vorn/base/utf8.hpp>

#include "emu.hpp"

namespace vorn::celerix_vt::testing {
namespace {

// Everything a split could disturb: cells with styles, links and zero-width
// characters, history, cursor, modes, title, replies.
std::string state_of(Emu& e) {
  std::string out;
  const Grid& g = e.term.primary_grid();
  int32_t top = -int32_t(g.history());
  for (const Grid* grid : {&e.term.grid, &e.term.inactive_grid}) {
    int32_t first = grid == &g ? top : 0;
    for (int32_t l = first; l < int32_t(grid->lines); ++l) {
      const Row& r = grid_line(*grid, l);
      for (size_t c = 0; c < grid->columns; ++c) {
        const Cell& x = r.at(c);
        utf8_append(out, x.ch);
        out += char('A' + (x.flags & 0x1F));
        out += std::to_string(x.style_id);
        if (x.extra) {
          for (char32_t z : x.extra->zerowidth) utf8_append(out, z);
          if (x.extra->hyperlink) out += "<" + x.extra->hyperlink->id + ">";
        }
      }
      out += '\n';
    }
    out += "--\n";
  }
  const Cursor& c = e.cursor();
  out += std::to_string(c.line) + "," + std::to_string(c.column) + (c.wrap_pending ? "w" : "") + " mode " +
         std::to_string(e.term.mode) + " title " + e.term.title.value_or("-") + " replies " + e.replies();
  return out;
}

const char* const kStreams[] = {
    // Text with SGR, wrapping, CJK, combining marks and emoji sequences.
    "plain \x1b[1;31mred\x1b[0m \x1b[38;2;10;20;30mrgb\x1b[38:5:100m idx\x1b[m\r\n"
    "\u4E2D\u6587\u5B57 e\u0301 \u2764\uFE0F \U0001F468\u200D\U0001F469\u200D\U0001F467 "
    "\U0001F1E9\U0001F1EA wrap wrap wrap wrap wrap\r\n\xff\xc3(\x1b[5n",
    // Cursor addressing, regions, erase, insert and delete, tabs.
    "\x1b[2J\x1b[H\x1b[3;10r\x1b[5;1Habc\tdef\x1b[2;4H\x1b[2@\x1b[P\x1b[X\x1b[K\x1b[1J"
    "\x1b[?6h\x1b[2Ax\x1b[?6l\x1b[r\x1b[10;1H\n\n\n\x1bM\x1b"
    "D\x1b"
    "E\x1b[L\x1b[M\x1b[6n",
    // Titles, hyperlinks, OSC colour queries, alternate screen, DCS and charsets.
    "\x1b]0;the title\x07\x1b]8;id=z;http://example.com/a;b\x1b\\link\x1b]8;;\x1b\\ "
    "\x1b]10;?\x07\x1b]4;1;rgb:ff/00/00\x07\x1bP$qm\x1b\\\x1b(0lqqk\x1b(B"
    "\x1b[?1049hALT SCREEN\x1b[?1049l\x1b[?2004h\x1b[>c\x1b[c",
    // Synchronized update around a redraw, then scrolling into history.
    ("\x1b[?2026h\x1b[H\x1b[2Jredraw 1\r\nredraw 2\x1b[?2026l"
     "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10\r\n11\r\n12\r\n13"),
};

TEST(TermSplit, EveryBoundaryGivesTheSameTerm) {
  for (const char* stream : kStreams) {
    std::string s = stream;
    Emu whole(16, 6, 50);
    whole.feed(s);
    std::string expect = state_of(whole);
    for (size_t cut = 1; cut < s.size(); ++cut) {
      Emu split(16, 6, 50);
      split.feed(std::string_view(s).substr(0, cut));
      split.feed(std::string_view(s).substr(cut));
      ASSERT_EQ(state_of(split), expect) << "cut at " << cut << " of stream " << s.substr(0, 20);
    }
    Emu bytewise(16, 6, 50);
    bytewise.feed_bytewise(s);
    EXPECT_EQ(state_of(bytewise), expect);
  }
}

}  // namespace
}  // namespace vorn::celerix_vt::testing
