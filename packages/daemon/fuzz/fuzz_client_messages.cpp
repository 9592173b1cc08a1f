// Arbitrary frames from a greeted client through the daemon's message
// handler, against a state with one session whose VT worker runs. Nothing may
// crash, hang or break a sanitizer, whatever the messages ask for (sizes,
// offsets, attachments, kills, host calls).
//
// A SESSION_NEW that would start a shell is dropped before the handler: a
// fork per input would swamp the run. Its checks up to that point still run.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "vorn/base/clock.hpp"
#include "vorn/daemon/daemon/clients.hpp"
#include "vorn/daemon/daemon/handler.hpp"
#include "vorn/daemon/daemon/sessions.hpp"
#include "vorn/daemon/daemon/state.hpp"
#include "vorn/daemon/session/ring.hpp"
#include "vorn/daemon/session/spawn_options.hpp"
#include "vorn/daemon/session/vt.hpp"
#include "vorn/session_proto/codec.hpp"

namespace {

using namespace vorn;
using namespace vorn::daemon;

// The greeting that puts the client past the hello, so the input reaches
// every other handler.
std::string hello_frame() {
  const std::string payload = "\x70{\"proto\":1,\"client\":\"fuzz\",\"platform\":\"linux\",\"client_id\":\"f1\"}";
  std::string frame;
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(payload.size() >> shift));
  return frame + payload;
}

bool starts_a_shell(const DaemonState& state, const session_proto::SessionNew& m) {
  if (m.name && !session_name_valid(*m.name)) return false;
  std::vector<std::string> names;
  for (const auto& s : state.sessions) {
    if (m.name && !s.exit_status && s.name == *m.name) return false;
    names.push_back(s.name);
  }
  return spawn_options_from_request(names, m).ok();
}

// One VT worker for the whole run: a thread per input would cost more than
// the input. Each input starts it over at 80x24 with a full reset.
std::shared_ptr<VtShared> shared_worker() {
  static std::shared_ptr<VtShared> shared;
  if (!shared || vt_stopped(*shared)) {
    shared = std::make_shared<VtShared>();
    VtStart start;
    start.shared = shared;
    start.columns = 80;
    start.lines = 24;
    start.host_name = "fuzz";
    if (!vt_start_thread("00112233aabbccdd", std::move(start))) std::abort();
  }
  vt_send(*shared, VtRequest::set_size(80, 24));
  vt_queue_output(*shared,
                  "\x1b"
                  "c$ echo hi\r\nhi\r\n$ ",
                  1u << 30);
  shared->wakeup.notify_one();
  return shared;
}

void add_session(DaemonState& state) {
  SessionRecord s;
  s.id = "00112233aabbccdd";
  s.name = "work";
  s.cols = 80;
  s.rows = 24;
  ring_write(s.io.ring, "$ echo hi\r\nhi\r\n$ ");
  s.output_total = s.io.ring.total();
  s.io.vt = shared_worker();
  state.sessions.push_back(std::move(s));
}

// Releasing a session stops its worker; the shared one must go on.
struct KeepWorker {
  DaemonState& state;
  ~KeepWorker() {
    for (auto& s : state.sessions) s.io.vt = std::make_shared<VtShared>();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ManualClock clock;
  DaemonState state;
  state.clock = &clock;
  state.own_uid = ::getuid();
  const MonotonicTime now = clock.monotonic();
  state.last_input_ack = now;
  state.last_socket_check = now;
  state.exe.last_check = now;
  add_session(state);
  KeepWorker keep{state};

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return 0;
  UniqueFd peer(fds[1]);
  ClientRecord client;
  client.id = state.next_client_id++;
  client.socket = UniqueFd(fds[0]);
  client.connected_at = now;
  state.clients.push_back(std::move(client));

  session_proto::FrameDecoder& decoder = state.clients[0].decoder;
  decoder.push(hello_frame());
  decoder.push(std::string_view(reinterpret_cast<const char*>(data), size));

  // As client_read hands them over: in order, until the connection closes.
  for (;;) {
    ClientRecord& c = state.clients[0];
    if (c.dead || c.closing) break;
    auto next = c.decoder.next();
    if (!next) {
      if (next.error().kind == session_proto::PlainFrameError::Kind::FrameTooLarge) break;
      continue;
    }
    if (!next->has_value()) break;
    session_proto::Message m = std::move(**next);
    if (auto* n = std::get_if<session_proto::SessionNew>(&m); n && starts_a_shell(state, *n)) continue;
    handle_client_message(state, 0, std::move(m), now);
  }
  // The rest of a turn for what the messages left behind.
  clock.advance(std::chrono::seconds(11));
  const MonotonicTime later = clock.monotonic();
  input_acks(state, later);
  broadcast_pane_changes(state);
  pump_and_write_clients(state, later);
  finish_ended_sessions(state);
  remove_dead_clients(state, later);
  return 0;
}
