// Packing of history rows: an 18-byte header, style runs, the characters as
// UTF-8 and the extras by position. Decoding never fails; short data reads
// as zeros.
#include "vorn/celerix_vt/grid/packed_row.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "vorn/celerix_vt/cell/cell_slab.hpp"

namespace vorn::celerix_vt {

namespace {

// Any valid encoding holds at most this many cells; decoding stops there.
constexpr size_t MAX_DECODED_CELLS = 0xFFFF;

bool is_scalar(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

size_t utf8_len(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

void put_utf8(uint8_t*& p, char32_t c) {
  if (c < 0x80) {
    *p++ = uint8_t(c);
  } else if (c < 0x800) {
    *p++ = uint8_t(0xC0 | (c >> 6));
    *p++ = uint8_t(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = uint8_t(0xE0 | (c >> 12));
    *p++ = uint8_t(0x80 | ((c >> 6) & 0x3F));
    *p++ = uint8_t(0x80 | (c & 0x3F));
  } else {
    *p++ = uint8_t(0xF0 | (c >> 18));
    *p++ = uint8_t(0x80 | ((c >> 12) & 0x3F));
    *p++ = uint8_t(0x80 | ((c >> 6) & 0x3F));
    *p++ = uint8_t(0x80 | (c & 0x3F));
  }
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Reads a little-endian field through a zero-filled buffer of its width.
uint32_t get_le(std::span<const uint8_t> b, size_t off, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i)
    if (off + i < b.size()) v |= uint32_t(b[off + i]) << (8 * i);
  return v;
}

// Decodes strict UTF-8 (no overlongs, surrogates or values past U+10FFFF);
// false on the first error.
bool decode_utf8(const uint8_t* p, const uint8_t* end, std::vector<char32_t>& out) {
  while (p < end) {
    uint8_t b0 = *p;
    if (b0 < 0x80) {
      out.push_back(b0);
      ++p;
      continue;
    }
    size_t n;
    char32_t c;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
      n = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      n = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      n = 4, c = b0 & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (size_t(end - p) < n) return false;
    for (size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i] & 0x3F);
    }
    if (c < min || !is_scalar(c)) return false;
    out.push_back(c);
    p += n;
  }
  return true;
}

bool same_as_template(const Cell& c, const Cell& t) {
  return !c.extra && c.ch == t.ch && c.style_id == t.style_id && c.flags == t.flags;
}

// Style and flags as one value: a new run starts where it changes.
inline uint32_t run_key(const Cell& c) { return uint32_t(c.style_id) | uint32_t(c.flags) << 16; }

}  // namespace

// The row's allocation: this header, the extras, then the bytes.
struct PackedRow::Header {
  uint32_t size;
  uint16_t extras;
  bool own;  // allocated on its own, not carved from a block
};
static_assert(sizeof(PackedRow::Header) == 8 && sizeof(PackedExtra) == 16);

namespace {

using Header = PackedRow::Header;

// Blocks sit at multiples of their size, so a row finds its block from its
// own address. A block counts its rows, plus one while a thread still
// carves from it; rows may be freed on any thread.
constexpr size_t BLOCK_SIZE = 32 << 10;
// Larger rows (very wide or heavily styled) are allocated on their own.
constexpr size_t BLOCK_ROW_MAX = BLOCK_SIZE / 8;
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif

struct Block {
  std::atomic<uint32_t> refs{1};
  uint32_t used = 0;
  // While the block is a spare: the next spare.
  Block* next_spare = nullptr;
};
constexpr size_t BLOCK_START = (sizeof(Block) + 7) & ~size_t(7);

void block_unmap(Block* b) { ::munmap(b, BLOCK_SIZE); }

// The thread's open block, and emptied blocks kept back for it while output
// flows: a full history frees about a block for every one it fills, often
// many between two repacks (a repack at speed packs most of a history at
// once), and unmapping one makes every core flush its TLB while a fresh
// mapping costs a fault per page. A thread keeps as many as it had blocks
// in use at most since the last quiet (at least SPARES_MIN): a history that
// is recycled faster than it is packed frees nearly all its blocks before
// the next repack fills as many again, and its spares never outgrow its
// packed rows. They are let go at the next quiet.
constexpr size_t SPARES_MIN = 32;

// Blocks are mapped this many at a time; those not needed yet stay
// untouched, so they cost no memory.
constexpr size_t BLOCKS_PER_MAP = 8;

struct ThreadBlocks {
  Block* open = nullptr;
  Block* spares = nullptr;  // linked through next_spare
  size_t spare_count = 0;
  // The untouched rest of the last mapping.
  char* fresh = nullptr;
  size_t fresh_left = 0;
  // Blocks this thread took and has not had back (rows of other threads'
  // blocks freed here make it an estimate), and the most since the spares
  // were last let go.
  size_t live = 0;
  size_t peak = 0;
  ~ThreadBlocks();
};
thread_local ThreadBlocks thread_blocks;

void block_release(Block* b) {
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  ThreadBlocks& t = thread_blocks;
  if (t.live > 0) --t.live;
  if (t.spare_count < std::max(SPARES_MIN, t.peak)) {
    b->next_spare = t.spares;
    t.spares = b;
    ++t.spare_count;
  } else {
    block_unmap(b);
  }
}

void release_spares(ThreadBlocks& t) {
  while (Block* b = t.spares) {
    t.spares = b->next_spare;
    block_unmap(b);
  }
  t.spare_count = 0;
  t.peak = t.live;
  if (t.fresh_left != 0) ::munmap(t.fresh, t.fresh_left * BLOCK_SIZE);
  t.fresh_left = 0;
}

ThreadBlocks::~ThreadBlocks() {
  if (open) block_release(open);
  open = nullptr;
  release_spares(*this);
}

Block* block_map() {
  ThreadBlocks& t = thread_blocks;
  if (Block* b = t.spares) {
    t.spares = b->next_spare;
    --t.spare_count;
    t.peak = std::max(t.peak, ++t.live);
    return new (b) Block;
  }
  if (t.fresh_left == 0) {
    t.fresh = static_cast<char*>(memory_map_aligned(BLOCKS_PER_MAP * BLOCK_SIZE));
    if (!t.fresh) return nullptr;
    t.fresh_left = BLOCKS_PER_MAP;
  }
  void* b = t.fresh;
  t.fresh += BLOCK_SIZE;
  --t.fresh_left;
  // Advice only: one call instead of a fault per page.
  (void)::madvise(b, BLOCK_SIZE, MADV_POPULATE_WRITE);
  t.peak = std::max(t.peak, ++t.live);
  return new (b) Block;
}

void* row_allocate(size_t n, bool& own) {
  n = (n + 7) & ~size_t(7);
  own = n > BLOCK_ROW_MAX;
  ThreadBlocks& t = thread_blocks;
  if (!own) {
    if (!t.open || BLOCK_SIZE - BLOCK_START - t.open->used < n) {
      if (t.open) block_release(t.open);
      t.open = block_map();
    }
    if (t.open) {
      void* p = reinterpret_cast<char*>(t.open) + BLOCK_START + t.open->used;
      t.open->used += uint32_t(n);
      t.open->refs.fetch_add(1, std::memory_order_relaxed);
      return p;
    }
    own = true;
  }
  void* p = std::malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}

void row_free(Header* h) {
  if (h->own) {
    std::free(h);
    return;
  }
  block_release(reinterpret_cast<Block*>(reinterpret_cast<uintptr_t>(h) & ~uintptr_t(BLOCK_SIZE - 1)));
}

}  // namespace

void packed_blocks_release_spare() { release_spares(thread_blocks); }

size_t packed_blocks_spare_count() { return thread_blocks.spare_count; }

PackedRow PackedRow::make(size_t size, size_t extras) {
  if (size > UINT32_MAX || extras > UINT16_MAX) throw std::bad_alloc();
  bool own = false;
  void* raw = row_allocate(sizeof(Header) + extras * sizeof(PackedExtra) + size, own);
  PackedRow row;
  row.p_ = new (raw) Header{uint32_t(size), uint16_t(extras), own};
  auto* e = reinterpret_cast<PackedExtra*>(row.p_ + 1);
  for (size_t i = 0; i < extras; ++i) new (e + i) PackedExtra();
  return row;
}

PackedRow::PackedRow(std::span<const uint8_t> bytes, std::span<const PackedExtra> extras)
    : PackedRow(make(bytes.size(), extras.size())) {
  if (!bytes.empty()) std::memcpy(data(), bytes.data(), bytes.size());
  std::copy(extras.begin(), extras.end(), extras_mut().begin());
}

PackedRow::PackedRow(const PackedRow& o) {
  if (o) *this = PackedRow(o.bytes(), o.extras());
}

PackedRow& PackedRow::operator=(const PackedRow& o) {
  if (this != &o) *this = o ? PackedRow(o.bytes(), o.extras()) : PackedRow();
  return *this;
}

std::span<const uint8_t> PackedRow::bytes() const {
  if (!p_) return {};
  return {reinterpret_cast<const uint8_t*>(extras().data() + p_->extras), p_->size};
}

std::span<const PackedExtra> PackedRow::extras() const {
  if (!p_) return {};
  return {reinterpret_cast<const PackedExtra*>(p_ + 1), p_->extras};
}

uint8_t* PackedRow::data() { return p_ ? const_cast<uint8_t*>(bytes().data()) : nullptr; }

std::span<PackedExtra> PackedRow::extras_mut() {
  if (!p_) return {};
  return {reinterpret_cast<PackedExtra*>(p_ + 1), p_->extras};
}

void PackedRow::reset() noexcept {
  if (!p_) return;
  for (PackedExtra& e : extras_mut()) e.~PackedExtra();
  row_free(std::exchange(p_, nullptr));
}

namespace {

void put_header(uint8_t* b, const Row& row, size_t s, size_t n, size_t runs) {
  put16(b + 0, uint16_t(row.columns));
  put16(b + 2, uint16_t(row.written_len));
  put16(b + 4, uint16_t(s));
  put16(b + 6, uint16_t(n));
  put32(b + 8, uint32_t(row.template_cell.ch));
  put16(b + 12, row.template_cell.style_id);
  put16(b + 14, row.template_cell.flags);
  put16(b + 16, uint16_t(runs));
}

void put_extras(PackedRow& packed, const Cell* cells, size_t n) {
  PackedExtra* e = packed.extras_mut().data();
  for (size_t i = 0; i < n; ++i)
    if (cells[i].extra) *e++ = PackedExtra(uint16_t(i), cells[i].extra);
}

// Rows up to this many cells are encoded in one pass through buffers on the
// stack; longer ones are measured first.
constexpr size_t ONE_PASS_CELLS = 512;

// The encoding of cells[0, n) (0 < n <= ONE_PASS_CELLS) of a row of s stored
// cells, in one pass: runs and text go to buffers of their greatest size,
// then into the row at their exact one. Rows of wide characters change
// flags at every cell, so measuring first would read every cell twice more.
std::optional<PackedRow> encode_one_pass(const Row& row, const Cell* cells, size_t s, size_t n) {
  // A run record is written as one 8-byte store and a character as one
  // 4-byte store: the slack past the greatest sizes.
  uint8_t run_buf[6 * ONE_PASS_CELLS + 2];
  uint8_t text_buf[4 * ONE_PASS_CELLS];
  uint8_t* run = run_buf;
  uint8_t* text = text_buf;
  size_t extras = 0;
  uint32_t bad = 0;
  uint32_t key = run_key(cells[0]);
  size_t run_start = 0;
  for (size_t i = 0; i < n; ++i) {
    const Cell& c = cells[i];
    extras += c.extra ? 1 : 0;
    const uint32_t k = run_key(c);
    if (k != key) {
      const uint64_t record = uint64_t(key) | uint64_t(i - run_start) << 32;
      std::memcpy(run, &record, 8);
      run += 6;
      run_start = i;
      key = k;
    }
    const char32_t ch = c.ch;
    if (ch < 0x80) {
      *text++ = uint8_t(ch);
    } else if (ch < 0x800) {
      const uint32_t v = (0xC0 | ch >> 6) | (0x80 | (ch & 0x3F)) << 8;
      std::memcpy(text, &v, 4);
      text += 2;
    } else if (ch < 0x10000) {
      // A character the UTF-8 form cannot carry would shift every later cell.
      bad |= ch >= 0xD800 && ch <= 0xDFFF;
      const uint32_t v = (0xE0 | ch >> 12) | (0x80 | (ch >> 6 & 0x3F)) << 8 | (0x80 | (ch & 0x3F)) << 16;
      std::memcpy(text, &v, 4);
      text += 3;
    } else {
      bad |= ch > 0x10FFFF;
      const uint32_t v = (0xF0 | (ch >> 18 & 0x07)) | (0x80 | (ch >> 12 & 0x3F)) << 8 |
                         (0x80 | (ch >> 6 & 0x3F)) << 16 | (0x80 | (ch & 0x3F)) << 24;
      std::memcpy(text, &v, 4);
      text += 4;
    }
  }
  if (bad) return std::nullopt;
  const uint64_t last = uint64_t(key) | uint64_t(n - run_start) << 32;
  std::memcpy(run, &last, 8);
  run += 6;
  const size_t run_bytes = size_t(run - run_buf), text_bytes = size_t(text - text_buf);
  const size_t size = PACKED_HEADER_SIZE + run_bytes + text_bytes;
  if (size + 16 * extras + 48 >= 16 * row.cells.capacity()) return std::nullopt;

  PackedRow packed = PackedRow::make(size, extras);
  uint8_t* b = packed.data();
  put_header(b, row, s, n, run_bytes / 6);
  std::memcpy(b + PACKED_HEADER_SIZE, run_buf, run_bytes);
  std::memcpy(b + PACKED_HEADER_SIZE + run_bytes, text_buf, text_bytes);
  if (extras != 0) put_extras(packed, cells, n);
  return packed;
}

}  // namespace

std::optional<PackedRow> packed_row_encode(const Row& row) {
  const size_t s = row.cells.size();
  if (s == 0 || row.template_cell.extra || row.written_len >= 0x10000 || row.columns >= 0x10000 || s >= 0x10000)
    return std::nullopt;
  const Cell* cells = row.cells.data();
  size_t n = s;
  while (n > 0 && same_as_template(cells[n - 1], row.template_cell)) --n;
  if (n != 0 && n <= ONE_PASS_CELLS) return encode_one_pass(row, cells, s, n);

  // Sizes first, so the bytes are allocated once at their exact length.
  // Most rows are ASCII without extras in a few runs: the first loop finds
  // that with an OR per cell, and only other rows are measured in detail.
  size_t text = n, runs = 0, extras = 0;
  bool bad = false;
  char32_t all_ch = 0;
  bool any_extra = false;
  uint32_t prev = run_key(cells[0]) ^ 1;
  for (size_t i = 0; i < n; ++i) {
    const Cell& c = cells[i];
    all_ch |= c.ch;
    any_extra |= bool(c.extra);
    const uint32_t key = run_key(c);
    runs += key != prev;
    prev = key;
  }
  if (all_ch >= 0x80 || any_extra) {
    for (size_t i = 0; i < n; ++i) {
      const char32_t ch = cells[i].ch;
      if (ch >= 0x80) {
        // A character the UTF-8 form cannot carry would shift every later cell.
        bad |= !is_scalar(ch);
        text += utf8_len(ch) - 1;
      }
      extras += cells[i].extra ? 1 : 0;
    }
  }
  if (bad) return std::nullopt;
  const size_t size = PACKED_HEADER_SIZE + 6 * runs + text;
  if (size + 16 * extras + 48 >= 16 * row.cells.capacity()) return std::nullopt;

  PackedRow packed = PackedRow::make(size, extras);
  uint8_t* b = packed.data();
  put_header(b, row, s, n, runs);
  uint8_t* run = b + PACKED_HEADER_SIZE;
  uint8_t* chars = run + 6 * runs;
  size_t run_start = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (run_key(cells[i + 1]) != run_key(cells[i])) {
      put16(run, cells[i].style_id);
      put16(run + 2, cells[i].flags);
      put16(run + 4, uint16_t(i + 1 - run_start));
      run += 6;
      run_start = i + 1;
    }
  }
  if (n != 0) {
    put16(run, cells[n - 1].style_id);
    put16(run + 2, cells[n - 1].flags);
    put16(run + 4, uint16_t(n - run_start));
  }
  if (all_ch < 0x80) {
    for (size_t i = 0; i < n; ++i) chars[i] = uint8_t(cells[i].ch);
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (cells[i].ch < 0x80)
        *chars++ = uint8_t(cells[i].ch);
      else
        put_utf8(chars, cells[i].ch);
    }
  }
  if (extras != 0) put_extras(packed, cells, n);
  return packed;
}

uint16_t packed_row_columns(const PackedRow& packed) {
  if (packed.bytes().size() < 2) return 0;
  return uint16_t(get_le(packed.bytes(), 0, 2));
}

Row packed_row_decode(const PackedRow& packed) {
  const std::span<const uint8_t> b = packed.bytes();
  Row row;
  row.columns = get_le(b, 0, 2);
  row.written_len = get_le(b, 2, 2);
  const size_t s = get_le(b, 4, 2);
  char32_t tch = get_le(b, 8, 4);
  row.template_cell.ch = is_scalar(tch) ? tch : U' ';
  row.template_cell.style_id = uint16_t(get_le(b, 12, 2));
  row.template_cell.flags = uint16_t(get_le(b, 14, 2) & cellflag::KEPT);
  const size_t runs = get_le(b, 16, 2);

  const size_t text_off = std::min(b.size(), PACKED_HEADER_SIZE + 6 * runs);
  std::vector<char32_t> chars;
  chars.reserve(b.size() - text_off);
  if (!decode_utf8(b.data() + text_off, b.data() + b.size(), chars)) chars.clear();

  row.cells.reserve(s);
  size_t next = 0;
  for (size_t r = 0; r < runs && row.cells.size() < MAX_DECODED_CELLS; ++r) {
    const size_t off = PACKED_HEADER_SIZE + 6 * r;
    Cell c;
    c.style_id = uint16_t(get_le(b, off, 2));
    c.flags = uint16_t(get_le(b, off + 2, 2) & cellflag::KEPT);
    size_t len = get_le(b, off + 4, 2);
    for (size_t k = 0; k < len && row.cells.size() < MAX_DECODED_CELLS; ++k) {
      c.ch = next < chars.size() ? chars[next++] : U' ';
      row.cells.push_back(c);
    }
  }
  if (row.cells.size() < s) row.cells.resize(s, row.template_cell);
  for (const auto& [pos, extra] : packed.extras())
    if (pos < row.cells.size()) row.cells[pos].extra = extra;
  return row;
}

}  // namespace vorn::celerix_vt
