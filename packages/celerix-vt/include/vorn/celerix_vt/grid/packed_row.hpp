// The compact in-memory form of a history row: characters as UTF-8, styles
// and flags as runs, extras as (position, reference) pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vorn/celerix_vt/grid/row.hpp"

namespace vorn::celerix_vt {

using PackedExtra = std::pair<uint16_t, ExtraRef>;

// One allocation holds a packed row's bytes and its extras, behind a single
// pointer: a long history is nearly all packed rows, so what each costs
// beside its bytes counts ten thousand times per screen. Rows are carved
// from blocks shared by the rows packed after each other on one thread; a
// block is given back when its last row goes, which for a history (rows
// leave oldest first) is soon after it filled. The default value is no row
// at all; a row made from bytes is present even when they are empty.
class PackedRow {
 public:
  PackedRow() = default;
  PackedRow(std::span<const uint8_t> bytes, std::span<const PackedExtra> extras = {});
  PackedRow(const PackedRow& o);
  PackedRow& operator=(const PackedRow& o);
  PackedRow(PackedRow&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PackedRow& operator=(PackedRow&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~PackedRow() { reset(); }

  // Room for `size` bytes (to be written through data()) and `extras` empty
  // references (assigned through extras_mut()).
  static PackedRow make(size_t size, size_t extras);

  explicit operator bool() const { return p_ != nullptr; }
  std::span<const uint8_t> bytes() const;
  std::span<const PackedExtra> extras() const;
  uint8_t* data();
  std::span<PackedExtra> extras_mut();
  void reset() noexcept;
  void swap(PackedRow& o) noexcept { std::swap(p_, o.p_); }
  // Where the row's allocation starts, for a prefetch: reads nothing.
  const void* address() const { return p_; }

  struct Header;  // defined where rows are made

 private:
  Header* p_ = nullptr;
};

// Lets go of the emptied blocks this thread keeps for its next rows: for a
// thread whose grids went quiet.
void packed_blocks_release_spare();
// The emptied blocks this thread keeps now.
size_t packed_blocks_spare_count();

constexpr size_t PACKED_HEADER_SIZE = 18;

// The packed form, or none when the row cannot or should not be packed
// (no stored cells, a template with an extra, too long, no memory saved).
std::optional<PackedRow> packed_row_encode(const Row& row);
// Never fails: short or inconsistent data decodes to zeros, spaces and
// template copies.
Row packed_row_decode(const PackedRow& packed);
// The header's columns field, 0 when the bytes are too short.
uint16_t packed_row_columns(const PackedRow& packed);

}  // namespace vorn::celerix_vt
