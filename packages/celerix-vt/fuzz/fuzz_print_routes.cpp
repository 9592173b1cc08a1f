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

#include "vorn/quillon/processor.hpp"
#include "vorn/celerix_vt/term/ansi.hpp"
#include "vorn/celerix_vt/term/term.hpp"

#include "../tests/term/per_char.hpp"

namespace {

using namespace vorn;

const MonotonicTime kNow{std::chrono::seconds(1)};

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
      celerix_vt::testing::PerCharPerformer perf{{plain}};
      pp.advance(perf, out.substr(i, n), kNow);
    }
    i += n;
  }
  fast.reply_sink->take();
  plain.reply_sink->take();
  if (celerix_vt::testing::dump_cells(fast) != celerix_vt::testing::dump_cells(plain)) std::abort();
  return 0;
}
