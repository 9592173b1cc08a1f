// Packing history rows: the layout, when a row is worth packing, and that a
// pack and decode gives the row back exactly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <random>
#include <vector>

#include "vorn/celerix_vt/grid/packed_row.hpp"

namespace vorn::celerix_vt {
namespace {

Cell cell(char32_t ch, uint16_t style = 0, uint16_t flags = 0) {
  Cell c;
  c.ch = ch;
  c.style_id = style;
  c.flags = flags;
  return c;
}

void expect_same_row(const Row& a, const Row& b, const char* name) {
  ASSERT_EQ(a.cells.size(), b.cells.size()) << name;
  for (size_t i = 0; i < a.cells.size(); ++i) {
    EXPECT_TRUE(cell_eq(a.cells[i], b.cells[i])) << name << " cell " << i;
    EXPECT_EQ(a.cells[i].extra, b.cells[i].extra) << name << " cell " << i;  // shared, not copied
  }
  EXPECT_TRUE(cell_eq(a.template_cell, b.template_cell)) << name;
  EXPECT_EQ(a.written_len, b.written_len) << name;
  EXPECT_EQ(a.columns, b.columns) << name;
}

Row with_capacity(CellBuffer cells, uint64_t columns, size_t capacity) {
  Row r(columns);
  r.cells.reserve(capacity);
  for (Cell& c : cells) r.cells.push_back(std::move(c));
  r.written_len = r.cells.size();
  return r;
}

TEST(PackedRow, FiveLettersPackIntoTwentyNineBytes) {
  CellBuffer cells;
  for (char32_t c : std::u32string(U"hello")) cells.push_back(cell(c));
  Row r = with_capacity(cells, 80, 8);
  auto p = packed_row_encode(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bytes().size(), 29u);
  EXPECT_EQ(p->bytes()[6], 5);   // N
  EXPECT_EQ(p->bytes()[16], 1);  // R
  EXPECT_EQ(packed_row_columns(*p), 80);
  expect_same_row(packed_row_decode(*p), r, "hello");
}

TEST(PackedRow, WhenNotWorthIt) {
  EXPECT_FALSE(packed_row_encode(with_capacity({cell('a'), cell('b'), cell('c')}, 80, 4)));  // 75 >= 64
  EXPECT_FALSE(packed_row_encode(Row(80)));                                                  // nothing stored
  Row t = with_capacity({cell('a'), cell('b')}, 80, 80);
  cell_push_zerowidth(t.template_cell, 0x301);
  EXPECT_FALSE(packed_row_encode(t));  // template with an extra
  Row big = with_capacity({cell('a')}, 70000, 80);
  EXPECT_FALSE(packed_row_encode(big));
}

TEST(PackedRow, RoundTripTable) {
  auto link = std::make_shared<const Hyperlink>(Hyperlink{"k", "https://example.test/"});
  struct Case {
    const char* name;
    Row row;
    size_t want_size;  // 0: do not check
  };
  std::vector<Case> cases;
  {
    Row r = with_capacity({}, 80, 80);
    for (int i = 0; i < 10; ++i) r.cells.push_back(cell(U'a' + i, i < 5 ? 1 : 2));
    r.written_len = 10;
    cases.push_back({"two style runs", std::move(r), 18 + 12 + 10});
  }
  {
    Row r = with_capacity({cell(U'漢', 0, cellflag::DOUBLE_WIDTH), cell(U' ', 0, cellflag::WIDE_TAIL), cell('x'),
                           cell(U'😀', 3, cellflag::DOUBLE_WIDTH | cellflag::VISIBLE_STYLE),
                           cell(U' ', 3, cellflag::WIDE_TAIL | cellflag::VISIBLE_STYLE)},
                          80, 80);
    // 3 + 1 + 1 + 4 + 1 bytes of text, 5 runs (flags change at every cell).
    cases.push_back({"wide characters and their spacers", std::move(r), 18 + 30 + 10});
  }
  {
    Row r = with_capacity({cell('l'), cell('i'), cell('n'), cell('k'), cell(' ')}, 80, 80);
    for (int i = 0; i < 4; ++i) cell_set_hyperlink(r.cells[i], link);
    cell_push_zerowidth(r.cells[1], 0x301);
    cases.push_back({"hyperlink and zero-width extras", std::move(r), 0});
  }
  {
    Row r = with_capacity({cell('a'), cell('b'), cell(' '), cell(' '), cell(' ')}, 80, 80);
    cases.push_back({"trailing template cells come back as copies", std::move(r), 18 + 6 + 2});
  }
  {
    Row r = with_capacity({cell(' ', 4), cell(' ', 4), cell(' ', 4)}, 80, 80);
    r.template_cell = cell(' ', 4, cellflag::VISIBLE_STYLE & 0);
    r.written_len = 2;
    cases.push_back({"every stored cell equals the template", std::move(r), 18});
  }
  {
    Row r = with_capacity({cell('a', 0, 0x01E0), cell('b', 0, cellflag::SOFT_WRAP)}, 2, 40);
    cases.push_back({"reserved flags and the wrap mark are kept", std::move(r), 0});
  }
  {
    Row r = with_capacity({cell('a'), cell('b')}, 80, 40);
    r.template_cell = cell('.', 9, cellflag::VISIBLE_STYLE);
    r.columns = 300;
    r.written_len = 250;
    cases.push_back({"template, written length and width", std::move(r), 0});
  }
  for (Case& c : cases) {
    auto p = packed_row_encode(c.row);
    ASSERT_TRUE(p) << c.name;
    if (c.want_size) {
      EXPECT_EQ(p->bytes().size(), c.want_size) << c.name;
    }
    expect_same_row(packed_row_decode(*p), c.row, c.name);
  }
}

// Styles past a full table, held in the cells' extra words (and one in a
// record beside a zero-width character), pack as extras and come back as the
// same words.
TEST(PackedRow, StylesHeldInTheExtraWordsComeBack) {
  Row r = with_capacity({}, 80, 80);
  for (int i = 0; i < 12; ++i) {
    Cell c = cell(U'\u2580', OVERFLOW_ID);
    Style s;
    s.fg = Color::rgb(uint8_t(i * 20), 1, 2);
    s.bg = Color::rgb(3, uint8_t(i * 7), 4);
    cell_set_extra_style(c, s);
    if (i == 5) cell_push_zerowidth(c, 0x301);
    r.cells.push_back(c);
  }
  r.cells.push_back(cell('x'));
  r.written_len = r.cells.size();
  auto p = packed_row_encode(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->extras().size(), 12u);
  const Row back = packed_row_decode(*p);
  expect_same_row(back, r, "styles in extra words");
  StyleTable table;
  for (size_t i = 0; i < r.cells.size(); ++i) EXPECT_EQ(back.cells[i].style(table), r.cells[i].style(table)) << i;
}

TEST(PackedRow, HighFlagBitsAreDropped) {
  Row r = with_capacity({cell('a', 0, 0xFE01), cell('b')}, 80, 80);
  auto p = packed_row_encode(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(packed_row_decode(*p).cells[0].flags, cellflag::SOFT_WRAP);
}

TEST(PackedRow, DecodingDamagedBytesNeverFails) {
  CellBuffer cells;
  for (char32_t c : std::u32string(U"abcdefghij")) cells.push_back(cell(c));
  Row r = with_capacity(cells, 80, 80);
  const PackedRow good = *packed_row_encode(r);
  const std::vector<uint8_t> bytes(good.bytes().begin(), good.bytes().end());
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    PackedRow p(std::span<const uint8_t>(bytes).first(cut));
    Row d = packed_row_decode(p);
    EXPECT_LE(d.cells.size(), 10u);
  }
  std::vector<uint8_t> damaged = bytes;
  damaged.back() = 0xFF;  // invalid UTF-8: the text counts as empty
  Row d = packed_row_decode(PackedRow(damaged));
  ASSERT_EQ(d.cells.size(), 10u);
  EXPECT_EQ(d.cells[0].ch, U' ');
  damaged = bytes;
  damaged[8] = 0x00;
  damaged[9] = 0xD8;  // template character U+D800
  EXPECT_EQ(packed_row_decode(PackedRow(damaged)).template_cell.ch, U' ');
  const PackedExtra stray[] = {{500, ExtraRef::make()}};  // past the cells: ignored
  EXPECT_EQ(packed_row_decode(PackedRow(bytes, stray)).cells.size(), 10u);
  PackedRow empty;
  EXPECT_EQ(packed_row_columns(empty), 0);
  EXPECT_TRUE(packed_row_decode(empty).cells.empty());
}

// The layout written out plainly, as the header of packed_row.hpp states
// it: the encoder (one pass for short rows, measured first for long ones)
// must give these bytes and extras for every row.
struct Reference {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<uint16_t, uintptr_t>> extras;
  bool packable = true;
};

Reference reference_encoding(const Row& row) {
  Reference ref;
  const size_t s = row.cells.size();
  size_t n = s;
  while (n > 0 && !row.cells[n - 1].extra && row.cells[n - 1].ch == row.template_cell.ch &&
         row.cells[n - 1].style_id == row.template_cell.style_id && row.cells[n - 1].flags == row.template_cell.flags)
    --n;
  auto put16 = [&](uint16_t v) {
    ref.bytes.push_back(uint8_t(v));
    ref.bytes.push_back(uint8_t(v >> 8));
  };
  std::vector<uint8_t> runs, text;
  size_t run_count = 0;
  for (size_t i = 0; i < n; ++i) {
    const Cell& c = row.cells[i];
    if (i + 1 == n || c.style_id != row.cells[i + 1].style_id || c.flags != row.cells[i + 1].flags) {
      size_t start = i;
      while (start > 0 && row.cells[start - 1].style_id == c.style_id && row.cells[start - 1].flags == c.flags) --start;
      for (uint16_t v : {c.style_id, c.flags, uint16_t(i + 1 - start)}) {
        runs.push_back(uint8_t(v));
        runs.push_back(uint8_t(v >> 8));
      }
      ++run_count;
    }
    const char32_t ch = c.ch;
    if (ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) ref.packable = false;
    if (ch < 0x80) {
      text.push_back(uint8_t(ch));
    } else if (ch < 0x800) {
      text.insert(text.end(), {uint8_t(0xC0 | ch >> 6), uint8_t(0x80 | (ch & 0x3F))});
    } else if (ch < 0x10000) {
      text.insert(text.end(),
                  {uint8_t(0xE0 | ch >> 12), uint8_t(0x80 | (ch >> 6 & 0x3F)), uint8_t(0x80 | (ch & 0x3F))});
    } else {
      text.insert(text.end(), {uint8_t(0xF0 | (ch >> 18 & 7)), uint8_t(0x80 | (ch >> 12 & 0x3F)),
                               uint8_t(0x80 | (ch >> 6 & 0x3F)), uint8_t(0x80 | (ch & 0x3F))});
    }
    if (c.extra) ref.extras.push_back({uint16_t(i), c.extra.word()});
  }
  put16(uint16_t(row.columns));
  put16(uint16_t(row.written_len));
  put16(uint16_t(s));
  put16(uint16_t(n));
  put16(uint16_t(row.template_cell.ch));
  put16(uint16_t(row.template_cell.ch >> 16));
  put16(row.template_cell.style_id);
  put16(row.template_cell.flags);
  put16(uint16_t(run_count));
  ref.bytes.insert(ref.bytes.end(), runs.begin(), runs.end());
  ref.bytes.insert(ref.bytes.end(), text.begin(), text.end());
  if (ref.bytes.size() + 16 * ref.extras.size() + 48 >= 16 * row.cells.capacity()) ref.packable = false;
  return ref;
}

TEST(PackedRow, EncodingMatchesTheLayoutForRowsOfEveryKind) {
  std::mt19937 rng(11);
  const char32_t kChars[] = {U'a', U' ', U'~', 0xE9, 0x7FF, 0x800, 0x4E2D, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  const ExtraRef shared = ExtraRef::make();
  size_t packed_rows = 0;
  for (int round = 0; round < 3000; ++round) {
    // Lengths about the one-pass limit (512) and far past it.
    const size_t len = round % 10 == 9 ? 500 + rng() % 40 : round % 50 == 49 ? 1000 + rng() % 3000 : 1 + rng() % 130;
    const int kind = round % 4;  // plain ASCII, wide pairs, mixed, with extras and bad characters
    Row r(len + rng() % 8);
    r.cells.reserve(len + (rng() % 2 ? 0 : len));
    for (size_t i = 0; i < len; ++i) {
      Cell c;
      if (kind == 0) {
        c.ch = U'!' + char32_t(rng() % 90);
        c.style_id = uint16_t(i / 40);
      } else if (kind == 1) {
        c.ch = i % 2 ? U' ' : 0x4E00 + char32_t(rng() % 0x5000);
        c.flags = i % 2 ? cellflag::WIDE_TAIL : cellflag::DOUBLE_WIDTH;
        c.style_id = uint16_t(i / 30);
      } else {
        c.ch = kChars[rng() % std::size(kChars)];
        c.style_id = uint16_t(rng() % 3);
        c.flags = uint16_t(rng() % 4 == 0 ? rng() & cellflag::KEPT : 0);
        if (kind == 3 && rng() % 5 == 0) c.extra = shared;
        if (kind == 3 && rng() % 200 == 0) c.ch = rng() % 2 ? 0xD800 + char32_t(rng() % 0x800) : 0x110000;
      }
      r.cells.push_back(c);
    }
    // Trailing cells equal to the template, sometimes.
    if (rng() % 3 == 0)
      for (size_t k = rng() % 5; k > 0 && !r.cells.empty(); --k) r.cells.push_back(r.template_cell);
    r.written_len = r.cells.size();
    const Reference want = reference_encoding(r);
    const auto got = packed_row_encode(r);
    ASSERT_EQ(bool(got), want.packable) << "round " << round;
    if (!got) continue;
    ++packed_rows;
    ASSERT_EQ(std::vector<uint8_t>(got->bytes().begin(), got->bytes().end()), want.bytes) << "round " << round;
    ASSERT_EQ(got->extras().size(), want.extras.size()) << "round " << round;
    for (size_t i = 0; i < want.extras.size(); ++i) {
      EXPECT_EQ(got->extras()[i].first, want.extras[i].first);
      EXPECT_EQ(got->extras()[i].second.word(), want.extras[i].second);
    }
    expect_same_row(packed_row_decode(*got), r, "random row");
  }
  EXPECT_GT(packed_rows, 2000u);
}

TEST(PackedRow, RowsPackedInTurnSitTogetherAndLeaveInAnyOrder) {
  CellBuffer cells;
  for (char32_t c : std::u32string(U"hello")) cells.push_back(cell(c));
  const PackedRow one = *packed_row_encode(with_capacity(cells, 80, 8));  // 29 bytes
  const size_t step = 8 + 32;                                              // header, bytes to 8
  std::vector<PackedRow> rows;
  for (int i = 0; i < 4000; ++i) rows.push_back(one);  // more than one block
  size_t together = 0;
  for (size_t i = 1; i < rows.size(); ++i)
    together += rows[i].bytes().data() - rows[i - 1].bytes().data() == ptrdiff_t(step);
  EXPECT_GE(together, rows.size() * 99 / 100);  // but where a block fills
  // A row too large for a block, with an extra, beside them.
  CellBuffer wide;
  for (int i = 0; i < 5000; ++i) wide.push_back(cell(U'a' + char32_t(i % 2), uint16_t(i % 3)));
  wide[7].extra = ExtraRef::make();
  Row big = with_capacity(wide, 5000, 5000);
  auto packed = packed_row_encode(big);
  ASSERT_TRUE(packed);
  rows.push_back(*packed);
  expect_same_row(packed_row_decode(rows.back()), big, "large");
  // Rows leave in any order (a leak checker sees the blocks go with them),
  // copies are rows of their own, and an absent row copies as absent.
  for (size_t i = 0; i < rows.size(); i += 2) rows[i].reset();
  const PackedRow copy = rows[1];
  rows.clear();
  expect_same_row(packed_row_decode(copy), packed_row_decode(one), "copy");
  EXPECT_FALSE(PackedRow(PackedRow()));
  EXPECT_TRUE(PackedRow(std::span<const uint8_t>()));
  packed_blocks_release_spare();
}

// A history recycled at speed frees nearly every block between two
// repacks: the blocks it emptied are kept for the next rows (however many
// the thread had in use), their new rows are intact, rows still held are
// untouched by the reuse, and a quiet lets every spare go.
TEST(PackedRow, EmptiedBlocksAreReusedWithTheirNewRowsIntact) {
  packed_blocks_release_spare();
  auto row_of = [](int n) {
    CellBuffer cells;
    for (int i = 0; i < 60; ++i) cells.push_back(cell(char32_t(U'!' + (n + i) % 90), uint16_t(n % 7 + i / 20)));
    return with_capacity(std::move(cells), 120, 120);
  };
  auto pack_all = [&](int first, int count) {
    std::vector<PackedRow> rows;
    for (int n = first; n < first + count; ++n) rows.push_back(*packed_row_encode(row_of(n)));
    return rows;
  };
  // A few hundred blocks' worth of rows, well past the spares kept at least.
  std::vector<PackedRow> kept = pack_all(0, 100);
  std::vector<PackedRow> history = pack_all(100, 40000);
  const uint8_t* first_block = history[5000].bytes().data();  // a block of its own rows only
  history.clear();
  const size_t spares = packed_blocks_spare_count();
  EXPECT_GT(spares, 32u);
  history = pack_all(200000, 40000);
  EXPECT_LT(packed_blocks_spare_count(), spares);
  bool reused = false;
  for (const PackedRow& r : history) reused |= std::abs(r.bytes().data() - first_block) < ptrdiff_t(32 << 10);
  EXPECT_TRUE(reused);
  for (int n : {0, 1, 17, 39999})
    expect_same_row(packed_row_decode(history[size_t(n)]), row_of(200000 + n), "reused block");
  for (int n : {0, 50, 99}) expect_same_row(packed_row_decode(kept[size_t(n)]), row_of(n), "kept row");
  history.clear();
  packed_blocks_release_spare();
  EXPECT_EQ(packed_blocks_spare_count(), 0u);
  for (int n : {0, 99}) expect_same_row(packed_row_decode(kept[size_t(n)]), row_of(n), "after the quiet");
}

}  // namespace
}  // namespace vorn::celerix_vt
