// Raw attach: the terminal in raw mode, keystrokes to the session as
// INPUT_SEQ, the session's output (less the queries it answers itself) to the
// terminal, window-size changes as RESIZE. There is no detach key: closing
// the connection or a signal ends the attachment, never the session.
#include "vorn/daemon/cli/raw_attach.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vorn/base/base64.hpp"
#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/daemon/client/client.hpp"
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

bool send_frame(int socket, const proto::Message& msg) { return bool(client_send_message(socket, msg)); }

proto::Resize resize_message(const std::string& pane_id, WinSize size) {
  proto::Resize r;
  r.pane_id = pane_id;
  r.cols = size.cols;
  r.rows = size.rows;
  r.size_mode = proto::SizeMode::Fit;
  return r;
}

// The attached loop; runs with the terminal already raw.
AttachOutcome attach_loop(int socket, int signals, const std::string& pane_id, WinSize last_size,
                          proto::FrameDecoder decoder) {
  AttachPump pump(pane_id, write_all_stdout, std::move(decoder));
  pump.set_terminal_size(last_size.cols, last_size.rows);
  std::string buf(attach_read_chunk, '\0');
  uint64_t input_seq = 0;
  for (;;) {
    pollfd fds[3] = {{pump.attached() ? 0 : -1, POLLIN, 0}, {socket, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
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

    if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t n;
      do n = ::read(socket, buf.data(), buf.size());
      while (n < 0 && errno == EINTR);
      if (n <= 0) return lost();
      std::optional<proto::Ack> ack;
      if (auto end = pump.on_socket_bytes(std::string_view(buf.data(), static_cast<size_t>(n)), ack)) return *end;
      if (pump.take_resync_request() && !send_frame(socket, proto::ResyncRequest{pane_id})) return lost();
      if (ack) {
        if (!send_frame(socket, *ack)) return lost();
        pump.acked();
      }
    }

    if (pump.attached() && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
      ssize_t n;
      do n = ::read(0, buf.data(), buf.size());
      while (n < 0 && errno == EINTR);
      if (n <= 0) return outcome(AttachOutcome::Kind::Detached);
      proto::InputSeq input{0, ++input_seq, std::string(buf.data(), static_cast<size_t>(n))};
      if (!send_frame(socket, input)) return lost();
    }
  }
}

}  // namespace

int attach_exit_status(std::optional<int32_t> code) {
  if (!code) return 0;
  return std::clamp<int32_t>(*code, 0, 255);
}

AttachPump::AttachPump(std::string pane_id, Writer write_out, proto::FrameDecoder decoder)
    : pane_id_(std::move(pane_id)), write_out_(std::move(write_out)), decoder_(std::move(decoder)) {}

bool AttachPump::draw_snapshot(std::string_view base64) {
  auto bytes = base64_decode(base64);
  if (!write_out_("\x1b" "c")) return false;
  return !bytes || write_out_(*bytes);
}

std::optional<AttachOutcome> AttachPump::handle(proto::Message& msg) {
  if (auto* ok = std::get_if<proto::AttachOk>(&msg)) {
    if (ok->pane_id != pane_id_) return std::nullopt;
    received_ = ok->offset.value_or(0);
    // A snapshot laid out at another size would show rows joined and cut.
    // The daemon handles the RESIZE sent after ATTACH before a RESYNC_REQUEST
    // sent now, so the snapshot it answers with has the terminal's size.
    const bool other_size = cols_ != 0 && rows_ != 0 && (ok->cols != cols_ || ok->rows != rows_);
    if (ok->reset && other_size) {
      awaiting_resync_ = true;
      resync_due_ = true;
    } else if (ok->reset && !draw_snapshot(ok->snapshot)) {
      return outcome(AttachOutcome::Kind::Detached);
    }
    attached_ = true;
    acked_ = received_;
  } else if (auto* out = std::get_if<proto::Output>(&msg)) {
    if (out->pane != 0 || !attached_) return std::nullopt;
    std::string shown = replies_filter_queries(filter_, out->data);
    if (!awaiting_resync_ && !write_out_(shown)) return outcome(AttachOutcome::Kind::Detached);
    received_ += out->data.size();
  } else if (auto* resync = std::get_if<proto::Resync>(&msg)) {
    if (resync->pane_id != pane_id_) return std::nullopt;
    if (resync->offset) received_ = *resync->offset;
    if (!draw_snapshot(resync->snapshot)) return outcome(AttachOutcome::Kind::Detached);
    acked_ = received_;
    awaiting_resync_ = false;
  } else if (auto* detach = std::get_if<proto::Detach>(&msg)) {
    if (detach->pane_id != pane_id_) return std::nullopt;
    return outcome(AttachOutcome::Kind::ConnectionLost);
  } else if (auto* exit = std::get_if<proto::SessionExit>(&msg)) {
    if (exit->pane_id != pane_id_) return std::nullopt;
    return outcome(AttachOutcome::Kind::SessionExited, attach_exit_status(exit->code));
  }
  return std::nullopt;
}

std::optional<AttachOutcome> AttachPump::on_socket_bytes(std::string_view bytes, std::optional<proto::Ack>& ack) {
  ack.reset();
  decoder_.push(bytes);
  for (;;) {
    auto next = decoder_.next();
    if (!next) {
      if (next.error().kind == proto::PlainFrameError::Kind::FrameTooLarge)
        return failed(vorn::format("vornd: {}", next.error().text()));
      continue;  // that frame is skipped
    }
    if (!next->has_value()) break;
    if (auto end = handle(**next)) return end;
  }
  if (received_ - acked_ >= attach_ack_window || (received_ > acked_ && decoder_.buffered() == 0))
    ack = proto::Ack{pane_id_, received_, 0};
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
    proto::SessionNew request = session_new_from_options(options);
    request.if_exists = proto::IfExists::Attach;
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
  AttachOutcome end;
  proto::Attach attach;
  attach.pane_id = pane_id;
  if (auto st = client_send_message(socket.get(), attach); !st) {
    end = failed(st.error_text());
  } else if (auto st2 = client_send_message(socket.get(), resize_message(pane_id, size)); !st2) {
    end = failed(st2.error_text());
  } else {
    end = attach_loop(socket.get(), signals->get(), pane_id, size, std::move(client->decoder));
  }

  socket.reset();
  // Whatever ended it, a full-screen program may have left the terminal in
  // its alternate screen with mouse reporting on; reset while still raw.
  (void)write_all_stdout(terminal_reset_sequence);
  restore_terminal(saved);
  signals->reset();
  switch (end.kind) {
    case AttachOutcome::Kind::Failed:
      return make_error(end.error);
    case AttachOutcome::Kind::ConnectionLost: {
      std::string line = vorn::format("vornd: lost the connection to session {}\n", label);
      (void)::write(2, line.data(), line.size());
      std::exit(0);
    }
    default:
      std::exit(end.status);
  }
}

}  // namespace vorn::daemon
