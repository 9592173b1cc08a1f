// What the remote-access front-ends share: the daemon connection, the
// remote.* call, clocks and sleeps, pretty JSON and the terminal QR code.
#include "vorn/daemon/cli/yonder_cli.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "vorn/base/os_error.hpp"
#include "vorn/daemon/sys/print.hpp"
#include "vorn/yonder_runtime/pairing/qr.hpp"

namespace vorn::daemon {

// Each receive on the socket gives up after 120 s rather than blocking, so a daemon that stops
// answering makes the remote verbs fail.
Result<DaemonClient> cli_yonder_connect() {
  auto socket = client_connect_or_start();
  if (!socket) return std::move(socket).error();
  timeval limit{120, 0};
  // A failure closes the socket with the UniqueFd.
  if (::setsockopt(socket->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
    return make_error(last_os_error());
  return client_handshake(std::move(*socket), "vornd-yonder-cli");
}

// The remote method travels inside a daemon.yonder.call as {"command": method, "args": params}.
Result<JsonValue> cli_yonder_call(DaemonClient& client, std::string_view method, JsonValue params) {
  JsonValue call = JsonValue::object();
  call["command"] = method;
  call["args"] = std::move(params);
  auto reply = client_host_call(client, "daemon.yonder.call", call);
  if (reply) return reply;
  // A method's error arrives as its error object's JSON; the verb reports the
  // object's message. Other errors (the connection, a runtime that could not
  // start) are plain texts.
  auto object = JsonValue::parse(reply.error().text);
  // An error text that is not a JSON object with an "error" member is returned unchanged.
  if (!object || !object->is_object() || !object->get("error")) return reply;
  const JsonValue* message = object->get("message");
  if (message && message->is_string()) return make_error(*message->as_string());
  const JsonValue* code = object->get("error");
  // A string "message" wins. Otherwise the "error" value is used, as text if it is a string or as
  // its JSON otherwise.
  return make_error(code->is_string() ? *code->as_string() : code->dump());
}

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
std::uint64_t unix_now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::optional<std::string> json_verification_uri(const std::string* complete, const JsonValue& reply) {
  if (complete) return *complete;
  const JsonValue* uri = reply.get("verification_uri");
  if (uri && uri->is_string()) return *uri->as_string();
  return std::nullopt;
}

// Draws with a 4-module light border, two module rows per text line, using block glyphs for the
// light modules. Both light gives a full block, only the upper light gives an upper half, only the
// lower light gives a lower half, and both dark gives a space. For example, side 21 gives 15 lines
// of 29 cells. Cells outside the code, including the row past an odd last row, count as light.
std::string qr_drawing(int side, FunctionRef<bool(int x, int y)> dark) {
  constexpr int quiet = 4;
  auto light = [&](int x, int y) { return x < 0 || y < 0 || x >= side || y >= side || !dark(x, y); };
  std::string out;
  for (int y = -quiet; y < side + quiet; y += 2) {
    for (int x = -quiet; x < side + quiet; ++x) {
      bool upper = light(x, y), lower = light(x, y + 1);
      out += upper ? (lower ? "\u2588" : "\u2580") : (lower ? "\u2584" : " ");
    }
    out += '\n';
  }
  return out;
}

Status cli_print_qr(std::string_view text) {
  auto qr = yonder_runtime::qr_encode(text);
  // qr_encode fails when the text does not fit, and that case is reported as too long.
  if (!qr) return make_error("qr: the text is too long for a QR code");
  print_text(qr_drawing(qr->side, [&](int x, int y) { return qr->dark(x, y); }));
  return {};
}

// After a signal interrupts it, nanosleep continues with the time left, so the full duration is
// slept. Any other error ends the wait early.
void sleep_seconds(std::uint64_t seconds) {
  timespec left{static_cast<time_t>(seconds), 0};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void print_pretty_json(const JsonValue& value) { print_text(value.dump_pretty() + "\n"); }

// The reply is printed as indented JSON, followed by a newline.
Status cli_remote_json(const Args& args, Result<RemoteCall> (*call_for)(const Args&)) {
  auto client = cli_yonder_connect();
  if (!client) return std::move(client).error();
  auto call = call_for(args);
  if (!call) return std::move(call).error();
  auto reply = cli_yonder_call(*client, call->method, std::move(call->params));
  if (!reply) return std::move(reply).error();
  print_pretty_json(*reply);
  return {};
}

}  // namespace vorn::daemon
