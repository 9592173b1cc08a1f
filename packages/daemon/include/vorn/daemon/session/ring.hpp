// A session's newest output, addressed by absolute byte offsets since the
// session began. Clients attach, acknowledge and resume in these offsets; the
// ring answers for every offset it still holds and says so when it does not.
//
// The buffer is stored in pieces. Once output goes quiet the pieces nobody is
// writing are deflated one by one, and any read or write inflates just the
// pieces it touches: a full 4 MiB ring of an idle session then costs a fifth
// of that or less, and what clients read is unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::daemon {

// Capacities: while a client may read the session, and while its older
// output sits in the spill.
inline constexpr uint64_t ring_awake_capacity = 4194304;
inline constexpr uint64_t ring_spilled_capacity = 262144;
// The unit of packing: small enough that touching a packed piece is cheap,
// large enough to deflate well.
inline constexpr uint64_t ring_piece_size = 65536;

class OutputRing {
 public:
  // A capacity of 0 is taken as 1: the ring never has no room.
  explicit OutputRing(uint64_t capacity = ring_awake_capacity, uint64_t piece_size = ring_piece_size);

  // One past the newest byte: the number of bytes written since the start.
  uint64_t total() const { return total_; }
  uint64_t capacity() const { return capacity_; }
  // Absolute offset stored at index 0 of the buffer.
  uint64_t base() const { return base_; }
  // Bytes held now.
  uint64_t held() const { return len_; }
  // Bytes of memory the pieces take, packed or not.
  uint64_t reserved() const;
  // The oldest offset still held; equals total() when the ring is empty.
  uint64_t oldest() const { return total_ - len_; }
  // True when `offset` names a held byte (oldest() <= offset < total()).
  bool holds(uint64_t offset) const { return offset >= oldest() && offset < total_; }

 private:
  friend void ring_write(OutputRing& ring, std::string_view bytes);
  friend std::optional<std::string> ring_read_from(const OutputRing& ring, uint64_t offset);
  friend std::string_view ring_slice_at(const OutputRing& ring, uint64_t offset, uint64_t max);
  friend void ring_set_capacity(OutputRing& ring, uint64_t capacity);
  friend size_t ring_pack(OutputRing& ring, size_t max_pieces);
  friend bool ring_packable(const OutputRing& ring);

  // One piece of the buffer: plain bytes, its deflated form, or neither
  // while the buffer has not grown into it.
  struct Piece {
    std::unique_ptr<char[]> plain;
    std::string packed;
  };

  uint64_t index_of(uint64_t offset) const { return (offset - base_) % capacity_; }
  uint64_t piece_length(size_t i) const;
  // The plain bytes of piece i, inflated first when it is packed; `all_new`
  // when the caller overwrites the whole piece and its bytes need not come back.
  char* plain(size_t i, bool all_new = false) const;
  // Copies buffer indexes [p, p + k) (within one pass, p + k <= capacity) to `out`.
  void copy_out(uint64_t p, uint64_t k, char* out) const;
  void copy_in(uint64_t p, std::string_view bytes);
  void reset(uint64_t capacity);

  // Reads inflate what they touch; the bytes the ring holds do not change.
  mutable std::vector<Piece> pieces_;
  mutable std::string joined_;  // a slice that spans two pieces
  mutable size_t plain_count_ = 0;
  uint64_t piece_size_;
  uint64_t len_ = 0;
  uint64_t capacity_;
  uint64_t total_ = 0;
  uint64_t base_ = 0;
};

// Appends; of a write longer than the capacity only its last capacity bytes
// are kept, while total() still grows by the full length.
void ring_write(OutputRing& ring, std::string_view bytes);

// Every byte from `offset` to total(); nothing when the offset is older than
// the ring or beyond total(). At total() the result is empty, not nothing.
std::optional<std::string> ring_read_from(const OutputRing& ring, uint64_t offset);

// The contiguous stored run starting at `offset`: at most `max` bytes, ending
// no later than total() or the physical end of the buffer. The view is valid
// until the next write, capacity change or pack. An offset the ring does not hold
// gives an empty view.
std::string_view ring_slice_at(const OutputRing& ring, uint64_t offset, uint64_t max);

// Changes the capacity keeping the newest bytes at their offsets; a new
// capacity of 0 is taken as 1.
void ring_set_capacity(OutputRing& ring, uint64_t capacity);

// Whether a piece could be packed: every plain piece but the one the next
// write goes to.
bool ring_packable(const OutputRing& ring);

// Deflates up to `max_pieces` of the packable pieces and says how many it
// did: a quiet session's ring is packed a few pieces a turn, so the poll loop
// stays responsive.
size_t ring_pack(OutputRing& ring, size_t max_pieces);

}  // namespace vorn::daemon
