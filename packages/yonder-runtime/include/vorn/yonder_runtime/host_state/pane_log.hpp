// PaneLog: the newest output of one watched pane, addressed by absolute
// offsets, from which a device that reconnects resumes where it stopped.
// The base starts at a random offset so that offsets from an earlier log
// (of this pane or another) are unlikely to fall inside a new one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/yonder/crypto/crypto.hpp"

namespace vorn::yonder_runtime {

inline constexpr std::uint64_t kPaneLogLimit = 2097152;
inline constexpr std::uint64_t kPaneLogBaseLow = std::uint64_t{1} << 40;
inline constexpr std::uint64_t kPaneLogBaseHigh = std::uint64_t{1} << 52;

class PaneLog {
 public:
  // Empty, with a base in [2^40, 2^52) drawn from `random` (0 drawn when
  // the source fails, giving 2^40).
  static PaneLog create(const yonder::RandomSource& random, std::uint64_t limit = kPaneLogLimit);
  static PaneLog with_base(std::uint64_t base, std::uint64_t limit = kPaneLogLimit);

  // Keeps at most `limit` bytes; the base grows by what is dropped.
  void append(std::string_view bytes);
  // The bytes from `offset` to the end; none when the offset is below the
  // base or beyond the end. The end itself gives an empty text.
  std::optional<std::string> read_from(std::uint64_t offset) const;
  // How many bytes lie from `offset` to the end, when it is inside.
  std::optional<std::uint64_t> bytes_after(std::uint64_t offset) const;

  std::uint64_t base() const { return base_; }
  std::uint64_t end() const { return base_ + size(); }
  std::uint64_t size() const { return data_.size() - head_; }

 private:
  PaneLog(std::uint64_t base, std::uint64_t limit) : base_(base), limit_(limit) {}

  std::string data_;
  std::size_t head_ = 0;  // bytes at the front already dropped
  std::uint64_t base_ = 0;
  std::uint64_t limit_ = kPaneLogLimit;
};

// 2^40 + (r mod (2^52 − 2^40)): always inside [2^40, 2^52).
std::uint64_t pane_log_base_from(std::uint64_t r);

}  // namespace vorn::yonder_runtime
