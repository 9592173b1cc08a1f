// The compact in-memory form of a history row: characters as UTF-8, styles
// and flags as runs, extras as (position, reference) pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vorn/vt/row.hpp"

namespace vorn::vt {

// Packed bytes live on their own, or carved from a block shared by many rows
// (see PackedBlockScope). Each allocation keeps the block it came from in
// the 8 bytes before it; a block goes when its last row does. The rows of a
// block are freed on one thread (the grid's owner), so its count is plain.
void* packed_bytes_allocate(size_t n);
void packed_bytes_free(void* p) noexcept;

template <class T>
struct PackedAllocator {
  using value_type = T;
  PackedAllocator() = default;
  template <class U>
  PackedAllocator(const PackedAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(packed_bytes_allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t) noexcept { packed_bytes_free(p); }
  friend bool operator==(const PackedAllocator&, const PackedAllocator&) { return true; }
};

using PackedBytes = std::vector<uint8_t, PackedAllocator<uint8_t>>;

struct PackedRow {
  PackedBytes bytes;
  std::vector<std::pair<uint16_t, ExtraRef>> extras;
};

// While one lives, packed bytes made on this thread are carved from one
// block of `size` bytes (8 more per allocation), as long as it has room:
// rows copied together then sit together in memory, where rows packed one
// by one are spread over every page the heap has handed out.
class PackedBlockScope {
 public:
  explicit PackedBlockScope(size_t size);
  ~PackedBlockScope();
  PackedBlockScope(const PackedBlockScope&) = delete;
  PackedBlockScope& operator=(const PackedBlockScope&) = delete;

 private:
  void* block_;
  void* outer_;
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
