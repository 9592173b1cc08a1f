// Per attached pane, what the output pump of one connection keeps.
#pragma once

namespace vorn::yonder_runtime {

struct PaneStream {};

}  // namespace vorn::yonder_runtime
