// Which of several pair rows of one device a session runs under. All of a
// device's rows share its signing key, so its HELLO verifies under each; the
// choice must not depend on row order in the state file, and it takes the
// row that grants the least.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace vorn::yonder {

// What a pair row grants, as far as the choice is concerned.
struct PairGrant {
  std::string_view kind;  // "guest", "pair" or "account"
  bool allow_typing = false;
  bool pane_filter = false;   // a share limited to one pane
  bool pin_required = false;  // a share that asks for its PIN
};

// The index of the least privileged row: view before type, then guest
// before pair before account (an unknown kind last), then a share with a
// pane filter, then one that asks for a PIN. Among equals the first row
// wins, so callers pass their own fixed order (the store's: created_at, then
// pair id). None for an empty list.
std::optional<std::size_t> least_privileged_pair(std::span<const PairGrant> rows);

}  // namespace vorn::yonder
