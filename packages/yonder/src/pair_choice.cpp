// The deterministic choice among a device's pair rows.
#include "vorn/yonder/pair_choice.hpp"

#include <tuple>

namespace vorn::yonder {
namespace {

int kind_rank(std::string_view kind) {
  if (kind == "guest") return 0;
  if (kind == "pair") return 1;
  if (kind == "account") return 2;
  return 3;
}

// Smaller is less privileged.
auto privilege(const PairGrant& g) {
  return std::make_tuple(g.allow_typing, kind_rank(g.kind), !g.pane_filter, !g.pin_required);
}

}  // namespace

std::optional<std::size_t> least_privileged_pair(std::span<const PairGrant> rows) {
  if (rows.empty()) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (privilege(rows[i]) < privilege(rows[best])) best = i;
  return best;
}

}  // namespace vorn::yonder
