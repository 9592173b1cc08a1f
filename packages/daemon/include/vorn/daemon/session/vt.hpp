// The session's VT worker: a thread that owns the session's terminal
// emulator, fed with the shell's output through VtShared, the one piece of
// state it shares with the poll loop. It answers terminal queries, follows the
// window size and renders snapshots; the poll loop never touches the Term.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/base/channel.hpp"
#include "vorn/base/clock.hpp"
#include "vorn/base/result.hpp"

namespace vorn::daemon {

// The largest screen a session has. A client may ask for any 16-bit size;
// beyond these the size is clamped, so no request can make the emulator's
// screen, or the time and memory of a snapshot of it, grow without bound.
inline constexpr uint16_t vt_max_columns = 4096;
inline constexpr uint16_t vt_max_lines = 2048;

// A requested size as a session takes it: 0 becomes 1, and each dimension is
// at most its maximum.
inline uint16_t vt_clamp_columns(uint16_t columns) { return std::clamp<uint16_t>(columns, 1, vt_max_columns); }
inline uint16_t vt_clamp_lines(uint16_t lines) { return std::clamp<uint16_t>(lines, 1, vt_max_lines); }

// Consecutive reads are merged into one Output request up to this size.
inline constexpr size_t vt_output_merge_max = 262144;
// The worker packs the history once output has paused this long.
inline constexpr std::chrono::milliseconds vt_quiet_before_packing{100};
// Memory let go by packing before the worker returns it to the system.
inline constexpr uint64_t vt_release_at = 1 << 20;

// A snapshot for a client's frame, as the worker sends it: the first piece
// says how many bytes of base64 text follow, in it and in the pieces after it.
struct SnapshotPiece {
  std::optional<uint64_t> text_size;
  std::string text;
};

struct VtRequest {
  enum class Kind : uint8_t { Output, SetSize, SpillStart, SpillStop, Snapshot, SnapshotPieces };
  Kind kind = Kind::Output;
  std::string bytes;  // Output
  uint16_t columns = 0;  // SetSize
  uint16_t lines = 0;
  std::string spill_dir;  // SpillStart
  uint64_t keep_lines = 0;
  uint64_t max_lines = 0;
  Sender<std::string> reply;     // Snapshot: room for one answer
  bool screen_only = false;      // Snapshot, SnapshotPieces: the screen without the history
  Sender<SnapshotPiece> pieces;  // SnapshotPieces

  static VtRequest output(std::string bytes);
  static VtRequest set_size(uint16_t columns, uint16_t lines);
  static VtRequest snapshot(Sender<std::string> reply, bool screen_only = false);
  static VtRequest snapshot_pieces(Sender<SnapshotPiece> pieces, bool screen_only = false);
};

struct VtShared {
  // Reply bytes for the PTY master; the poll loop takes all of them.
  std::mutex replies_mu;
  std::string replies;

  // The worker's queue and its flags, under the queue lock.
  std::mutex mu;
  std::condition_variable wakeup;
  std::deque<VtRequest> queue;
  uint64_t queued_bytes = 0;
  bool paused = false;   // the poll loop stopped reading the PTY
  bool stopped = false;  // the worker ends or has ended
  bool waiting = false;  // the worker is blocked on `wakeup`

  // Published by the worker after every request.
  std::atomic<uint64_t> history_lines{0};
  std::atomic<uint64_t> spilled_rows{0};
  std::atomic<uint64_t> history_spill_bytes{0};
};

// What the worker thread is started with.
struct VtStart {
  std::vector<std::pair<uint32_t, uint32_t>> widen_ambiguous;
  bool repaint_dedup = true;
  std::shared_ptr<VtShared> shared;
  std::function<void()> wake;  // one byte on the daemon's wake pipe
  uint64_t scrollback_lines = 10000;
  uint64_t backlog_limit = 65536;
  uint16_t columns = 80;
  uint16_t lines = 24;
  // For the tertiary-DA unit id.
  std::string host_name;
  uid_t uid = 0;
  const Clock* clock = nullptr;  // unset: the system clock
};

// The worker's body; returns once `stopped` is set. An exception from the
// emulator ends the worker as vt_worker_exit describes, never the process.
void vt_worker_main(VtStart start);

// How much nicer than the poll loop a worker thread runs.
inline constexpr int vt_nice_increment = 5;

// Starts vt_worker_main on a detached thread named "vt-" and the session id
// (cut to the kernel's 15 bytes), nicer than the poll loop by
// vt_nice_increment. "VT thread: {}".
Status vt_start_thread(std::string_view session_id, VtStart start);

// Queues a request other than output; false (request dropped, a snapshot's
// channel closed) once the worker has stopped.
bool vt_send(VtShared& shared, VtRequest request);

// What queuing one read of output did.
struct VtQueued {
  bool queued = false;        // false: the worker has stopped
  bool signal_worker = false;  // the worker waits: signal `wakeup` after the read
};
// Queues PTY output, merging with a queued Output up to vt_output_merge_max;
// sets `paused` once `limit` bytes are queued.
VtQueued vt_queue_output(VtShared& shared, std::string_view bytes, uint64_t limit);

// Whether the poll loop must leave the PTY unread (paused and not stopped).
bool vt_paused(VtShared& shared);
bool vt_stopped(VtShared& shared);
uint64_t vt_backlog(VtShared& shared);

// Takes every reply byte waiting for the PTY.
std::string vt_take_replies(VtShared& shared);

// Asks the worker for a snapshot and waits for it; empty when the worker has
// stopped or dropped the request.
std::string vt_snapshot(VtShared& shared);
// Asks without waiting: the answer arrives on the receiver (closed without
// one when the worker stops first); nothing when the worker has stopped.
// `screen_only` leaves the history out: the current screen redrawn.
std::optional<Receiver<std::string>> vt_snapshot_ask(VtShared& shared, bool screen_only = false);
// The snapshot in base64 for a client's frame, in pieces as it is rendered,
// so the frame's head can go out before the text exists. The receiver closes
// early when the worker stops or fails in between.
std::optional<Receiver<SnapshotPiece>> vt_snapshot_pieces(VtShared& shared, bool screen_only = false);

// Marks the worker stopped, drops its queue and wakes it so it ends.
void vt_stop(VtShared& shared);

// Run by the worker on its way out, also after a failure.
void vt_worker_exit(VtShared& shared, const std::function<void()>& wake);

}  // namespace vorn::daemon
