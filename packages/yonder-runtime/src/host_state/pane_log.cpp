// The pane log: a byte window over a pane's output with a moving base.
#include "vorn/yonder_runtime/host_state/pane_log.hpp"

#include <array>

namespace vorn::yonder_runtime {

// The base always lies in [kPaneLogBaseLow, kPaneLogBaseHigh).
std::uint64_t pane_log_base_from(std::uint64_t r) { return kPaneLogBaseLow + r % (kPaneLogBaseHigh - kPaneLogBaseLow); }

PaneLog PaneLog::create(const yonder::RandomSource& random, std::uint64_t limit) {
  std::array<std::uint8_t, 8> raw{};
  std::uint64_t r = 0;
  // If the draw fails, r stays 0 and the base is kPaneLogBaseLow.
  auto drawn = random ? random(raw) : yonder::random_bytes(raw);
  if (drawn) {
    // The bytes are read big-endian into r.
    for (auto b : raw) r = (r << 8) | b;
  }
  return PaneLog(pane_log_base_from(r), limit);
}

PaneLog PaneLog::with_base(std::uint64_t base, std::uint64_t limit) { return PaneLog(base, limit); }

// Offsets are absolute: base_ is the offset of the first kept byte. Input of at least limit_ bytes
// keeps only its last limit_ bytes. E.g. limit 4 with 2 kept and 6 appended: base_ moves by 2 + 2
// and the last 4 bytes remain.
void PaneLog::append(std::string_view bytes) {
  if (bytes.size() >= limit_) {
    base_ += size() + (bytes.size() - limit_);
    data_.assign(bytes.substr(bytes.size() - limit_));
    head_ = 0;
    return;
  }
  data_.append(bytes);
  if (size() > limit_) {
    std::uint64_t drop = size() - limit_;
    head_ += drop;
    base_ += drop;
  }
  // Compact once the dropped front outweighs what is kept.
  if (head_ > limit_) {
    data_.erase(0, head_);
    head_ = 0;
  }
}

std::optional<std::uint64_t> PaneLog::bytes_after(std::uint64_t offset) const {
  // Valid offsets run from base_ to end() inclusive; end() itself gives 0 bytes.
  if (offset < base_ || offset > end()) return std::nullopt;
  return end() - offset;
}

std::optional<std::string> PaneLog::read_from(std::uint64_t offset) const {
  if (!bytes_after(offset)) return std::nullopt;
  return data_.substr(head_ + (offset - base_));
}

}  // namespace vorn::yonder_runtime
