// Raw attach: the terminal in raw mode, keystrokes to the session as
// INPUT_SEQ, the session's output (less the queries it answers itself) to the
// terminal, window-size changes as RESIZE. There is no detach key: closing
// the connection or a signal ends the attachment, never the session.
#include "vorn/daemon/cli/raw_attach.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "vorn/base/base64.hpp"
#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/daemon/client/client.hpp"
#include "vorn/daemon/sys/latency.hpp"
#include "vorn/daemon/sys/pipes.hpp"
#include "vorn/daemon/sys/version.hpp"

namespace vorn::daemon {

namespace {

constexpr size_t attach_read_chunk = 65536;

AttachOutcome outcome(AttachOutcome::Kind kind, int status = 0) { return AttachOutcome{kind, status, {}}; }
AttachOutcome failed(std::string text) { return AttachOutcome{AttachOutcome::Kind::Failed, 0, std::move(text)}; }

// All of `bytes` to descriptor 1; a non-blocking terminal is waited for.
bool write_all_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{1, POLLOUT, 0};
      (void)::poll(&p, 1, 1000);
      continue;
    }
    if (n <= 0) return false;  // an error, or "write zero"
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

AttachOutcome lost() { return outcome(AttachOutcome::Kind::ConnectionLost); }

MonotonicTime steady_now() { return std::chrono::steady_clock::now(); }

void restore_terminal(const termios& saved) {
  (void)::tcsetattr(0, TCSADRAIN, &saved);
  (void)std::fflush(stdout);
}

struct WinSize {
  uint16_t cols = 0;
  uint16_t rows = 0;
};

std::optional<WinSize> window_size() {
  for (int fd : {0, 1}) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col != 0 && ws.ws_row != 0) return WinSize{ws.ws_col, ws.ws_row};
  }
  return std::nullopt;
}

std::optional<std::string> terminal_type(const SessionOptions& options) {
  if (options.term) return options.term;
  const char* env = std::getenv("TERM");
  if (!env) return std::nullopt;
  std::string_view t = env;
  if (t.empty() || t == "dumb" || !utf8_is_valid(t)) return std::nullopt;
  return std::string(t);
}

bool send_frame(int socket, const session_proto::Message& msg) { return bool(client_send_message(socket, msg)); }

session_proto::Resize resize_message(const std::string& pane_id, WinSize size) {
  session_proto::Resize r;
  r.pane_id = pane_id;
  r.cols = size.cols;
  r.rows = size.rows;
  r.size_mode = session_proto::SizeMode::Fit;
  return r;
}

// What the terminal's kernel queue holds, where it says (a pseudo-terminal
// reports nothing).
size_t kernel_queued() {
  int queued = 0;
  if (::ioctl(1, TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<size_t>(queued);
}

// Writes what the terminal takes now without waiting, and leaves `queued`
// at what its kernel queue holds after the writes, as far as known. False
// when the terminal cannot be written at all.
bool write_terminal_tail(AttachPump& pump, MonotonicTime now, size_t& queued) {
  for (;;) {
    if (pump.terminal_tail().empty()) return true;
    queued = kernel_queued();
    std::string_view offer = pump.terminal_offer(queued, now);
    if (offer.empty()) {  // held back: refused only when the kernel queue is full
      pump.terminal_wrote(0, queued >= attach_kernel_queue_limit, now);
      return true;
    }
    ssize_t n = ::write(1, offer.data(), offer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pump.terminal_wrote(0, true, now);
      return true;
    }
    if (n <= 0) return false;
    const bool whole = static_cast<size_t>(n) == offer.size();
    pump.terminal_wrote(static_cast<size_t>(n), !whole, now);
    if (!whole) {
      queued += static_cast<size_t>(n);
      return true;
    }
  }
}

// Milliseconds until `at`, rounded up; -1 for none.
int poll_timeout(std::optional<MonotonicTime> at, MonotonicTime now) {
  if (!at) return -1;
  if (*at <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*at - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 60000));
}

// Reads once; 0 means nothing there now (the descriptor may be shared with
// standard output, which is non-blocking), -1 end or failure.
ssize_t read_some(int fd, std::string& buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return n > 0 ? n : -1;
  }
}

// The attached loop; runs with the terminal already raw and standard output
// non-blocking. The keyboard is served before the socket and never waits
// behind output: a slow terminal only stops the socket being read.
AttachOutcome attach_loop(int socket, int signals, AttachPump& pump, WinSize last_size) {
  const std::string& pane_id = pump.pane_id();
  pump.set_terminal_size(last_size.cols, last_size.rows);
  std::string buf(attach_read_chunk, '\0');
  uint64_t input_seq = 0;
  // The kernel queue as the last turn's writes left it: it is asked where
  // the terminal is written, not again for the poll set.
  size_t queued = 0;
  for (;;) {
    const bool backed_up = pump.terminal_tail().size() >= attach_tail_limit;
    // Output held back (a kernel queue that says it is full, a paced
    // terminal) is looked at again on time: the terminal reports writable
    // while any room is left.
    const bool held = !pump.terminal_tail().empty() && pump.terminal_offer(queued, steady_now()).empty();
    const bool want_out = !pump.terminal_tail().empty() && !held;
    pollfd fds[4] = {{pump.attached() ? 0 : -1, POLLIN, 0},
                     {backed_up ? -1 : socket, POLLIN, 0},
                     {signals, POLLIN, 0},
                     {want_out ? 1 : -1, POLLOUT, 0}};
    int timeout = poll_timeout(pump.wake_at(), steady_now());
    if (held && (timeout < 0 || timeout > 10)) timeout = 10;
    if (::poll(fds, 4, timeout) < 0) {
      if (errno == EINTR) continue;
      return failed(vorn::format("poll: {}", os_error_text(errno)));
    }

    if (fds[2].revents & POLLIN) {
      unsigned char sig[32];
      ssize_t n;
      do n = ::read(signals, sig, sizeof sig);
      while (n < 0 && errno == EINTR);
      for (ssize_t i = 0; i < n; ++i) {
        if (sig[i] == SIGWINCH) {
          auto size = window_size();
          if (!size || (size->cols == last_size.cols && size->rows == last_size.rows)) continue;
          if (!send_frame(socket, resize_message(pane_id, *size))) return lost();
          last_size = *size;
          pump.set_terminal_size(last_size.cols, last_size.rows);
        } else if (sig[i] == SIGHUP) {
          return outcome(AttachOutcome::Kind::Detached);
        } else {
          return outcome(AttachOutcome::Kind::Signalled, 128 + sig[i]);
        }
      }
    }

    if (pump.attached() && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
      ssize_t n = read_some(0, buf);
      if (n < 0) return outcome(AttachOutcome::Kind::Detached);
      if (n > 0) {
        session_proto::InputSeq input{0, ++input_seq, std::string(buf.data(), static_cast<size_t>(n))};
        if (!send_frame(socket, input)) return lost();
      }
    }

    if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t n = read_some(socket, buf);
      if (n < 0) return lost();
      if (auto end = pump.on_socket_bytes(std::string_view(buf.data(), static_cast<size_t>(n)))) return *end;
      // What the terminal's driver still holds would be drawn before the
      // snapshot, at the speed of a terminal that is already behind.
      if (pump.take_stale_output()) (void)::tcflush(1, TCOFLUSH);
    }

    // Written at once rather than after the next poll: a terminal that keeps
    // up sees the output in the turn it arrived.
    const MonotonicTime now = steady_now();
    if (!write_terminal_tail(pump, now, queued)) return outcome(AttachOutcome::Kind::Detached);
    pump.tick(now);
    if (auto request = pump.take_resync_request(); request && !send_frame(socket, *request)) return lost();
    if (auto ack = pump.take_ack(); ack && !send_frame(socket, *ack)) return lost();
  }
}

}  // namespace

namespace {

// Reads the alternate-screen modes (47, 1047, 1049) and RIS; nothing else.
struct ScreenModes {
  ScreenBuffer& buffer;
  void print_text(std::string_view) {}
  void print(char32_t) {}
  void execute(uint8_t) {}
  void esc_dispatch(const quillon::EscSequence& esc) {
    // RIS leaves the alternate screen on most terminals; where it does not,
    // the 1047l of the reset still does.
    if (esc.intermediates.empty() && esc.final_byte == 'c') buffer = ScreenBuffer::Main;
  }
  void csi_dispatch(const quillon::CsiSequence& csi, const quillon::DispatchContext&) {
    if (csi.intermediates != "?" || (csi.final_byte != 'h' && csi.final_byte != 'l')) return;
    const bool on = csi.final_byte == 'h';
    auto groups = csi.groups();
    while (auto group = groups.next()) {
      if (group->empty()) continue;
      const uint16_t mode = (*group)[0];
      if (mode != 47 && mode != 1047 && mode != 1049) continue;
      if (!on)
        buffer = ScreenBuffer::Main;
      else if (buffer == ScreenBuffer::Main)
        buffer = mode == 1049 ? ScreenBuffer::Alternate1049 : ScreenBuffer::Alternate;
    }
  }
  void osc_dispatch(const quillon::OscSequence&) {}
};

void follow(quillon::Parser& parser, quillon::ProcessorState& state, ScreenBuffer& buffer, std::string_view bytes) {
  ScreenModes modes{buffer};
  quillon::DispatchContext ctx{state, MonotonicTime{}};
  ctx.honour_stop = false;
  (void)parser.advance(modes, ctx, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool between_characters(const quillon::Parser& parser) {
  return parser.state() == quillon::ParserState::Ground && !parser.utf8_carry_pending();
}

}  // namespace

void ScreenTracker::feed(std::string_view bytes) {
  if (!bytes.empty()) follow(parser_, state_, buffer, bytes);
}

bool ScreenTracker::between_characters() const { return daemon::between_characters(parser_); }

std::optional<size_t> ScreenTracker::rest_of_sequence(std::string_view next) const {
  quillon::Parser probe = parser_;
  quillon::ProcessorState state = state_;
  ScreenBuffer unused = buffer;
  size_t end = 0;
  while (end < next.size() && !daemon::between_characters(probe)) follow(probe, state, unused, next.substr(end++, 1));
  if (!daemon::between_characters(probe)) return std::nullopt;
  return end;
}

std::string terminal_reset_sequence(ScreenBuffer buffer) {
  std::string out(buffer == ScreenBuffer::Alternate1049 ? "\x1b[?1049l" : "\x1b[?1047l");
  out += terminal_modes_reset;
  return out;
}

int attach_exit_status(std::optional<int32_t> code) {
  if (!code) return 0;
  return std::clamp<int32_t>(*code, 0, 255);
}

AttachPump::AttachPump(std::string pane_id, session_proto::FrameDecoder decoder)
    : pane_id_(std::move(pane_id)), decoder_(std::move(decoder)) {}

void AttachPump::drop_tail() {
  // The terminal is left inside a sequence or character: the rest of it goes
  // out first when it is here, else CAN cancels it (and the decoder of a cut
  // character shows one replacement, which the snapshot's reset clears).
  std::string keep;
  if (!screen_.between_characters()) {
    const auto end = screen_.rest_of_sequence(terminal_tail());
    keep = end ? std::string(terminal_tail().substr(0, *end)) : std::string("\x18");
  }
  tail_base_ += tail_.size();
  tail_ = std::move(keep);
  tail_pos_ = 0;
  marks_.clear();
  tail_base_ -= tail_.size();
}

void AttachPump::draw_snapshot(std::string_view base64) {
  auto bytes = base64_decode(base64);
  tail_.append(
      "\x1b"
      "c");
  if (bytes) tail_.append(*bytes);
  judged_from_ = tail_base_ + tail_.size();
}

void AttachPump::queue_output(std::string_view shown, uint64_t raw_len) {
  const uint64_t at = tail_base_ + tail_.size();
  tail_.append(shown);
  marks_.push_back(Mark{at, at + shown.size(), received_, received_ + raw_len});
  received_ += raw_len;
  terminal_took(0);  // a frame with nothing to show counts as shown at once
}

void AttachPump::terminal_took(size_t n) {
  screen_.feed(std::string_view(tail_).substr(tail_pos_, n));
  tail_pos_ += n;
  const uint64_t written = tail_base_ + tail_pos_;
  while (!marks_.empty() && marks_.front().tail_end <= written) {
    shown_ = marks_.front().to;
    marks_.pop_front();
  }
  // Inside a frame: filtering only removes bytes, so the shown count is never
  // ahead of the session offset.
  if (!marks_.empty() && marks_.front().tail_start < written)
    shown_ = std::max(shown_, std::min(marks_.front().from + (written - marks_.front().tail_start), marks_.front().to));
  if (tail_pos_ == tail_.size()) {
    tail_base_ += tail_.size();
    tail_.clear();
    tail_pos_ = 0;
  } else if (tail_pos_ >= attach_read_chunk && tail_pos_ * 2 >= tail_.size()) {
    tail_base_ += tail_pos_;
    tail_.erase(0, tail_pos_);
    tail_pos_ = 0;
  }
}

double AttachPump::tokens_at(MonotonicTime now) const {
  const double burst = std::max(512.0, pace_ * std::chrono::duration<double>(attach_pace_burst).count());
  const double refill = now > tokens_at_ ? pace_ * std::chrono::duration<double>(now - tokens_at_).count() : 0;
  return std::min(burst, tokens_ + refill);
}

std::string_view AttachPump::terminal_offer(size_t kernel_queued, MonotonicTime now) const {
  if (kernel_queued >= attach_kernel_queue_limit) return {};
  std::string_view offer = terminal_tail().substr(0, attach_kernel_queue_limit - kernel_queued);
  if (!paced_until_) return offer;
  // A screen goes out whole; what follows it waits for the allowance.
  const uint64_t at = tail_base_ + tail_pos_;
  const size_t screen = judged_from_ > at ? static_cast<size_t>(judged_from_ - at) : 0;
  const double tokens = tokens_at(now);
  const size_t allowed = tokens > 0 ? static_cast<size_t>(tokens) : 0;
  return offer.substr(0, std::max(screen, allowed));
}

std::optional<MonotonicTime> AttachPump::wake_at() const {
  if (pause_until_ || !paced_until_ || terminal_tail().empty() || pace_ <= 0) return pause_until_;
  // When the allowance reaches a burst's worth, or the pacing ends.
  const double want = std::max(512.0, pace_ * std::chrono::duration<double>(attach_pace_burst).count());
  const auto wait = std::chrono::duration<double>(std::max(0.0, want - tokens_) / pace_);
  return std::min(*paced_until_, tokens_at_ + std::chrono::ceil<std::chrono::microseconds>(wait));
}

void AttachPump::terminal_wrote(size_t n, bool refused, MonotonicTime now) {
  if (paced_until_) {
    tokens_ = tokens_at(now) - static_cast<double>(n);
    tokens_at_ = now;
  }
  terminal_took(n);
  // Only a terminal that took everything has caught up; one that took a
  // whole offer with more waiting has not.
  if (terminal_tail().empty()) {
    refusing_since_.reset();
    paced_until_.reset();
    return;
  }
  // Refused while paced: the pace is too high, and is measured again.
  if (paced_until_ && (refused || now >= *paced_until_)) paced_until_.reset();
  // A first screen is drawn whole, however slowly; what follows it is judged.
  if (awaiting_resync_ || tail_base_ + tail_pos_ < judged_from_) return;
  if (paced_until_) {
    const double lag = pace_ * std::chrono::duration<double>(attach_paced_lag).count();
    if (static_cast<double>(terminal_tail().size()) > std::max(lag, 512.0)) fall_behind(now);
    return;
  }
  if (refusing_since_) refused_took_ += n;
  if (!refused) return;
  if (!refusing_since_) {
    refusing_since_ = now;
    refused_took_ = 0;
    return;
  }
  if (terminal_tail().size() >= attach_lag_floor && now - *refusing_since_ >= attach_lag_limit) fall_behind(now);
}

void AttachPump::fall_behind(MonotonicTime now) {
  drop_tail();
  // Dropped output counts as shown: the fresh screen stands for it.
  shown_ = received_;
  awaiting_resync_ = true;
  if (paced_until_) {
    // The next screen waits until the last one has gone at the pace.
    const double owed = std::max(0.0, -tokens_at(now));
    pause_until_ = now + std::chrono::ceil<std::chrono::microseconds>(std::chrono::duration<double>(owed / pace_));
  } else {
    pause_until_ = now + attach_drain_pause;
    const double seconds = std::chrono::duration<double>(now - *refusing_since_).count();
    pace_ = seconds > 0 ? static_cast<double>(refused_took_) / seconds : 0;
    if (pace_ > 0) {
      paced_until_ = now + attach_pace_hold;
      tokens_ = 0;
      tokens_at_ = *pause_until_;
    }
  }
  refusing_since_.reset();
}

void AttachPump::tick(MonotonicTime now) {
  if (!pause_until_ || now < *pause_until_) return;
  pause_until_.reset();
  resync_due_ = true;
}

std::optional<session_proto::ResyncRequest> AttachPump::take_resync_request() {
  if (!std::exchange(resync_due_, false)) return std::nullopt;
  return session_proto::ResyncRequest{pane_id_};
}

std::optional<session_proto::Ack> AttachPump::take_ack() {
  if (shown_ <= acked_) return std::nullopt;
  // Caught up (all received shown, the read ended on a frame boundary), or a
  // batch's worth taken by a terminal that is behind.
  const bool caught_up = tail_pos_ == tail_.size() && decoder_.buffered() == 0;
  if (!caught_up && shown_ - acked_ < attach_ack_window) return std::nullopt;
  acked_ = shown_;
  return session_proto::Ack{pane_id_, shown_, 0};
}

std::optional<AttachOutcome> AttachPump::handle(session_proto::Message& msg) {
  if (auto* ok = std::get_if<session_proto::AttachOk>(&msg)) {
    if (ok->pane_id != pane_id_) return std::nullopt;
    drop_tail();
    received_ = shown_ = acked_ = ok->offset.value_or(0);
    // A snapshot laid out at another size would show rows joined and cut.
    // The daemon handles the RESIZE sent after ATTACH before a RESYNC_REQUEST
    // sent now, so the snapshot it answers with has the terminal's size.
    const bool other_size = cols_ != 0 && rows_ != 0 && (ok->cols != cols_ || ok->rows != rows_);
    if (ok->reset && other_size) {
      awaiting_resync_ = true;
      resync_due_ = true;
    } else if (ok->reset) {
      draw_snapshot(ok->snapshot);
    }
    attached_ = true;
  } else if (auto* out = std::get_if<session_proto::Output>(&msg)) {
    if (out->pane != 0 || !attached_) return std::nullopt;
    std::string shown = replies_filter_queries(filter_, out->data);
    queue_output(awaiting_resync_ ? std::string_view() : std::string_view(shown), out->data.size());
  } else if (auto* resync = std::get_if<session_proto::Resync>(&msg)) {
    if (resync->pane_id != pane_id_) return std::nullopt;
    // What the terminal has not taken yet is older than the snapshot.
    drop_tail();
    if (resync->offset) received_ = *resync->offset;
    shown_ = acked_ = received_;
    stale_output_ = true;
    draw_snapshot(resync->snapshot);
    awaiting_resync_ = false;
    pause_until_.reset();  // the screen it would have asked for is here
  } else if (auto* detach = std::get_if<session_proto::Detach>(&msg)) {
    if (detach->pane_id != pane_id_) return std::nullopt;
    return outcome(AttachOutcome::Kind::ConnectionLost);
  } else if (auto* exit = std::get_if<session_proto::SessionExit>(&msg)) {
    if (exit->pane_id != pane_id_) return std::nullopt;
    return outcome(AttachOutcome::Kind::SessionExited, attach_exit_status(exit->code));
  }
  return std::nullopt;
}

std::optional<AttachOutcome> AttachPump::on_socket_bytes(std::string_view bytes) {
  decoder_.push(bytes);
  for (;;) {
    auto next = decoder_.next();
    if (!next) {
      if (next.error().kind == session_proto::PlainFrameError::Kind::FrameTooLarge)
        return failed(vorn::format("vornd: {}", next.error().text()));
      continue;  // that frame is skipped
    }
    if (!next->has_value()) break;
    if (auto end = handle(**next)) return end;
  }
  return std::nullopt;
}

Status raw_attach(const SessionOptions& options) {
  termios saved{};
  if (::tcgetattr(0, &saved) != 0) return make_error("stdin is not a terminal (run it with `ssh -t`)");

  WinSize size{80, 24};
  if (!(options.cols && options.rows)) {
    if (auto asked = window_size()) size = *asked;
  }
  if (options.cols) size.cols = *options.cols;
  if (options.rows) size.rows = *options.rows;

  auto sock = client_connect_or_start();
  if (!sock) return std::move(sock).error();
  auto client = client_handshake(std::move(sock).value(), vorn::format("vornd-attach/{}", vornd_version));
  if (!client) return std::move(client).error();

  std::string pane_id;
  const bool listed = options.target && std::any_of(client->panes.begin(), client->panes.end(),
                                                    [&](const auto& p) { return p.pane_id == *options.target; });
  if (listed) {
    pane_id = *options.target;
  } else {
    session_proto::SessionNew request = session_new_from_options(options);
    request.if_exists = session_proto::IfExists::Attach;
    request.term = terminal_type(options);
    request.cols = size.cols;
    request.rows = size.rows;
    auto pane = client_request_session(*client, std::move(request));
    if (!pane) return std::move(pane).error();
    pane_id = std::move(pane).value();
  }
  const std::string label = options.target.value_or(pane_id);
  // Inside the session itself its output would be fed back as its input.
  if (const char* inside = std::getenv("VORN_SESSION_ID"); inside && pane_id == inside)
    return make_error(vorn::format("already inside session {}", label));

  auto signals = install_signal_pipe({SIGWINCH, SIGHUP, SIGTERM, SIGINT, SIGQUIT});
  if (!signals) return make_error(vorn::format("signal pipe: {}", signals.error_text()));

  termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(0, TCSANOW, &raw) != 0) {
    int err = errno;
    signals->reset();
    return make_error(vorn::format("raw mode: {}", os_error_text(err)));
  }

  UniqueFd socket = std::move(client->socket);
  // Standard output is written without blocking so that the keyboard is read
  // while the terminal is slow; its flags are put back at the end.
  const int out_flags = ::fcntl(1, F_GETFL);
  if (out_flags >= 0) (void)::fcntl(1, F_SETFL, out_flags | O_NONBLOCK);
  AttachOutcome end;
  AttachPump pump(pane_id, std::move(client->decoder));
  session_proto::Attach attach;
  attach.pane_id = pane_id;
  if (auto st = client_send_message(socket.get(), attach); !st) {
    end = failed(st.error_text());
  } else if (auto st2 = client_send_message(socket.get(), resize_message(pane_id, size)); !st2) {
    end = failed(st2.error_text());
  } else {
    sched_prefer_latency();
    end = attach_loop(socket.get(), signals->get(), pump, size);
  }
  // The session's last output is still shown.
  if (end.kind == AttachOutcome::Kind::SessionExited || end.kind == AttachOutcome::Kind::ConnectionLost) {
    const size_t due = pump.terminal_tail().size();
    if (write_all_stdout(pump.terminal_tail())) pump.terminal_took(due);
  }
  // Whatever ended it, a full-screen program may have left the terminal in
  // its alternate screen with mouse reporting on; reset while still raw,
  // leaving the cursor where the main screen's output ended.
  (void)write_all_stdout(terminal_reset_sequence(pump.screen_buffer()));
  if (out_flags >= 0) (void)::fcntl(1, F_SETFL, out_flags);

  socket.reset();
  restore_terminal(saved);
  signals->reset();
  switch (end.kind) {
    case AttachOutcome::Kind::Failed: return make_error(end.error);
    case AttachOutcome::Kind::ConnectionLost: {
      std::string line = vorn::format("vornd: lost the connection to session {}\n", label);
      (void)::write(2, line.data(), line.size());
      std::exit(0);
    }
    default: std::exit(end.status);
  }
}

}  // namespace vorn::daemon
