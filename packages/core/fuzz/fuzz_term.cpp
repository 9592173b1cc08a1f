// Arbitrary program output through a Term, with resizes (and reflow) in
// between, then every line dumped and the dump replayed into a fresh Term.
// Nothing may crash, and no model invariant may break: a VtFault never comes
// from input.
//
// Input: columns, lines and history size in the first three bytes, then
// output chunks separated by FF FF c l, a resize to (c, l) between chunks.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vorn/core/vt_dump.hpp"
#include "vorn/quillon/processor.hpp"
#include "vorn/celerix_vt/term/ansi.hpp"
#include "vorn/celerix_vt/cell/fault.hpp"
#include "vorn/celerix_vt/grid/resize.hpp"
#include "vorn/celerix_vt/term/term.hpp"

namespace {

using namespace vorn;

const MonotonicTime kNow{std::chrono::seconds(1)};

uint16_t columns_of(uint8_t b) { return uint16_t(b % 120 + 1); }
uint16_t lines_of(uint8_t b) { return uint16_t(b % 40 + 1); }

void resize(celerix_vt::Term& term, uint16_t columns, uint16_t lines) {
  const bool alt = term.has_mode(celerix_vt::TermMode::ALT_SCREEN);
  // One processor: reflow workers are tested elsewhere, and threads would
  // slow every run down.
  const celerix_vt::ReflowOptions serial{1};
  if (!celerix_vt::grid_resize(term.grid, !alt, lines, columns, serial)) std::abort();
  celerix_vt::storage_repack(term.grid);
  if (!celerix_vt::grid_resize(term.inactive_grid, alt, lines, columns, serial)) std::abort();
  celerix_vt::storage_repack(term.inactive_grid);
  celerix_vt::term_resize_tabs(term, columns);
  celerix_vt::term_reset_scroll_region(term);
}

void feed(celerix_vt::Term& term, quillon::Processor& proc, std::string_view bytes) {
  celerix_vt::TermPerformer perf{term};
  proc.advance(perf, bytes, kNow);
  term.reply_sink->take();
}

std::string dump(const celerix_vt::Term& term) {
  const celerix_vt::Grid& g = term.grid;
  const int32_t top = -int32_t(g.history());
  std::string out;
  for (int32_t line = top; line < int32_t(g.lines); ++line)
    out += core::vt_dump_line(g, line, g.columns, term.style_table.styles, line + 1 == int32_t(g.lines));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint16_t columns = columns_of(data[0]), lines = lines_of(data[1]);
  const uint64_t history = uint64_t(data[2] % 64) * 8;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  try {
    celerix_vt::Term term(columns, lines, history);
    quillon::Processor proc;
    size_t at = 0;
    for (;;) {
      const size_t mark = rest.find("\xff\xff", at);
      feed(term, proc, rest.substr(at, mark == std::string_view::npos ? std::string_view::npos : mark - at));
      if (mark == std::string_view::npos || mark + 4 > rest.size()) break;
      resize(term, columns_of(uint8_t(rest[mark + 2])), lines_of(uint8_t(rest[mark + 3])));
      at = mark + 4;
    }
    celerix_vt::TermPerformer perf{term};
    proc.end_sync(perf, kNow);
    celerix_vt::storage_repack(term.grid);

    celerix_vt::Term fresh(uint16_t(term.grid.columns), uint16_t(term.grid.lines), history);
    quillon::Processor replay;
    feed(fresh, replay, dump(term));
  } catch (const celerix_vt::VtFault&) {
    std::abort();
  }
  return 0;
}
