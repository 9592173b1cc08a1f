// PTY output intake: one pass of at most 16 reads, each read going to the
// ring, the VT worker's queue, the spill, the recent-output window and the
// scanner; and reading output back by absolute offset.
#include "vorn/daemon/session/session_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>

namespace vorn::daemon {

namespace {

// One read buffer for every session of the thread (the poll loop): a read's
// bytes are copied out before the next read, and an idle session then holds
// no buffer of its own.
char* intake_buffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[session_read_buffer_size]);
  return buffer.get();
}

}  // namespace

SessionIo::SessionIo() : vt(std::make_shared<VtShared>()) { recent_output.reserve(2 * recent_output_window); }

SessionIo::~SessionIo() {
  if (vt) vt_stop(*vt);
}

IntakeResult session_intake(SessionIo& io, int master_fd, MonotonicTime now, bool ignore_backpressure,
                            const std::function<void()>& after_chunk, size_t reads) {
  IntakeResult result;
  char* const buffer = intake_buffer();
  for (size_t i = 0; i < reads; ++i) {
    if (!ignore_backpressure && io.vt && vt_paused(*io.vt)) break;
    ssize_t n = ::read(master_fd, buffer, session_read_buffer_size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      // EIO once the last slave descriptor is closed, like end of file.
      result.closed = true;
      break;
    }
    std::string_view bytes(buffer, static_cast<size_t>(n));
    result.read_any = true;
    ring_write(io.ring, bytes);
    if (io.vt) {
      VtQueued q = vt_queue_output(*io.vt, bytes, io.vt_backlog_limit);
      if (q.signal_worker) {
        io.vt_wake_held += bytes.size();
        if (io.vt_wake_held > vt_wake_hold_max || !vt_output_can_wait(bytes))
          io.vt_wake_due = now;
        else if (!io.vt_wake_due)
          io.vt_wake_due = now + vt_wake_hold;
      }
    }
    spill_after_output(io.spill, io.ring, io.spilled, bytes);
    if (bytes.size() >= recent_output_window) {
      io.recent_output.assign(bytes.substr(bytes.size() - recent_output_window));
    } else {
      io.recent_output.append(bytes);
      if (io.recent_output.size() > 2 * recent_output_window)
        io.recent_output.erase(0, io.recent_output.size() - recent_output_window);
    }
    io.last_output_at = now;
    io.left_awaiting = false;
    PaneSink sink(io.pane);
    scan_feed(io.scanner, bytes, sink);
    if (after_chunk) after_chunk();
  }
  return result;
}

bool vt_output_can_wait(std::string_view bytes) {
  for (unsigned char b : bytes) {
    if (b >= 0x20 && b != 0xC2) continue;  // 0xC2 leads the UTF-8 form of a C1 control
    if (b != '\r' && b != '\n' && b != '\b' && b != '\t') return false;
  }
  return true;
}

bool session_io_can_resume(const SessionIo& io, uint64_t from) {
  if (from >= io.ring.oldest() && from <= io.ring.total()) return true;
  if (!io.spill) return false;
  const Spill& s = *io.spill;
  const uint64_t oldest = s.index.empty() ? s.tail_start : s.index.front().stream_offset;
  const uint64_t end = s.tail_start + s.tail.size();
  return from >= oldest && from <= end;
}

std::optional<std::string> session_io_output_at(const SessionIo& io, uint64_t offset, size_t max) {
  if (offset >= io.ring.oldest() && offset <= io.ring.total()) return std::string(ring_slice_at(io.ring, offset, max));
  if (!io.spill) return std::nullopt;
  auto got = spill_read_at(*io.spill, offset, max);
  if (!got || !got->has_value() || (*got)->empty()) return std::nullopt;
  return std::move(**got);
}

}  // namespace vorn::daemon
