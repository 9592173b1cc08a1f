// Test helper: printing a character at a time, the plain route the run
// routes of printing must agree with, and a dump of everything a route
// could get wrong (history and screen, every cell's character, flags,
// style, zero-width characters and link, the cursor). Shared by the route
// tests and the route fuzzer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <vorn/base/utf8.hpp>
#include <vorn/celerix_vt/term/ansi.hpp>
#include <vorn/celerix_vt/term/term.hpp>

namespace vorn::celerix_vt::testing {

// The parser's calls, with text printed a character at a time.
struct PerCharPerformer : TermPerformer {
  void print_text(std::string_view text) {
    while (!text.empty()) {
      const Utf8Char c = utf8_decode_one(text);
      term_input(term, c.code_point);
      text.remove_prefix(c.len);
    }
  }
  void print_ascii(std::string_view text) {
    for (char c : text) term_input(term, char32_t(static_cast<unsigned char>(c)));
  }
};

inline std::string dump_cells(const Term& term) {
  std::string out;
  const Grid& g = term.grid;
  for (int32_t l = -int32_t(g.history()); l < int32_t(g.lines); ++l) {
    const Row& row = grid_line(g, l);
    out += std::to_string(l) + (row.wraps() ? "w:" : ":");
    for (uint32_t c = 0; c < g.columns; ++c) {
      const Cell& x = row.at(c);
      out += std::to_string(x.ch) + "/" + std::to_string(x.flags) + "/" + std::to_string(x.style_id);
      if (x.extra) {
        for (char32_t z : x.extra->zerowidth) out += "+" + std::to_string(z);
        if (x.hyperlink()) out += "@" + x.hyperlink()->uri;
      }
      out += ' ';
    }
    out += '\n';
  }
  const Cursor& cur = g.cursor;
  out += "cursor " + std::to_string(cur.line) + "," + std::to_string(cur.column) + (cur.wrap_pending ? "w" : "");
  return out;
}

}  // namespace vorn::celerix_vt::testing
