// The VT worker thread: takes requests from VtShared, feeds output into the
// session's Term (answering the queries it does not answer itself), resizes
// it, renders snapshots, and releases a held synchronized update once its
// deadline has passed even when no more output arrives.
#include "vorn/daemon/session/vt.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "vorn/base/base64.hpp"
#include "vorn/base/format.hpp"
#include "vorn/base/thread.hpp"
#include "vorn/daemon/session/replies.hpp"
#include "vorn/daemon/session/snapshot.hpp"
#include "vorn/daemon/session/vt_history_spill.hpp"
#include "vorn/daemon/sys/deflate.hpp"
#include "vorn/daemon/sys/memory.hpp"
#include "vorn/quillon/processor.hpp"
#include "vorn/celerix_vt/term/ansi.hpp"
#include "vorn/celerix_vt/grid/resize.hpp"
#include "vorn/celerix_vt/term/term.hpp"

namespace vorn::daemon {

VtRequest VtRequest::output(std::string bytes) {
  VtRequest r;
  r.kind = Kind::Output;
  r.bytes = std::move(bytes);
  return r;
}

VtRequest VtRequest::set_size(uint16_t columns, uint16_t lines) {
  VtRequest r;
  r.kind = Kind::SetSize;
  r.columns = columns;
  r.lines = lines;
  return r;
}

VtRequest VtRequest::snapshot(Sender<std::string> reply, bool screen_only) {
  VtRequest r;
  r.kind = Kind::Snapshot;
  r.reply = std::move(reply);
  r.screen_only = screen_only;
  return r;
}

VtRequest VtRequest::snapshot_pieces(Sender<SnapshotPiece> pieces, bool screen_only) {
  VtRequest r;
  r.kind = Kind::SnapshotPieces;
  r.pieces = std::move(pieces);
  r.screen_only = screen_only;
  return r;
}

namespace {

celerix_vt::TermOptions term_options(const VtStart& start) {
  celerix_vt::TermOptions o;
  for (const auto& [first, last] : start.widen_ambiguous)
    o.widen_ranges.push_back(celerix_vt::CodepointRange{static_cast<char32_t>(first), static_cast<char32_t>(last)});
  o.repaint_dedup = start.repaint_dedup;
  return o;
}

CursorShape reply_shape(celerix_vt::CursorShape s) {
  switch (s) {
    case celerix_vt::CursorShape::Block: return CursorShape::Block;
    case celerix_vt::CursorShape::Underline: return CursorShape::Underline;
    case celerix_vt::CursorShape::Beam: return CursorShape::Bar;
  }
  return CursorShape::Other;
}

// The worker's own state; no other thread sees it.
class VtState final : public QueryTerm {
 public:
  explicit VtState(const VtStart& start)
      : term_(vt_clamp_columns(start.columns), vt_clamp_lines(start.lines), start.scrollback_lines,
              term_options(start)),
        options_(term_options(start)),
        scrollback_lines_(start.scrollback_lines),
        clock_(start.clock ? *start.clock : system_clock()),
        host_name_(start.host_name),
        uid_(start.uid) {}

  // While the session is spilled, history rows move to disk between slices.
  void feed(std::string_view bytes) override {
    celerix_vt::TermPerformer perf{term_};
    history_spill_feed(history_, term_, scrollback_lines_, bytes,
                       [&](std::string_view slice) { processor_.advance(perf, slice, clock_.monotonic()); });
  }
  std::string take_replies() override { return term_.reply_sink->take(); }
  QueryFacts facts() override {
    QueryFacts f;
    const celerix_vt::Cursor& c = term_.grid.cursor;
    f.line = static_cast<uint32_t>(std::max<int32_t>(c.line, 0)) + 1;
    f.column = static_cast<uint32_t>(std::min<uint64_t>(c.column, term_.grid.columns ? term_.grid.columns - 1 : 0)) + 1;
    const celerix_vt::CursorStyle style = term_.cursor_style.value_or(term_.options.default_cursor_style);
    f.shape = reply_shape(style.shape);
    f.blinking = style.blinking;
    f.unit_id = replies_unit_id(host_name_, static_cast<uint32_t>(uid_));
    return f;
  }

  // Output: every reply, in stream order.
  std::string handle_output(std::string_view bytes) {
    std::string replies = replies_answer_output(scanner_, bytes, *this);
    history_spill_after_output(history_, term_, scrollback_lines_);
    return replies;
  }

  // Spilling moves most of the history to disk: what it held goes back.
  void spill_request(const VtRequest& request) {
    history_spill_request(history_, term_, scrollback_lines_, request);
    if (request.kind == VtRequest::Kind::SpillStart) {
      deflate_codecs_release();
      // Nobody watches a spilled session: every history row may be packed,
      // and the emulator's caches go.
      celerix_vt::storage_pack_history(term_.grid);
      celerix_vt::storage_pack_history(term_.inactive_grid);
      celerix_vt::storage_compact_packed(term_.grid.storage);
      celerix_vt::storage_compact_packed(term_.inactive_grid.storage);
      celerix_vt::packed_blocks_release_spare();
      celerix_vt::term_release_caches(term_);
      memory_give_back();
    }
  }
  void publish(VtShared& shared) {
    shared.history_lines.store(term_.primary_grid().history(), std::memory_order_relaxed);
    history_spill_publish(history_, shared);
  }

  void set_size(uint16_t columns, uint16_t lines) {
    if (columns == 0 || lines == 0) return;
    columns = vt_clamp_columns(columns);
    lines = vt_clamp_lines(lines);
    if (columns == term_.columns() && lines == static_cast<uint32_t>(term_.lines())) return;
    const bool alt = term_.has_mode(celerix_vt::TermMode::ALT_SCREEN);
    auto resize = [&](celerix_vt::Grid& grid, bool reflow) {
      auto st = celerix_vt::grid_resize(grid, reflow, lines, columns);
      if (!st) throw std::runtime_error(vorn::format("resize: {}", st.error_text()));
      celerix_vt::storage_repack(grid);
    };
    // The primary grid always reflows, the alternate grid never.
    resize(term_.grid, !alt);
    resize(term_.inactive_grid, alt);
    celerix_vt::term_resize_tabs(term_, columns);
    celerix_vt::term_reset_scroll_region(term_);
  }

  // A snapshot must not lose what a held update still buffers: the stream
  // the attaching client receives continues after everything fed so far.
  // Its replies.
  std::string end_sync() {
    if (!processor_.sync_open()) return {};
    changed();
    celerix_vt::TermPerformer perf{term_};
    processor_.end_sync(perf, clock_.monotonic());
    return take_replies();
  }

  std::string snapshot(bool screen_only) {
    if (screen_only) return snapshot_render_screen(term_);
    return snapshot_render(term_, snapshot_layout());
  }

  // Sent as it is rendered; the first piece, sent at once, gives the size.
  // The poll loop is woken for it, then once per snapshot_wake_step of text
  // and at the end: a wake costs it a turn, and it takes what has come.
  void snapshot_pieces(Sender<SnapshotPiece>& to, const std::function<void()>& wake, bool screen_only) {
    if (screen_only) {
      // A screen is small: one piece after the size.
      std::string text = base64_encode(snapshot_render_screen(term_));
      if (to.send(SnapshotPiece{text.size(), {}}) && to.send(SnapshotPiece{{}, std::move(text)}) && wake) wake();
      return;
    }
    const SnapshotLayout layout = snapshot_layout();
    if (!to.send(SnapshotPiece{snapshot_base64_size(snapshot_size(layout)), {}})) return;
    if (wake) wake();
    size_t unannounced = 0;
    snapshot_base64_pieces(term_, layout, [&](std::string text) {
      unannounced += text.size();
      if (!to.send(SnapshotPiece{{}, std::move(text)})) return false;  // nobody waits for it any more
      if (unannounced >= snapshot_wake_step && wake) {
        unannounced = 0;
        wake();
      }
      return true;
    });
    if (unannounced != 0 && wake) wake();
  }

  // The spilled rows that fit go in front. A session attached to again
  // with nothing written in between is measured once: only the spilled
  // part is read again.
  SnapshotLayout snapshot_layout() {
    if (!measured_) measured_ = daemon::snapshot_layout(term_);
    SnapshotLayout layout = *measured_;
    layout.before = history_spill_part(history_, snapshot_size(layout), static_cast<uint16_t>(term_.lines()));
    return layout;
  }
  // Anything but a snapshot may change what one shows.
  void changed() { measured_.reset(); }

  std::optional<MonotonicTime> sync_deadline() const { return processor_.next_deadline(); }

  // After an allocation failed half-way through a request the screen may be
  // inconsistent: it starts over, blank, at its size. The spilled history
  // stays; it is older than anything the new screen will show.
  void start_over() {
    changed();
    const uint16_t columns = static_cast<uint16_t>(term_.columns());
    const uint16_t lines = static_cast<uint16_t>(term_.lines());
    term_ = celerix_vt::Term(columns, lines, scrollback_lines_, options_);
    processor_ = quillon::Processor();
    scanner_ = QueryScanner();
  }

  // Output went quiet: the history packed as far as it goes and what that
  // freed given back to the system.
  void pack_idle() {
    deflate_codecs_release();
    celerix_vt::storage_pack_idle(term_.grid);
    celerix_vt::storage_pack_idle(term_.inactive_grid);
    released_ += std::exchange(term_.grid.released_bytes, 0) + std::exchange(term_.inactive_grid.released_bytes, 0);
    // Trimming walks every arena: only once a good amount was let go (a
    // pause between keystrokes frees next to nothing).
    if (released_ >= vt_release_at) {
      released_ = 0;
      memory_give_back();
    }
  }

  // Releases a held update whose deadline has passed; its replies.
  std::string release_if_due() {
    celerix_vt::TermPerformer perf{term_};
    if (!processor_.release_if_due(perf, clock_.monotonic())) return {};
    changed();
    return take_replies();
  }

 private:
  celerix_vt::Term term_;
  celerix_vt::TermOptions options_;
  quillon::Processor processor_;
  QueryScanner scanner_;
  HistorySpill history_;
  uint64_t scrollback_lines_;
  uint64_t released_ = 0;  // cell bytes let go since the last trim
  std::optional<SnapshotLayout> measured_;  // the last snapshot's, while nothing changed
  const Clock& clock_;
  std::string host_name_;
  uid_t uid_;
};

void push_replies(VtShared& shared, const std::function<void()>& wake, std::string bytes) {
  if (bytes.empty()) return;
  {
    std::lock_guard<std::mutex> lock(shared.replies_mu);
    shared.replies += bytes;
  }
  if (wake) wake();
}

void worker_loop(VtShared& shared, VtState& state, const VtStart& start) {
  const uint64_t resume_at = start.backlog_limit / 2;
  bool pack_due = false;
  for (;;) {
    VtRequest request;
    {
      std::unique_lock<std::mutex> lock(shared.mu);
      for (;;) {
        if (shared.stopped) return;
        if (!shared.queue.empty()) break;
        shared.waiting = true;
        // Packing waits until the output has been quiet for a moment, so a
        // stream that pauses between reads does not pack and unpack.
        if (pack_due && !state.sync_deadline()) {
          const bool quiet = !shared.wakeup.wait_for(lock, vt_quiet_before_packing,
                                                     [&] { return shared.stopped || !shared.queue.empty(); });
          shared.waiting = false;
          if (!quiet) continue;
          pack_due = false;
          lock.unlock();
          state.pack_idle();
          lock.lock();
          continue;
        }
        // A held synchronized update is released at its deadline, also when
        // the program sends nothing more.
        if (auto deadline = state.sync_deadline()) {
          shared.wakeup.wait_until(lock, *deadline);
          shared.waiting = false;
          if (shared.stopped) return;
          if (shared.queue.empty()) {
            lock.unlock();
            push_replies(shared, start.wake, state.release_if_due());
            lock.lock();
          }
        } else {
          shared.wakeup.wait(lock);
          shared.waiting = false;
        }
      }
      request = std::move(shared.queue.front());
      shared.queue.pop_front();
    }

    size_t n = request.kind == VtRequest::Kind::Output ? request.bytes.size() : 0;
    const bool snapshot = request.kind == VtRequest::Kind::Snapshot || request.kind == VtRequest::Kind::SnapshotPieces;
    if (!snapshot) state.changed();
    try {
      switch (request.kind) {
        case VtRequest::Kind::Output:
          push_replies(shared, start.wake, state.handle_output(request.bytes));
          pack_due = true;
          break;
        case VtRequest::Kind::SetSize:
          state.set_size(request.columns, request.lines);
          pack_due = true;
          break;
        case VtRequest::Kind::SpillStart:
        case VtRequest::Kind::SpillStop:
          state.spill_request(request);
          pack_due = true;
          break;
        case VtRequest::Kind::Snapshot: {
          push_replies(shared, start.wake, state.end_sync());
          // The poll loop does not wait for it: wake it to pick the answer up.
          if (request.reply.send(state.snapshot(request.screen_only)) && start.wake) start.wake();
          // Rows a snapshot had to decode go back to their packed form.
          pack_due = true;
          break;
        }
        case VtRequest::Kind::SnapshotPieces:
          push_replies(shared, start.wake, state.end_sync());
          state.snapshot_pieces(request.pieces, start.wake, request.screen_only);
          pack_due = true;
          break;
      }
    } catch (const std::bad_alloc&) {
      // Out of memory for one request: the worker goes on with a fresh
      // screen; a snapshot asked for meanwhile comes back empty.
      state.start_over();
    }
    request = VtRequest{};
    state.publish(shared);

    if (n == 0) continue;
    bool resumed = false;
    {
      std::lock_guard<std::mutex> lock(shared.mu);
      shared.queued_bytes = shared.queued_bytes > n ? shared.queued_bytes - n : 0;
      if (shared.paused && shared.queued_bytes <= resume_at) {
        shared.paused = false;
        resumed = true;
      }
    }
    if (resumed && start.wake) start.wake();
  }
}

}  // namespace

void vt_worker_main(VtStart start) {
  std::shared_ptr<VtShared> shared = start.shared;
  if (!shared) return;
  try {
    VtState state(start);
    worker_loop(*shared, state, start);
  } catch (...) {
    // The emulator's failure ends this worker only; the session goes on.
  }
  vt_worker_exit(*shared, start.wake);
}

namespace {

// The emulator is background work: under a full machine the poll loop, which
// carries every keystroke and its echo, runs ahead of a worker parsing a
// flood. Only this thread is made nicer; it never asks to be raised again.
void vt_lower_priority() {
  const id_t tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, tid, std::min(now + vt_nice_increment, 19));
}

}  // namespace

Status vt_start_thread(std::string_view session_id, VtStart start) {
  auto thread = spawn_named_thread(vorn::format("vt-{}", session_id), [start = std::move(start)]() mutable {
    vt_lower_priority();
    vt_worker_main(std::move(start));
  });
  if (!thread) return make_error(vorn::format("VT thread: {}", thread.error_text()));
  thread->detach();
  return {};
}

bool vt_send(VtShared& shared, VtRequest request) {
  {
    std::lock_guard<std::mutex> lock(shared.mu);
    if (shared.stopped) return false;  // dropping a snapshot request closes its channel
    shared.queue.push_back(std::move(request));
  }
  shared.wakeup.notify_one();
  return true;
}

VtQueued vt_queue_output(VtShared& shared, std::string_view bytes, uint64_t limit) {
  VtQueued out;
  std::lock_guard<std::mutex> lock(shared.mu);
  if (shared.stopped) return out;
  out.queued = true;
  if (!shared.queue.empty() && shared.queue.back().kind == VtRequest::Kind::Output &&
      shared.queue.back().bytes.size() + bytes.size() <= vt_output_merge_max) {
    shared.queue.back().bytes.append(bytes);
  } else {
    shared.queue.push_back(VtRequest::output(std::string(bytes)));
  }
  shared.queued_bytes += bytes.size();
  if (shared.queued_bytes >= limit) shared.paused = true;
  out.signal_worker = shared.waiting;
  return out;
}

bool vt_paused(VtShared& shared) {
  std::lock_guard<std::mutex> lock(shared.mu);
  return shared.paused && !shared.stopped;
}

bool vt_stopped(VtShared& shared) {
  std::lock_guard<std::mutex> lock(shared.mu);
  return shared.stopped;
}

uint64_t vt_backlog(VtShared& shared) {
  std::lock_guard<std::mutex> lock(shared.mu);
  return shared.queued_bytes;
}

std::string vt_take_replies(VtShared& shared) {
  std::lock_guard<std::mutex> lock(shared.replies_mu);
  std::string out;
  out.swap(shared.replies);
  return out;
}

std::optional<Receiver<std::string>> vt_snapshot_ask(VtShared& shared, bool screen_only) {
  auto [tx, rx] = make_channel<std::string>();
  if (!vt_send(shared, VtRequest::snapshot(std::move(tx), screen_only))) return std::nullopt;
  return std::move(rx);
}

std::optional<Receiver<SnapshotPiece>> vt_snapshot_pieces(VtShared& shared, bool screen_only) {
  auto [tx, rx] = make_channel<SnapshotPiece>();
  if (!vt_send(shared, VtRequest::snapshot_pieces(std::move(tx), screen_only))) return std::nullopt;
  return std::move(rx);
}

std::string vt_snapshot(VtShared& shared) {
  auto [tx, rx] = make_channel<std::string>();
  if (!vt_send(shared, VtRequest::snapshot(std::move(tx)))) return {};
  auto got = rx.recv();
  if (got.status != RecvStatus::Value || !got.value) return {};
  return std::move(*got.value);
}

void vt_stop(VtShared& shared) {
  std::deque<VtRequest> dropped;
  {
    std::lock_guard<std::mutex> lock(shared.mu);
    shared.stopped = true;
    shared.queued_bytes = 0;
    dropped.swap(shared.queue);
  }
  shared.wakeup.notify_all();
}

void vt_worker_exit(VtShared& shared, const std::function<void()>& wake) {
  bool was_stopped;
  std::deque<VtRequest> dropped;
  {
    std::lock_guard<std::mutex> lock(shared.mu);
    was_stopped = shared.stopped;
    shared.stopped = true;
    shared.paused = false;
    shared.queued_bytes = 0;
    dropped.swap(shared.queue);
  }
  // Dropping the queue closes any snapshot channel still waiting.
  dropped.clear();
  if (!was_stopped && wake) wake();
}

}  // namespace vorn::daemon
