// The output ring: absolute offsets over a buffer that grows as output
// arrives and then wraps in place. Every operation copies in at most two
// pieces, split at the buffer's physical end.
#include "vorn/daemon/session/ring.hpp"

#include <algorithm>

namespace vorn::daemon {

OutputRing::OutputRing(uint64_t capacity) : capacity_(std::max<uint64_t>(capacity, 1)) {}

void ring_write(OutputRing& ring, std::string_view bytes) {
  if (bytes.empty()) return;
  const uint64_t cap = ring.capacity_;
  if (bytes.size() >= cap) {
    // Only the last `cap` bytes can survive; the rest are counted, not stored.
    ring.total_ += bytes.size() - cap;
    if (ring.buffer_.size() < cap) ring.buffer_.resize(cap);
    bytes.remove_prefix(bytes.size() - cap);
  }
  while (!bytes.empty()) {
    const uint64_t p = ring.index_of(ring.total_);
    const uint64_t k = std::min<uint64_t>(cap - p, bytes.size());
    if (p == ring.buffer_.size())
      ring.buffer_.append(bytes.data(), k);
    else
      ring.buffer_.replace(p, k, bytes.data(), k);
    ring.total_ += k;
    bytes.remove_prefix(k);
  }
}

std::optional<std::string> ring_read_from(const OutputRing& ring, uint64_t offset) {
  if (offset < ring.oldest() || offset > ring.total_) return std::nullopt;
  std::string out;
  out.reserve(ring.total_ - offset);
  while (offset < ring.total_) {
    const uint64_t p = ring.index_of(offset);
    const uint64_t k = std::min(ring.capacity_ - p, ring.total_ - offset);
    out.append(ring.buffer_, p, k);
    offset += k;
  }
  return out;
}

std::string_view ring_slice_at(const OutputRing& ring, uint64_t offset, uint64_t max) {
  if (!ring.holds(offset)) return {};
  const uint64_t p = ring.index_of(offset);
  const uint64_t k = std::min({ring.capacity_ - p, max, ring.total_ - offset});
  return std::string_view(ring.buffer_).substr(p, k);
}

void ring_set_capacity(OutputRing& ring, uint64_t capacity) {
  capacity = std::max<uint64_t>(capacity, 1);
  if (capacity == ring.capacity_) return;
  const uint64_t keep = std::min<uint64_t>(capacity, ring.held());
  const uint64_t start = ring.total_ - keep;
  std::string kept = ring_read_from(ring, start).value_or(std::string());
  // Swapped, not assigned: assigning an empty string keeps the old
  // allocation, and a shrunken ring would hold on to its awake size.
  std::string().swap(ring.buffer_);
  ring.capacity_ = capacity;
  ring.total_ = start;
  ring.base_ = start;
  ring_write(ring, kept);
}

}  // namespace vorn::daemon
