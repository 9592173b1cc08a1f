// Shared between the resize entry point and the two column operations.
#pragma once

#include <cstdint>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/celerix_vt/grid/resize.hpp"

namespace vorn::celerix_vt::detail {

// Moves the rows above the cursor's logical line out of rows (the history
// part); empty when there is no split.
std::vector<Row> split_history(const Grid& grid, bool reflow, std::vector<Row>& rows);

enum class ReflowKind { Grow, Shrink };

// Reflows the history part inline or on workers; output top first.
Result<std::vector<Row>> reflow_history(std::vector<Row>&& history, uint64_t columns, bool reflow, ReflowKind kind,
                                        const ReflowOptions& options);

// Leaves the grid holding a blank screen after a failed column change, so
// nothing later reads a storage without slots.
void restore_blank_screen(Grid& grid);

// The history part of rows, split off and reflowed to `columns` (output top
// first); on failure the grid is left a blank screen and the error returned.
Result<std::vector<Row>> reflow_split_history(Grid& grid, bool reflow, std::vector<Row>& rows, uint64_t columns,
                                              ReflowKind kind, const ReflowOptions& options);

// A pending wrap becomes a real column past the margin before rows are rewrapped.
inline void settle_wrap_pending(Cursor& cursor, bool reflow) {
  if (reflow && cursor.wrap_pending) {
    cursor.wrap_pending = false;
    cursor.column += 1;
  }
}

Status grid_grow_columns(Grid& grid, bool reflow, uint64_t columns, const ReflowOptions& options);
Status grid_shrink_columns(Grid& grid, bool reflow, uint64_t columns, const ReflowOptions& options);

inline void set_soft_wrap_last(Row& row, bool on) {
  row.written_len = row.cells.size();
  if (row.cells.empty()) return;
  if (on)
    row.cells.back().flags |= cellflag::SOFT_WRAP;
  else
    row.cells.back().flags &= uint16_t(~cellflag::SOFT_WRAP);
}

}  // namespace vorn::celerix_vt::detail
