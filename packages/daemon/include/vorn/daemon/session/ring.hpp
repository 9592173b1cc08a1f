// A session's newest output, addressed by absolute byte offsets since the
// session began. Clients attach, acknowledge and resume in these offsets; the
// ring answers for every offset it still holds and says so when it does not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::daemon {

// Capacities: while a client may read the session, and while its older
// output sits in the spill.
inline constexpr uint64_t ring_awake_capacity = 4194304;
inline constexpr uint64_t ring_spilled_capacity = 262144;

class OutputRing {
 public:
  // A capacity of 0 is taken as 1: the ring never has no room.
  explicit OutputRing(uint64_t capacity = ring_awake_capacity);

  // One past the newest byte: the number of bytes written since the start.
  uint64_t total() const { return total_; }
  uint64_t capacity() const { return capacity_; }
  // Absolute offset stored at index 0 of the buffer.
  uint64_t base() const { return base_; }
  // Bytes held now.
  uint64_t held() const { return buffer_.size(); }
  // Bytes of memory the buffer has reserved (at least held()).
  uint64_t reserved() const { return buffer_.capacity(); }
  // The oldest offset still held; equals total() when the ring is empty.
  uint64_t oldest() const { return total_ - buffer_.size(); }
  // True when `offset` names a held byte (oldest() <= offset < total()).
  bool holds(uint64_t offset) const { return offset >= oldest() && offset < total_; }

 private:
  friend void ring_write(OutputRing& ring, std::string_view bytes);
  friend std::optional<std::string> ring_read_from(const OutputRing& ring, uint64_t offset);
  friend std::string_view ring_slice_at(const OutputRing& ring, uint64_t offset, uint64_t max);
  friend void ring_set_capacity(OutputRing& ring, uint64_t capacity);

  uint64_t index_of(uint64_t offset) const { return (offset - base_) % capacity_; }

  std::string buffer_;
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
// until the next write or capacity change. An offset the ring does not hold
// gives an empty view.
std::string_view ring_slice_at(const OutputRing& ring, uint64_t offset, uint64_t max);

// Changes the capacity keeping the newest bytes at their offsets; a new
// capacity of 0 is taken as 1.
void ring_set_capacity(OutputRing& ring, uint64_t capacity);

}  // namespace vorn::daemon
