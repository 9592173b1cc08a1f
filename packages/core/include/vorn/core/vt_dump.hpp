// Renders lines of a grid back into a terminal byte stream: text with the
// SGR and OSC 8 sequences that recreate its styles and links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/celerix_vt/grid/grid.hpp"

namespace vorn::core {

struct DumpLink {
  std::string id;
  std::string uri;
};

// Carried from cell to cell; style none means unknown (nothing written yet).
struct DumpState {
  std::optional<celerix_vt::Style> style;
  std::optional<DumpLink> link;
};

enum class ColorPosition { Foreground, Background, Underline };

// Kept across the lines of one dump: the SGR text of each style id met so far.
struct DumpCache {
  std::vector<std::string> sgr;
};

std::string vt_dump_line(const celerix_vt::Grid& grid, int32_t line, size_t columns,
                         const std::vector<celerix_vt::Style>& styles, bool is_last);
// The same bytes appended to `out`. A packed history row of the common kind
// is read in place, never decoded into cells.
void vt_dump_line_append(std::string& out, const celerix_vt::Grid& grid, int32_t line, size_t columns,
                         const std::vector<celerix_vt::Style>& styles, bool is_last, DumpCache& cache);
// The SGR sequence that sets a table style from the default state.
const std::string& vt_dump_sgr(DumpCache& cache, const std::vector<celerix_vt::Style>& styles, uint16_t style_id);
size_t vt_dump_line_length(const celerix_vt::Grid& grid, int32_t line, size_t columns,
                           const std::vector<celerix_vt::Style>& styles);
void vt_dump_cells(std::string& out, const celerix_vt::Grid& grid, int32_t line, size_t n,
                   const std::vector<celerix_vt::Style>& styles, DumpState& state);
void vt_dump_char(std::string& out, const celerix_vt::CellExtra* extra, char32_t ch);
// Empty when the colour has no parameter in that position.
std::string vt_dump_color_param(celerix_vt::Color color, ColorPosition position);

}  // namespace vorn::core
