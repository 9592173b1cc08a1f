// The greeted client: frames over one blocking socket, the handshake, host
// calls and session requests.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/daemon/client/client.hpp"
#include "vorn/daemon/sys/version.hpp"
#include "vorn/session_proto/codec.hpp"

namespace vorn::daemon {

namespace {

// Every failure reported from this file carries the "vornd: " prefix, whether it comes from the
// codec or from the socket.
Error io_error(std::string_view text) { return make_error(vorn::format("vornd: {}", text)); }

}  // namespace

// The message is encoded as one frame and written in full. send may take only part of it, so the
// loop drops what was sent and repeats until nothing is left, and it retries when interrupted.
// MSG_NOSIGNAL makes a peer that has closed come back as an errno text rather than a SIGPIPE.
Status client_send_message(int socket, const session_proto::Message& msg) {
  auto frame = session_proto::proto_encode_frame(msg);
  if (!frame) return io_error(frame.error().text());
  std::string_view rest = *frame;
  while (!rest.empty()) {
    ssize_t n = send(socket, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(os_error_text(errno));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The decoder is asked first, and the socket is read only when no whole message is buffered. Bytes
// past one frame stay in the decoder, so callers must pass the same decoder on every call for one
// socket. An empty optional means the daemon closed cleanly between frames.
Result<std::optional<session_proto::Message>> client_read_message(int socket, session_proto::FrameDecoder& decoder) {
  for (;;) {
    auto next = decoder.next();
    if (!next) return io_error(next.error().text());
    if (next->has_value()) return std::move(next).value();
    char buf[16384];
    ssize_t n = recv(socket, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(os_error_text(errno));
    if (n == 0) {
      // End of file with nothing buffered is a clean close. Otherwise it is an error, and which
      // text is chosen depends on whether fewer than 4 bytes were buffered.
      if (decoder.buffered() == 0) return std::optional<session_proto::Message>();
      return io_error(decoder.buffered() < 4 ? "unexpected end of file" : "failed to fill whole buffer");
    }
    decoder.push(std::string_view(buf, static_cast<size_t>(n)));
  }
}

// Sends DHello, then reads until a DWelcome has arrived and a PaneList follows it. A PaneList
// before the welcome, and any other message, is skipped. A DError ends the handshake at any point.
// The socket moves into the client only on success.
Result<DaemonClient> client_handshake(UniqueFd socket, std::string_view client_name) {
  session_proto::DHello hello;
  hello.proto = 1;
  hello.client = std::string(client_name);
  hello.platform = session_proto::ClientPlatform::from_text("linux");
  // The client id is the name and the process id, for example "name-4242". handle_attach keys its
  // input sequence table by this id.
  hello.client_id = vorn::format("{}-{}", client_name, static_cast<long>(getpid()));
  VORN_TRY(client_send_message(socket.get(), hello));
  DaemonClient client;
  bool welcomed = false;
  for (;;) {
    auto next = client_read_message(socket.get(), client.decoder);
    if (!next) return std::move(next).error();
    // The daemon closed before both the welcome and the pane list had arrived.
    if (!next->has_value()) return make_error("vornd closed the connection");
    session_proto::Message& msg = **next;
    if (auto* w = std::get_if<session_proto::DWelcome>(&msg)) {
      client.welcome = std::move(*w);
      welcomed = true;
    } else if (auto* list = std::get_if<session_proto::PaneList>(&msg); list && welcomed) {
      client.panes = std::move(list->panes);
      client.socket = std::move(socket);
      return client;
    } else if (auto* e = std::get_if<session_proto::DError>(&msg)) {
      return make_error(vorn::format("vornd: {} ({})", e->message, e->code));
    }
  }
}

// Never starts a daemon. When none runs, the result is an empty optional rather than an error, so
// the caller decides what comes next.
Result<std::optional<DaemonClient>> client_connect_running() {
  auto probe = client_probe_daemon();
  if (auto* err = std::get_if<Error>(&probe)) return std::move(*err);
  if (std::holds_alternative<NotRunning>(probe)) return std::optional<DaemonClient>();
  auto client = client_handshake(std::get<UniqueFd>(std::move(probe)), vorn::format("vornd-cli/{}", vornd_version));
  if (!client) return std::move(client).error();
  return std::optional<DaemonClient>(std::move(client).value());
}

// Takes a fresh request id and waits for the HostReply that carries it. Every other message read
// meanwhile is discarded, including replies with other ids and pane lists. An ok reply without a
// result gives a default JsonValue. A failed reply without error text gives an empty message.
Result<JsonValue> client_host_call(DaemonClient& client, std::string_view method, const JsonValue& params) {
  session_proto::HostCall call;
  call.request_id = client.take_request_id();
  call.method = std::string(method);
  call.params = params;
  VORN_TRY(client_send_message(client.socket.get(), call));
  for (;;) {
    auto next = client_read_message(client.socket.get(), client.decoder);
    if (!next) return std::move(next).error();
    if (!next->has_value()) return make_error("vornd closed the connection");
    auto* reply = std::get_if<session_proto::HostReply>(&**next);
    if (!reply || reply->request_id != call.request_id) continue;
    if (reply->ok) return reply->result ? std::move(*reply->result) : JsonValue();
    return make_error(reply->error.value_or(""));
  }
}

// The request id is stamped here, overwriting whatever the caller set. PaneList updates that
// arrive while waiting refresh client.panes. A PaneOpened for another id is skipped.
Result<std::string> client_request_session(DaemonClient& client, session_proto::SessionNew request) {
  request.request_id = client.take_request_id();
  uint32_t id = request.request_id;
  VORN_TRY(client_send_message(client.socket.get(), request));
  for (;;) {
    auto next = client_read_message(client.socket.get(), client.decoder);
    if (!next) return std::move(next).error();
    if (!next->has_value()) return make_error("vornd closed the connection");
    session_proto::Message& msg = **next;
    if (auto* list = std::get_if<session_proto::PaneList>(&msg)) {
      client.panes = std::move(list->panes);
      continue;
    }
    auto* opened = std::get_if<session_proto::PaneOpened>(&msg);
    if (!opened || opened->request_id != id) continue;
    // A PaneOpened without a pane id means the session was not created.
    if (opened->pane_id) return std::move(*opened->pane_id);
    return make_error(opened->error.value_or("the session was not created"));
  }
}

}  // namespace vorn::daemon
