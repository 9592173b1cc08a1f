// Parameters of one CSI or DCS sequence: a fixed 32-slot list in which a
// parameter and its ':' sub-parameters form one group of consecutive slots.
// Fixed size so parsing a sequence never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vorn::quillon {

struct Params {
  static constexpr size_t kMaxSlots = 32;

  uint16_t values[kMaxSlots] = {};
  // At the index of a group's first slot: the slots in that group (1 plus its
  // sub-parameters). Other entries are meaningless.
  uint8_t group_sizes[kMaxSlots] = {};
  // Slots in use, 0..32. The groups tile slots 0..len-1 without gaps.
  uint8_t len = 0;
  // Sub-parameters so far in the group being built.
  uint8_t subparam_count = 0;

  bool full() const { return len == kMaxSlots; }
  void clear() {
    len = 0;
    subparam_count = 0;
  }
  // ';' (or the end of the sequence): closes the group being built with `value`
  // as its last slot. Callers check full() first.
  void push(uint16_t value) {
    group_sizes[len - subparam_count] = static_cast<uint8_t>(subparam_count + 1);
    values[len] = value;
    subparam_count = 0;
    ++len;
  }
  // ':': adds `value` to the group being built and keeps it open.
  void extend(uint16_t value) {
    group_sizes[len - subparam_count] = static_cast<uint8_t>(subparam_count + 1);
    values[len] = value;
    ++subparam_count;
    ++len;
  }
};

// One group: its first value is the parameter, the rest its sub-parameters.
using ParamGroup = std::span<const uint16_t>;

// Walks the groups of a Params from slot 0. Dispatchers treat a missing group
// (next() gives none) and an empty one alike as an absent parameter.
class ParamsIter {
 public:
  explicit ParamsIter(const Params& params) : params_(&params) {}

  std::optional<ParamGroup> next() {
    if (pos_ >= params_->len) return std::nullopt;
    size_t size = params_->group_sizes[pos_];
    // A group never reaches past len; the clamp keeps a damaged Params from
    // reading past the used slots.
    if (size == 0 || pos_ + size > params_->len) size = params_->len - pos_;
    ParamGroup group(params_->values + pos_, size);
    pos_ += size;
    return group;
  }

  // The first value of the next group, or `fallback` when the group is
  // missing. (Value 0 is returned as 0; "default 1" readers map it themselves.)
  uint16_t next_value(uint16_t fallback) {
    auto group = next();
    if (!group || group->empty()) return fallback;
    return (*group)[0];
  }

  // Groups not yet returned are still there.
  bool done() const { return pos_ >= params_->len; }

 private:
  const Params* params_;
  size_t pos_ = 0;
};

inline std::optional<ParamGroup> params_next_group(ParamsIter& iter) { return iter.next(); }

}  // namespace vorn::quillon
