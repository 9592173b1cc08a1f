// `vornd attach`: one session on this terminal in raw mode. The protocol side
// of an attachment (AttachPump) is kept apart from the terminal and the poll
// loop so that it can be driven without either.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorn/base/clock.hpp"
#include "vorn/base/result.hpp"
#include "vorn/daemon/cli/creation_options.hpp"
#include "vorn/daemon/session/replies.hpp"
#include "vorn/session_proto/codec.hpp"
#include "vorn/quillon/parser.hpp"

namespace vorn::daemon {

// How an attachment ends, and the process status it ends with.
struct AttachOutcome {
  enum class Kind { SessionExited, ConnectionLost, Detached, Signalled, Failed } kind = Kind::Detached;
  int status = 0;     // SessionExited: the clamped code; Signalled: 128 + n
  std::string error;  // Failed only
};

// Which screen the terminal shows, as the bytes written to it tell.
// `Alternate1049` was entered with 1049, which saved the cursor of the main
// screen on the way in.
enum class ScreenBuffer : uint8_t { Main, Alternate1049, Alternate };

// Follows the bytes the terminal took, across writes: the screen they leave
// it on (the alternate-screen modes 47, 1047, 1049 and RIS; other sequences
// pass unread) and where they leave its parser.
struct ScreenTracker {
  ScreenBuffer buffer = ScreenBuffer::Main;
  void feed(std::string_view bytes);
  // The bytes taken end outside any escape sequence and character.
  bool between_characters() const;
  // How many bytes of `next` end the sequence or character the taken bytes
  // stopped inside (0 when between characters); none when `next` does not.
  std::optional<size_t> rest_of_sequence(std::string_view next) const;

 private:
  quillon::Parser parser_;
  quillon::ProcessorState state_;
};

// Mouse, focus, paste and keyboard modes off, cursor shown, attributes reset.
inline constexpr std::string_view terminal_modes_reset =
    "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?1004l\x1b[?2004l\x1b[?1l\x1b>\x1b[<u\x1b[?25h\x1b[0m";

// The reset written when an attachment ends, 77 bytes in one write: back to
// the main screen, then `terminal_modes_reset`. 1049l restores the saved
// cursor even on the main screen, where the save is an earlier full-screen
// program's and the cursor would jump onto old lines; so it is sent only to
// leave a screen entered with 1049, whose save is where the main screen's
// output ended. 1047l leaves any other alternate screen and does nothing on
// the main one.
std::string terminal_reset_sequence(ScreenBuffer buffer);

// An ACK goes out when the terminal has taken everything received, or once
// it has taken this much more while it is behind.
inline constexpr uint64_t attach_ack_window = 16384;

// While this much is waiting for the terminal the socket is not read: more
// than the daemon ever has unacknowledged, so a client that keeps up never
// stops on it.
inline constexpr size_t attach_tail_limit = 1048576;

// A terminal whose kernel queue reports (TIOCOUTQ) is not written past this
// much: what the kernel holds can no longer be dropped.
inline constexpr size_t attach_kernel_queue_limit = 4096;

// A terminal is behind once it has refused more for this long while this
// much waits for it: what waits is dropped and a fresh screen asked for.
inline constexpr std::chrono::milliseconds attach_lag_limit{50};
inline constexpr size_t attach_lag_floor = 4096;

// After dropping, nothing more is written for this long before the fresh
// screen is asked for, so that it is not queued behind what the terminal
// already holds.
inline constexpr std::chrono::milliseconds attach_drain_pause{60};

// A terminal that fell behind is then written no faster than it took bytes
// while it was refusing (a pseudo-terminal does not say what its kernel
// queue holds, so that queue is kept short by pace), in bursts of this much
// of its time, for this long or until it has taken everything. Falling
// behind while paced takes this much waiting; the fresh screen is asked for
// once the last one has gone at the pace, as the kernel queue is short.
inline constexpr std::chrono::milliseconds attach_pace_burst{10};
inline constexpr std::chrono::milliseconds attach_pace_hold{2000};
inline constexpr std::chrono::milliseconds attach_paced_lag{30};

// The daemon-facing half of one attachment: decodes what the socket brings,
// keeps what is due for the terminal (the loop writes it as the terminal
// takes it), and keeps the output offsets for ACK.
//
// ACK reports what the terminal has taken, not what the socket brought, so
// the daemon sees how fast this terminal really is. RESYNC drops what the
// terminal has not taken yet: the snapshot replaces it.
//
// The first screen is drawn at the terminal's size: an ATTACH_OK snapshot
// laid out at another size is not shown; a RESYNC_REQUEST fetches one taken
// after the session took the size, and output is held back until it arrives.
//
// A terminal that falls behind is treated the same way: what it has not
// taken is dropped, and after a pause that lets it drain a fresh screen is
// asked for. What it was given always ends between two characters and
// outside any escape sequence, so a drop never leaves it mid-sequence.
class AttachPump {
 public:
  // `decoder` holds what the handshake read past its last message; those
  // frames come first, at the next socket read.
  explicit AttachPump(std::string pane_id, session_proto::FrameDecoder decoder = {});

  // The size last sent with RESIZE, which the first screen must have.
  void set_terminal_size(uint16_t cols, uint16_t rows) {
    cols_ = cols;
    rows_ = rows;
  }

  // Handles one socket read. Returns the outcome when the attachment ends.
  std::optional<AttachOutcome> on_socket_bytes(std::string_view bytes);
  // The RESYNC_REQUEST due, once.
  std::optional<session_proto::ResyncRequest> take_resync_request();
  // True once after a RESYNC: output the terminal has queued but not shown
  // yet is stale too.
  bool take_stale_output() { return std::exchange(stale_output_, false); }

  // Bytes due for the terminal, and how many of them it has taken.
  std::string_view terminal_tail() const { return std::string_view(tail_).substr(tail_pos_); }
  void terminal_took(size_t n);
  // What to offer the terminal now, given what its kernel queue holds
  // (0 when it does not say).
  std::string_view terminal_offer(size_t kernel_queued, MonotonicTime now) const;
  // After a write: `n` taken, `refused` when the terminal did not take all
  // it was offered (or its kernel queue was full).
  void terminal_wrote(size_t n, bool refused, MonotonicTime now);
  // Ends a pause that is over; the loop calls it each turn.
  void tick(MonotonicTime now);
  // When tick has something to do, or a paced terminal may be offered more;
  // none while nothing waits on time.
  std::optional<MonotonicTime> wake_at() const;
  bool paced() const { return paced_until_.has_value(); }
  // The ACK due now, if any; it counts as sent.
  std::optional<session_proto::Ack> take_ack();

  // The screen the terminal is on, after what it has taken.
  ScreenBuffer screen_buffer() const { return screen_.buffer; }

  bool attached() const { return attached_; }
  uint64_t received() const { return received_; }
  uint64_t shown() const { return shown_; }
  const std::string& pane_id() const { return pane_id_; }

 private:
  // Where one OUTPUT frame's shown bytes lie in the tail, and its offsets.
  struct Mark {
    uint64_t tail_start, tail_end;  // absolute tail positions
    uint64_t from, to;              // session offsets
  };

  std::optional<AttachOutcome> handle(session_proto::Message& msg);
  void draw_snapshot(std::string_view base64);
  void queue_output(std::string_view shown, uint64_t raw_len);
  void drop_tail();
  void fall_behind(MonotonicTime now);
  double tokens_at(MonotonicTime now) const;

  std::string pane_id_;
  session_proto::FrameDecoder decoder_;
  QueryFilter filter_;
  // What the terminal took, through the one parser that reads it.
  ScreenTracker screen_;
  std::string tail_;
  size_t tail_pos_ = 0;
  uint64_t tail_base_ = 0;  // absolute position of tail_[0]
  std::deque<Mark> marks_;
  uint64_t received_ = 0;
  uint64_t shown_ = 0;
  uint64_t acked_ = 0;
  bool attached_ = false;
  uint16_t cols_ = 0;
  uint16_t rows_ = 0;
  bool awaiting_resync_ = false;  // the first screen comes with RESYNC; output waits
  bool resync_due_ = false;
  bool stale_output_ = false;
  // The terminal has refused more since then, without ever taking all.
  std::optional<MonotonicTime> refusing_since_;
  // Until then the terminal drains; then a fresh screen is asked for.
  std::optional<MonotonicTime> pause_until_;
  // Output before this tail position is a first screen, never judged.
  uint64_t judged_from_ = 0;
  // Taken since refusing_since_: the terminal's pace while it was full.
  uint64_t refused_took_ = 0;
  // Paced: bytes per second, the allowance left at tokens_at_, and when the
  // pacing ends.
  double pace_ = 0;
  double tokens_ = 0;
  MonotonicTime tokens_at_{};
  std::optional<MonotonicTime> paced_until_;
};

// SESSION_EXIT's code as a process status: clamped to 0..255, none gives 0.
int attach_exit_status(std::optional<int32_t> code);

// Runs one attachment and ends the process; returns only a Failed text.
Status raw_attach(const SessionOptions& options);

}  // namespace vorn::daemon
