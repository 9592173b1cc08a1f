// The remote-access front-ends (`join`, `leave`, `devices`, `shares`): their
// connection to the daemon, the `remote.*` call through daemon.yonder.call,
// the QR drawing, and the pieces of each verb worth testing on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/base/json.hpp"
#include "vorn/base/result.hpp"
#include "vorn/daemon/cli/verbs.hpp"
#include "vorn/daemon/client/client.hpp"

namespace vorn::daemon {

// Connects (starting the daemon when none runs), sets a 120-second receive
// time-out and greets as "vornd-yonder-cli".
Result<DaemonClient> cli_yonder_connect();

// One `remote.*` method with `params`: its result, or the text of its error
// reply (an object holding "error") or of the host call.
Result<JsonValue> cli_yonder_call(DaemonClient& client, std::string_view method, JsonValue params);

// Whole Unix seconds; 0 before 1970.
std::uint64_t unix_now_secs();

// `complete` when given, else the reply's "verification_uri" when a text.
std::optional<std::string> json_verification_uri(const std::string* complete, const JsonValue& reply);

// The drawing of a QR code of `side` modules with a 4-module quiet zone:
// two module rows a line, light modules drawn filled.
std::string qr_drawing(int side, FunctionRef<bool(int x, int y)> dark);

// `text` as a QR code on stdout; "qr: {why}" when it cannot be encoded.
Status cli_print_qr(std::string_view text);

// Sleeps whole seconds; a signal does not cut the sleep short.
void sleep_seconds(std::uint64_t seconds);

// Writes `value` as pretty JSON and a line feed to stdout.
void print_pretty_json(const JsonValue& value);

// ---- join ----

// The link read by `join -`: one line of at most 4096 bytes (line feed
// included) from `fd`, trimmed of white space.
Result<std::string> read_link_line(int fd);

// The fingerprint of the host key at "/device/id" of a remote.status reply.
Result<std::string> host_fingerprint(const JsonValue& status);

// "/account/trust" is "trusted" and "/account/role" is "host".
bool account_joined_as_host(const JsonValue& status);

// The device-code poll interval in seconds: a non-negative integer clamped
// to 1..30, else 5.
std::uint64_t device_code_interval(const JsonValue* interval);

// The device code's expiry in Unix seconds: a non-negative integer
// `expires_at`, else `now` plus 600.
std::uint64_t device_code_expiry(const JsonValue* expires_at, std::uint64_t now);

// ---- devices and shares ----

// The method and params an argument list asks for, or the verb's usage text.
struct RemoteCall {
  std::string method;
  JsonValue params;
};
Result<RemoteCall> devices_call(const Args& args);
Result<RemoteCall> shares_call(const Args& args);

// Connects, then runs the call `call_for` makes of `args` and prints its
// reply as pretty JSON.
Status cli_remote_json(const Args& args, Result<RemoteCall> (*call_for)(const Args&));

}  // namespace vorn::daemon
