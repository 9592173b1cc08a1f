// The output ring: absolute offsets over a buffer that grows as output
// arrives and then wraps in place. Every operation copies in at most two
// passes, split at the buffer's physical end; each pass walks the pieces it
// covers.
#include "vorn/daemon/session/ring.hpp"

#include <algorithm>
#include <cstring>

#include "vorn/daemon/sys/deflate.hpp"

namespace vorn::daemon {
namespace {

// Pieces are packed once, when output is quiet, and then mostly stay: worth
// a slower level than the spill's, which cuts chunks while output flows.
constexpr int PACK_LEVEL = 6;

uint64_t piece_count(uint64_t capacity, uint64_t piece_size) { return (capacity + piece_size - 1) / piece_size; }

}  // namespace

OutputRing::OutputRing(uint64_t capacity, uint64_t piece_size)
    : piece_size_(std::max<uint64_t>(piece_size, 1)), capacity_(std::max<uint64_t>(capacity, 1)) {
  pieces_.resize(piece_count(capacity_, piece_size_));
}

uint64_t OutputRing::reserved() const {
  uint64_t bytes = joined_.capacity();
  for (size_t i = 0; i < pieces_.size(); ++i)
    bytes += (pieces_[i].plain ? piece_length(i) : 0) + pieces_[i].packed.capacity();
  return bytes;
}

uint64_t OutputRing::piece_length(size_t i) const { return std::min(piece_size_, capacity_ - i * piece_size_); }

char* OutputRing::plain(size_t i, bool all_new) const {
  Piece& piece = pieces_[i];
  if (piece.plain) return piece.plain.get();
  const uint64_t n = piece_length(i);
  piece.plain = std::make_unique_for_overwrite<char[]>(n);
  ++plain_count_;
  if (!piece.packed.empty()) {
    // Our own stream inflates unless memory is corrupt; the bytes would then
    // read as NULs rather than take every session down.
    if (!all_new && !inflate_raw(piece.packed, piece.plain.get(), n)) std::memset(piece.plain.get(), 0, n);
    std::string().swap(piece.packed);
  }
  return piece.plain.get();
}

void OutputRing::copy_out(uint64_t p, uint64_t k, char* out) const {
  while (k > 0) {
    const size_t i = p / piece_size_;
    const uint64_t at = p % piece_size_;
    const uint64_t n = std::min(piece_length(i) - at, k);
    const Piece& piece = pieces_[i];
    // A whole packed piece inflates straight into the reader's bytes and
    // stays packed.
    const bool whole_packed = !piece.plain && !piece.packed.empty() && at == 0 && n == piece_length(i);
    if (!whole_packed || !inflate_raw(piece.packed, out, n)) std::memcpy(out, plain(i) + at, n);
    p += n;
    k -= n;
    out += n;
  }
}

void OutputRing::copy_in(uint64_t p, std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t i = p / piece_size_;
    const uint64_t at = p % piece_size_;
    const uint64_t n = std::min<uint64_t>(piece_length(i) - at, bytes.size());
    std::memcpy(plain(i, at == 0 && n == piece_length(i)) + at, bytes.data(), n);
    p += n;
    bytes.remove_prefix(n);
  }
}

void OutputRing::reset(uint64_t capacity) {
  // Swapped, not cleared: a shrunken ring must not hold on to its awake size.
  std::vector<Piece>().swap(pieces_);
  std::string().swap(joined_);
  capacity_ = capacity;
  len_ = 0;
  plain_count_ = 0;
  pieces_.resize(piece_count(capacity_, piece_size_));
}

void ring_write(OutputRing& ring, std::string_view bytes) {
  if (bytes.empty()) return;
  const uint64_t cap = ring.capacity_;
  if (bytes.size() >= cap) {
    // Only the last `cap` bytes can survive; the rest are counted, not stored.
    ring.total_ += bytes.size() - cap;
    ring.len_ = cap;
    bytes.remove_prefix(bytes.size() - cap);
  }
  while (!bytes.empty()) {
    const uint64_t p = ring.index_of(ring.total_);
    const uint64_t k = std::min<uint64_t>(cap - p, bytes.size());
    ring.copy_in(p, bytes.substr(0, k));
    ring.len_ = std::max(ring.len_, p + k);
    ring.total_ += k;
    bytes.remove_prefix(k);
  }
}

std::optional<std::string> ring_read_from(const OutputRing& ring, uint64_t offset) {
  if (offset < ring.oldest() || offset > ring.total_) return std::nullopt;
  std::string out(ring.total_ - offset, '\0');
  char* to = out.data();
  while (offset < ring.total_) {
    const uint64_t p = ring.index_of(offset);
    const uint64_t k = std::min(ring.capacity_ - p, ring.total_ - offset);
    ring.copy_out(p, k, to);
    to += k;
    offset += k;
  }
  return out;
}

std::string_view ring_slice_at(const OutputRing& ring, uint64_t offset, uint64_t max) {
  if (!ring.holds(offset)) return {};
  const uint64_t p = ring.index_of(offset);
  const uint64_t k = std::min({ring.capacity_ - p, max, ring.total_ - offset});
  if (k == 0) return {};
  const size_t first = p / ring.piece_size_;
  if (first == (p + k - 1) / ring.piece_size_) return {ring.plain(first) + p % ring.piece_size_, k};
  ring.joined_.resize(k);
  ring.copy_out(p, k, ring.joined_.data());
  return ring.joined_;
}

void ring_set_capacity(OutputRing& ring, uint64_t capacity) {
  capacity = std::max<uint64_t>(capacity, 1);
  if (capacity == ring.capacity_) return;
  const uint64_t keep = std::min<uint64_t>(capacity, ring.held());
  const uint64_t start = ring.total_ - keep;
  std::string kept = ring_read_from(ring, start).value_or(std::string());
  ring.reset(capacity);
  ring.total_ = start;
  ring.base_ = start;
  ring_write(ring, kept);
}

bool ring_packable(const OutputRing& ring) {
  // Every plain piece but the one the next write lands in is whole: the
  // buffer grows piece by piece and wraps only once it is full.
  const size_t writing = ring.index_of(ring.total_) / ring.piece_size_;
  return ring.plain_count_ > (ring.pieces_[writing].plain ? 1u : 0u);
}

size_t ring_pack(OutputRing& ring, size_t max_pieces) {
  std::string().swap(ring.joined_);
  const size_t writing = ring.index_of(ring.total_) / ring.piece_size_;
  size_t packed_pieces = 0;
  for (size_t i = 0; i < ring.pieces_.size() && packed_pieces < max_pieces; ++i) {
    OutputRing::Piece& piece = ring.pieces_[i];
    if (!piece.plain || i == writing) continue;
    auto packed = deflate_raw({piece.plain.get(), ring.piece_length(i)}, PACK_LEVEL);
    if (!packed) break;  // no compressor: another time
    packed->shrink_to_fit();
    piece.packed = std::move(*packed);
    piece.plain.reset();
    --ring.plain_count_;
    ++packed_pieces;
  }
  return packed_pieces;
}

}  // namespace vorn::daemon
