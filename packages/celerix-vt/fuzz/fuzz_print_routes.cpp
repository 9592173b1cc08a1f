// The routes of printing that take text by the run (the row route, the
// cluster route and its memo) against printing a character at a time: the
// same output into two Terms, one through each, fed in the same pieces,
// must leave the same screen, history, cells and cursor.
//
// Input: columns and lines in the first two bytes, a byte whose bits choose
// where the output is cut into pieces, then the output.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vorn/base/utf8.hpp"
#include "vorn/quillon/processor.hpp"
#include "vorn/celerix_vt/term/ansi.hpp"
#include "vorn/celerix_vt/term/term.hpp"

namespace {

using namespace vorn;

const MonotonicTime kNow{std::chrono::seconds(1)};

struct PerCharPerformer : celerix_vt::TermPerformer {
  void print_text(std::string_view text) {
    while (!text.empty()) {
      const Utf8Char c = utf8_decode_one(text);
      celerix_vt::term_input(term, c.code_point);
      text.remove_prefix(c.len);
    }
  }
  void print_ascii(std::string_view text) {
    for (char c : text) celerix_vt::term_input(term, char32_t(static_cast<unsigned char>(c)));
  }
};

std::string dump(const celerix_vt::Term& term) {
  const celerix_vt::Grid& g = term.grid;
  std::string out;
  for (int32_t l = -int32_t(g.history()); l < int32_t(g.lines); ++l) {
    const celerix_vt::Row& row = celerix_vt::grid_line(g, l);
    out += row.wraps() ? "w" : "-";
    for (uint32_t c = 0; c < g.columns; ++c) {
      const celerix_vt::Cell& x = row.at(c);
      out += std::to_string(x.ch) + "/" + std::to_string(x.flags) + "/" + std::to_string(x.style_id);
      if (x.extra) {
        for (char32_t z : x.extra->zerowidth) out += "+" + std::to_string(z);
        if (x.hyperlink()) out += "@" + x.hyperlink()->uri;
      }
      out += ' ';
    }
    out += '\n';
  }
  const celerix_vt::Cursor& cur = g.cursor;
  return out + std::to_string(cur.line) + "," + std::to_string(cur.column) + (cur.wrap_pending ? "w" : "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint16_t columns = uint16_t(data[0] % 16 + 1), lines = uint16_t(data[1] % 6 + 1);
  const uint8_t cuts = data[2];
  const std::string_view out(reinterpret_cast<const char*>(data + 3), size - 3);
  celerix_vt::Term fast(columns, lines, 30), plain(columns, lines, 30);
  quillon::Processor pf, pp;
  // Pieces of 1 to 8 bytes, or the whole output when the byte is 0.
  size_t i = 0, k = 0;
  while (i < out.size()) {
    const size_t n = cuts == 0 ? out.size() : std::min<size_t>(out.size() - i, 1 + ((cuts >> (k++ % 6)) & 7));
    {
      celerix_vt::TermPerformer perf{fast};
      pf.advance(perf, out.substr(i, n), kNow);
    }
    {
      PerCharPerformer perf{{plain}};
      pp.advance(perf, out.substr(i, n), kNow);
    }
    i += n;
  }
  fast.reply_sink->take();
  plain.reply_sink->take();
  if (dump(fast) != dump(plain)) std::abort();
  return 0;
}
