// Test fixture: a Term driven through quillon's Processor exactly as the VT
// worker drives it, with readers for screen text, cells and replies.
#pragma once

#include <string>
#include <string_view>

#include <vorn/quillon/processor.hpp>
#include <vorn/celerix_vt/term/ansi.hpp>
#include <vorn/celerix_vt/term/term.hpp>

namespace vorn::celerix_vt::testing {

struct Emu {
  Term term;
  quillon::Processor proc;

  explicit Emu(uint16_t cols = 80, uint16_t rows = 24, uint64_t scrollback = 1000, TermOptions opts = {})
      : term(cols, rows, scrollback, std::move(opts)) {}

  void feed(std::string_view bytes) {
    TermPerformer perf{term};
    proc.advance(perf, bytes, MonotonicTime{});
  }
  // Feeds one byte per call.
  void feed_bytewise(std::string_view bytes) {
    for (char c : bytes) feed(std::string_view(&c, 1));
  }

  // Line text without its trailing line feed.
  std::string line(int32_t l) const {
    std::string s = term_line_to_string(term, l, term.columns() - 1);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Every screen line, trailing blanks cut, joined with '|'.
  std::string screen() const {
    std::string out;
    for (int32_t l = 0; l < term.lines(); ++l) {
      if (l) out += '|';
      std::string s = line(l);
      while (!s.empty() && s.back() == ' ') s.pop_back();
      out += s;
    }
    return out;
  }
  const Cell& cell(int32_t l, size_t c) const { return grid_cell(term.grid, l, c); }
  const Cursor& cursor() const { return term.grid.cursor; }
  std::string replies() { return term.reply_sink->take(); }
  Style style_at(int32_t l, size_t c) const { return cell(l, c).style(term.style_table); }
};

}  // namespace vorn::celerix_vt::testing
