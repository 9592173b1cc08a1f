// Rows recycled through the history keep nothing of their last line: the
// same stream gives the same rows whether their buffers were reused in
// place, came from the pools or the slab, or were let go at a quiet and
// made anew.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "emu.hpp"
#include "vorn/celerix_vt/grid/grid.hpp"

namespace vorn::celerix_vt::testing {
namespace {

std::string lines_of(int count, const std::string& (*line)(int)) {
  std::string out;
  for (int i = 0; i < count; ++i) out += line(i);
  return out;
}

// Lengths from 1 to 79 in an order that puts long lines after short ones
// and the other way round.
const std::string& plain_line(int i) {
  static std::string s;
  s.assign(size_t(i * 37 % 79 + 1), char('a' + i % 26));
  s += "\r\n";
  return s;
}

// Colours, a hyperlink, and erasing to the end in another background: cells
// with extras and rows whose template is not the default.
const std::string& styled_line(int i) {
  static std::string s;
  s = "\x1b[3" + std::to_string(i % 8) + "mword " + std::to_string(i);
  if (i % 5 == 0) s += "\x1b]8;;https://x.test/" + std::to_string(i) + "\x1b\\link\x1b]8;;\x1b\\";
  if (i % 3 == 0) s += "\x1b[4" + std::to_string(i % 7) + "m\x1b[K";
  s += std::string(size_t(i % 50), '-') + "\x1b[0m\r\n";
  return s;
}

// Wide characters, combining marks and lines that wrap.
const std::string& wide_line(int i) {
  static std::string s;
  s.clear();
  for (int k = 0; k < i % 60; ++k) s += k % 7 == 0 ? "e\u0301" : "\u4E2D";
  s += "\r\n";
  return s;
}

// Lines pushed through a region with a status line above and below.
const std::string& region_line(int i) {
  static std::string s;
  s = (i == 0 ? "\x1b[2;23r" : "") + std::string("\x1b[23;1H\n") + std::string(size_t(i * 13 % 70), 'r');
  if (i % 9 == 0) s += "\x1b[1;1H\x1b[7m status \x1b[0m\x1b[24;1H\x1b[K";
  return s;
}

// Exactly what a row holds: every stored cell, the template, the occupied
// length and the width, line by line, and the cursor.
std::string rows_of(Emu& e) {
  std::string out;
  for (const Grid* g : {&e.term.grid, &e.term.inactive_grid}) {
    for (int32_t l = -int32_t(g->history()); l < int32_t(g->lines); ++l) {
      const Row& r = grid_line(*g, l);
      out += std::to_string(r.columns) + "/" + std::to_string(r.written_len) + "/" + std::to_string(r.cells.size());
      auto cell = [&](const Cell& c) {
        out += " " + std::to_string(uint32_t(c.ch)) + ":" + std::to_string(c.style_id) + ":" + std::to_string(c.flags);
        if (c.extra) {
          for (char32_t z : c.extra->zerowidth) out += "+" + std::to_string(uint32_t(z));
          if (c.extra->hyperlink) out += "<" + c.extra->hyperlink->uri + ">";
        }
      };
      for (const Cell& c : r.cells) cell(c);
      out += " |";
      cell(r.template_cell);
      out += '\n';
    }
    out += "--\n";
  }
  const Cursor& c = e.cursor();
  return out + std::to_string(c.line) + "," + std::to_string(c.column) + (c.wrap_pending ? "w" : "");
}

TEST(Recycling, BuffersReusedOrMadeAnewHoldTheSameRows) {
  struct Case {
    const char* name;
    std::string stream;
    bool fills_history = true;
  };
  const std::string base64 = [] {
    std::string s;
    for (int i = 0; i < 60000; ++i) s += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i * 7 % 64];
    return s + "\r\n";
  }();
  const Case cases[] = {
      {"plain lines", lines_of(3000, plain_line)},
      {"styled lines", lines_of(3000, styled_line)},
      {"wide lines", lines_of(2000, wide_line)},
      {"region", lines_of(3000, region_line), false},
      {"one long line", base64},
  };
  for (const Case& c : cases) {
    // A history smaller than the stream, so that rows are recycled many
    // times, longer than the slab's threshold.
    Emu whole(80, 24, 700);
    whole.feed(c.stream);
    const std::string expect = rows_of(whole);
    if (c.fills_history) {
      EXPECT_GT(whole.term.grid.history(), 600u) << c.name;
    }

    // The same stream with quiet moments between pieces: pools and slab
    // let go, rows packed, buffers made again.
    for (size_t piece : {size_t(4096), size_t(65536)}) {
      Emu quiet(80, 24, 700);
      for (size_t at = 0; at < c.stream.size(); at += piece) {
        quiet.feed(std::string_view(c.stream).substr(at, piece));
        storage_pack_idle(quiet.term.grid);
        storage_pack_idle(quiet.term.inactive_grid);
        if (at / piece % 3 == 2) storage_pack_history(quiet.term.grid);
      }
      EXPECT_EQ(quiet.term.grid.slab.chunk_count(), 0u) << c.name;
      ASSERT_EQ(rows_of(quiet), expect) << c.name << " in pieces of " << piece;
    }

    // Output slow enough for every scheduled repack to run: rows packed as
    // they go, their buffers pooled and taken again by the rows recycled.
    Emu paced(80, 24, 700);
    paced.term.grid.now = [] {
      static GridClock::time_point t;
      return t += std::chrono::seconds(1);
    };
    paced.feed(c.stream);
    ASSERT_EQ(rows_of(paced), expect) << c.name << " repacked as it went";
  }
}

}  // namespace
}  // namespace vorn::celerix_vt::testing
