// Changing a grid's lines and columns, with reflow of wrapped lines, and the
// parallel reflow of a long history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/celerix_vt/grid/grid.hpp"

namespace vorn::celerix_vt {

struct ReflowOptions {
  // Processors to count on; 0 asks the platform.
  size_t processors = 0;
  // Called on each worker thread before its chunk; tests use it to make a
  // worker fail.
  std::function<void(size_t chunk)> on_worker_start;
};

// Fails only when a reflow worker failed or could not be started; the grid
// is then not usable.
Status grid_resize(Grid& grid, bool reflow, uint64_t lines, uint64_t columns, const ReflowOptions& options = {});

uint64_t grid_last_written_line(Grid& grid);
// Rows in buffer order (index 0 the bottom screen line); the storage is
// left empty.
std::vector<Row> storage_take_rows(Storage& storage);
void storage_replace_rows(Storage& storage, std::vector<Row>&& rows);

constexpr size_t REFLOW_PARALLEL_MIN = 0x8000;
constexpr int REFLOW_ROWS_PER_WORKER_SHIFT = 14;

// At most n chunks cut on line boundaries; the first chunk holds the top.
std::vector<std::vector<Row>> reflow_split_chunks(std::vector<Row>&& rows, size_t n);
// Bodies of the history part: consume rows in buffer order, return output
// top first.
std::vector<Row> reflow_grow_chunk(std::vector<Row>&& rows, uint64_t columns, bool reflow);
std::vector<Row> reflow_shrink_chunk(std::vector<Row>&& rows, uint64_t columns, bool reflow);

}  // namespace vorn::celerix_vt
