// The compact in-memory form of a history row: characters as UTF-8, styles
// and flags as runs, extras as (position, reference) pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vorn/vt/row.hpp"

namespace vorn::vt {

struct PackedRow {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<uint16_t, ExtraRef>> extras;
};

constexpr size_t PACKED_HEADER_SIZE = 18;

// The packed form, or none when the row cannot or should not be packed
// (no stored cells, a template with an extra, too long, no memory saved).
std::optional<PackedRow> packed_row_encode(const Row& row);
// Never fails: short or inconsistent data decodes to zeros, spaces and
// template copies.
Row packed_row_decode(const PackedRow& packed);
// The header's columns field, 0 when the bytes are too short.
uint16_t packed_row_columns(const PackedRow& packed);

}  // namespace vorn::vt
