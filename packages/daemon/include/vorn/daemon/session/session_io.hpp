// The I/O half of a session record: output ring, scanner and pane state,
// recent output, spill, the handle on the VT worker's shared state, and the
// PTY intake that fills them. The poll loop owns it; only VtShared is seen by
// another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/base/clock.hpp"
#include "vorn/daemon/session/queue.hpp"
#include "vorn/daemon/session/ring.hpp"
#include "vorn/daemon/session/scan.hpp"
#include "vorn/daemon/session/spill.hpp"
#include "vorn/daemon/session/vt.hpp"

namespace vorn::daemon {

inline constexpr size_t session_read_buffer_size = 65536;
inline constexpr size_t session_reads_per_intake = 16;
// A session nobody watches reads one buffer a turn: a flood there must not
// make the turn that carries another session's keystroke echo long.
inline constexpr size_t session_reads_unwatched = 1;
inline constexpr size_t recent_output_window = 4096;
// A waiting VT worker is woken this much later for a little plain output (a
// keystroke's echo), so its wake-up is not in the turn that sends the echo to
// the client, and a run of keystrokes costs one. Output with a control in it
// (it may hold a query to answer), or more than vt_wake_hold_max bytes of
// it, wakes the worker at once.
inline constexpr std::chrono::milliseconds vt_wake_hold{10};
inline constexpr size_t vt_wake_hold_max = 4096;

struct SessionIo {
  SessionIo();
  SessionIo(SessionIo&&) noexcept = default;
  SessionIo& operator=(SessionIo&&) noexcept = default;
  // Stops the VT worker: a released session leaves no thread behind.
  ~SessionIo();

  OutputRing ring;
  OutputScanner scanner;
  PaneState pane;
  std::string recent_output;
  MonotonicTime last_output_at{};
  MonotonicTime started{};
  uint64_t created_at = 0;  // Unix seconds

  // Reading may fill its chunk cache; the output it holds does not change.
  mutable std::optional<Spill> spill;
  bool spilled = false;
  uint64_t spill_line_budget = 0;

  std::shared_ptr<VtShared> vt;
  uint64_t vt_backlog_limit = 65536;
  // When to wake the worker for output it has not been told of; the bytes held.
  std::optional<MonotonicTime> vt_wake_due;
  uint64_t vt_wake_held = 0;
  bool vt_failure_reported = false;

  std::optional<MonotonicTime> unattached_since;
  std::optional<std::string> foreground_name;
  MonotonicTime foreground_refreshed_at{};

  // Input-queue flags the daemon's handlers keep.
  bool user_typed = false;
  bool watched = false;
  bool left_awaiting = false;
  InputQueue queue;
  std::optional<DelayedInput> delayed_input;  // the agent path's CR, typed a little later
};

struct IntakeResult {
  bool read_any = false;
  bool closed = false;  // end of file or a read error: final
};

// Reads at most `reads` times 64 KiB from `master_fd` into the ring, the VT queue
// (unless the worker has stopped), the spill, the recent-output window and the
// scanner. With back-pressure honoured it reads nothing while the VT queue is
// full and its worker alive. `after_chunk` runs after each read has been
// scanned (the input queue's delivery check).
IntakeResult session_intake(SessionIo& io, int master_fd, MonotonicTime now, bool ignore_backpressure,
                            const std::function<void()>& after_chunk = {}, size_t reads = session_reads_per_intake);

// Whether the VT worker may learn of `bytes` a little later: text, CR, LF,
// backspace and tab only (no ESC, no other C0 control, no UTF-8 C1 control).
bool vt_output_can_wait(std::string_view bytes);

// Up to `max` bytes of output from absolute `offset`: from the ring, else from
// the spill; nothing when neither holds the offset any more.
std::optional<std::string> session_io_output_at(const SessionIo& io, uint64_t offset, size_t max);

// Whether `from` can be resumed: held by the ring or the spill.
bool session_io_can_resume(const SessionIo& io, uint64_t from);

}  // namespace vorn::daemon
