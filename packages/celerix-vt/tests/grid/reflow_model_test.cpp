// Resize with reflow against a reference model: random logical lines are
// printed at one width, the grid is resized, and every logical line must come
// back whole and laid out exactly as printing it at the new width would,
// with the cursor still after the last character. Then back again.
#include <gtest/gtest.h>

#include <random>

#include "grid_testing.hpp"
#include "vorn/celerix_vt/grid/resize.hpp"

namespace vorn::celerix_vt {
namespace {

using testing::is_wide;
using testing::Printer;

struct Item {
  char32_t ch;
  uint16_t style;
  bool operator==(const Item&) const = default;
};
using Line = std::vector<Item>;

void trim(Line& l) {
  while (!l.empty() && l.back().ch == U' ' && l.back().style == 0) l.pop_back();
}

// One laid-out cell, as the printer makes it.
struct Laid {
  char32_t ch;
  uint16_t style;
  uint16_t flags;
  bool operator==(const Laid&) const = default;
};

std::vector<std::vector<Laid>> lay_out(const Line& line, size_t width) {
  std::vector<std::vector<Laid>> rows(1);
  for (const Item& it : line) {
    const bool wide = is_wide(it.ch);
    if (rows.back().size() >= width) {
      rows.emplace_back();
    } else if (wide && rows.back().size() + 1 == width) {
      rows.back().push_back({U' ', 0, cellflag::WIDE_LEAD_PAD});
      rows.emplace_back();
    }
    rows.back().push_back({it.ch, it.style, uint16_t(wide ? cellflag::DOUBLE_WIDTH : 0)});
    if (wide) rows.back().push_back({U' ', it.style, cellflag::WIDE_TAIL});
  }
  for (auto& r : rows)
    while (!r.empty() && r.back() == Laid{U' ', 0, 0}) r.pop_back();
  return rows;
}

std::vector<Laid> row_cells(const Row& r) {
  std::vector<Laid> out;
  for (size_t i = 0; i < r.columns; ++i) {
    const Cell& c = r.at(i);
    out.push_back({c.ch, c.style_id,
                   uint16_t(c.flags & (cellflag::DOUBLE_WIDTH | cellflag::WIDE_TAIL | cellflag::WIDE_LEAD_PAD))});
  }
  while (!out.empty() && out.back() == Laid{U' ', 0, 0}) out.pop_back();
  return out;
}

struct Extracted {
  std::vector<Line> lines;
  // Absolute row (0 = oldest history row) where each logical line starts.
  std::vector<size_t> first_row;
  std::vector<std::vector<std::vector<Laid>>> rows;
};

Extracted extract(const Grid& g) {
  Extracted e;
  const int32_t top = -int32_t(g.history());
  bool open = false;
  for (int32_t l = top; l < int32_t(g.lines); ++l) {
    const Row& r = grid_line(g, l);
    if (!open) {
      e.lines.emplace_back();
      e.rows.emplace_back();
      e.first_row.push_back(size_t(l - top));
    }
    for (size_t i = 0; i < r.columns; ++i) {
      const Cell& c = r.at(i);
      if (c.flags & (cellflag::WIDE_TAIL | cellflag::WIDE_LEAD_PAD)) continue;
      e.lines.back().push_back({c.ch, c.style_id});
    }
    e.rows.back().push_back(row_cells(r));
    open = r.wraps();
    if (!open) trim(e.lines.back());
  }
  if (open) trim(e.lines.back());
  while (!e.lines.empty() && e.lines.back().empty()) {
    e.lines.pop_back();
    e.rows.pop_back();
    e.first_row.pop_back();
  }
  return e;
}

Line random_line(std::mt19937& rng, size_t width, bool last) {
  Line l;
  const size_t len = rng() % (3 * width + 1);
  for (size_t i = 0; i < len; ++i) {
    const unsigned k = rng() % 100;
    if (k < 70)
      l.push_back({char32_t(U'a' + rng() % 26), uint16_t(1 + rng() % 3)});
    else if (k < 85)
      l.push_back({U' ', 0});
    else
      l.push_back({char32_t(0x4E00 + rng() % 500), uint16_t(rng() % 3)});
  }
  if (last) l.push_back({U'Z', 1});
  return l;
}

// Checks the grid against the logical lines and returns the failure text.
std::string check(const Grid& g, const std::vector<Line>& want) {
  Extracted e = extract(g);
  std::vector<Line> trimmed = want;
  for (Line& l : trimmed) trim(l);
  while (!trimmed.empty() && trimmed.back().empty()) trimmed.pop_back();
  if (e.lines.size() != trimmed.size())
    return "logical line count " + std::to_string(e.lines.size()) + " want " + std::to_string(trimmed.size());
  for (size_t i = 0; i < trimmed.size(); ++i) {
    if (e.lines[i] != trimmed[i]) return "logical line " + std::to_string(i) + " differs";
    auto laid = lay_out(trimmed[i], g.columns);
    // A line may keep extra rows of blanks (blank space before the cursor).
    if (e.rows[i].size() < laid.size()) return "line " + std::to_string(i) + " has too few rows";
    for (size_t r = 0; r < laid.size(); ++r)
      if (e.rows[i][r] != laid[r]) return "line " + std::to_string(i) + " row " + std::to_string(r) + " laid out wrong";
  }
  for (int32_t l = -int32_t(g.history()); l < int32_t(g.lines); ++l)
    if (grid_line(g, l).columns != g.columns) return "row width differs at line " + std::to_string(l);
  if (!trimmed.empty()) {
    // The cursor stands after the last character of the last line.
    auto laid = lay_out(trimmed.back(), g.columns);
    const size_t row = e.first_row.back() + laid.size() - 1;
    const size_t col = laid.back().size();
    const size_t cur_row = size_t(int64_t(g.history()) + g.cursor.line);
    const bool at = col < g.columns ? (cur_row == row && g.cursor.column == col && !g.cursor.wrap_pending)
                                    : (cur_row == row && g.cursor.column == g.columns - 1 && g.cursor.wrap_pending);
    if (!at)
      return "cursor at row " + std::to_string(cur_row) + " col " + std::to_string(g.cursor.column) + " pending " +
             std::to_string(g.cursor.wrap_pending) + ", want row " + std::to_string(row) + " col " +
             std::to_string(col);
  }
  return {};
}

// A picture of the grid for failure messages: W a wide character, _ its
// spacer, > a leading spacer, | a soft wrap.
std::string picture(const Grid& g) {
  std::string s = "cursor " + std::to_string(g.cursor.line) + "," + std::to_string(g.cursor.column) +
                  (g.cursor.wrap_pending ? " pending" : "") + "\n";
  for (int32_t l = -int32_t(g.history()); l < int32_t(g.lines); ++l) {
    const Row& r = grid_line(g, l);
    s += std::to_string(l) + "\t[";
    for (size_t i = 0; i < r.columns; ++i) {
      const Cell& c = r.at(i);
      s += c.has(cellflag::WIDE_TAIL) ? '_' : c.has(cellflag::WIDE_LEAD_PAD) ? '>' : is_wide(c.ch) ? 'W' : char(c.ch);
    }
    s += r.wraps() ? "|\n" : "]\n";
  }
  return s;
}

TEST(ReflowModel, RandomScreensAndHistoriesSurviveBothWaysRound) {
  for (unsigned seed = 0; seed < 600; ++seed) {
    std::mt19937 rng(seed);
    const size_t w1 = 4 + rng() % 40, w2 = 4 + rng() % 40;
    const size_t l1 = 3 + rng() % 10, l2 = 3 + rng() % 10;
    const size_t count = 1 + rng() % 30;
    std::vector<Line> lines;
    for (size_t i = 0; i < count; ++i) lines.push_back(random_line(rng, std::max(w1, w2), i + 1 == count));

    Grid g = grid_new(l1, w1, 100000);
    Printer p{g};
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) p.newline();
      for (const Item& it : lines[i]) p.put(it.ch, it.style);
    }
    std::string why = check(g, lines);
    ASSERT_EQ(why, "") << "seed " << seed << " before resize";
    // A view scrolled back takes every row through the cursor's walk.
    if (rng() % 4 == 0) g.view_offset = rng() % (g.history() + 1);
    std::string before = picture(g);
    ASSERT_TRUE(grid_resize(g, true, l2, w2).ok());
    ASSERT_LE(g.view_offset, g.history());
    why = check(g, lines);
    ASSERT_EQ(why, "") << "seed " << seed << " " << w1 << "x" << l1 << " -> " << w2 << "x" << l2 << "\n"
                       << before << picture(g);
    storage_repack(g);
    before = picture(g);
    ASSERT_TRUE(grid_resize(g, true, l1, w1).ok());
    why = check(g, lines);
    ASSERT_EQ(why, "") << "seed " << seed << " back " << w2 << "x" << l2 << " -> " << w1 << "x" << l1 << "\n"
                       << before << picture(g);
  }
}

}  // namespace
}  // namespace vorn::celerix_vt
