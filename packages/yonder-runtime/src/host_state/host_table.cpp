// The connection record's attach list and the signature-trial budget.
#include "vorn/yonder_runtime/host_state/host_table.hpp"

#include <algorithm>

namespace vorn::yonder_runtime {

bool HostConnection::has_attached(std::string_view pane_id) const {
  return std::find(attached.begin(), attached.end(), pane_id) != attached.end();
}

bool TrialBudget::can_take(std::size_t n, MonotonicTime now) {
  const double burst = static_cast<double>(kTrialsPerSecond);
  if (!last) {
    tokens = burst;
  } else if (now > *last) {
    tokens = std::min(burst, tokens + std::chrono::duration<double>(now - *last).count() * burst);
  }
  last = now;
  // A list longer than the bucket costs a whole bucket, so it still gets its turn.
  return tokens >= std::min(static_cast<double>(n), burst);
}

bool TrialBudget::take(std::size_t n, MonotonicTime now) {
  if (!can_take(n, now)) return false;
  tokens -= std::min(static_cast<double>(n), static_cast<double>(kTrialsPerSecond));
  return true;
}

}  // namespace vorn::yonder_runtime
