// `vornd join [- | <account pairing link>]` (alias `pair`): makes this host a
// managed Remote Host of the user's account, by a pairing link made on a
// trusted device or by a device code approved there. Both flows show this
// host's key fingerprint so the user can compare it.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "vorn/base/base64.hpp"
#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/daemon/cli/yonder_cli.hpp"
#include "vorn/daemon/serve/host_stats.hpp"
#include "vorn/daemon/sys/print.hpp"
#include "vorn/quillon/unicode.hpp"
#include "vorn/yonder_runtime/state/secrets.hpp"

namespace vorn::daemon {

namespace {

// The link stays out of argv when read from stdin (other local users see
// argv), so that form comes first.
constexpr std::string_view kJoinUsage = "usage: vornd join [- | <account pairing link>]";
// The cap counts bytes, including the newline. read_link_line can hold at most one byte more than
// this, which is how an overlong line is detected.
constexpr std::size_t kMaxLinkLine = 4096;

// Returns null when `v` has no member `key`.
const JsonValue* member(const JsonValue& v, std::string_view key) { return v.get(key); }

// Two-level lookup that yields null if either level is missing or the inner value is not a string.
// For example, {"account":{"role":"host"}} with "account" and "role" gives "host".
const std::string* text_at(const JsonValue& v, std::string_view outer, std::string_view inner) {
  const JsonValue* o = v.get(outer);
  const JsonValue* i = o ? o->get(inner) : nullptr;
  return i ? i->as_string() : nullptr;
}

// Null when the member is missing or is not a string.
const std::string* text_member(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  return m ? m->as_string() : nullptr;
}

Result<JsonValue> status_of(DaemonClient& client) {
  return cli_yonder_call(client, "remote.status", JsonValue::object());
}

// Polls remote.status once a second until the account has taken this host.
Status wait_for_host_role(DaemonClient& client, std::chrono::seconds limit, std::string_view joined,
                          std::string_view timed_out) {
  // The deadline is fixed once, and the first status call happens before any sleep, so an already
  // joined host returns at once. The deadline is checked only after each status call, so one final
  // check always runs. With 120 s and the one-second sleep, that is roughly 120 polls.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto status = status_of(client);
    if (!status) return std::move(status).error();
    if (account_joined_as_host(*status)) {
      print_text(joined);
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) return make_error(std::string(timed_out));
    sleep_seconds(1);
  }
}

// The host name and fingerprint are printed before the claim so the user can compare them with
// what the trusted device shows.
Status join_by_link(DaemonClient& client, const std::string& link, const std::string& fingerprint) {
  print_text(vorn::format("Host: {} ({})\nFingerprint: {}\n", host_name(), "linux", fingerprint));
  JsonValue params = JsonValue::object();
  params["accountOnly"] = true;
  params["payload"] = link;
  auto claim = cli_yonder_call(client, "remote.pair.claim", std::move(params));
  if (!claim) return std::move(claim).error();
  constexpr std::string_view joined = "Joined. Enable yonder = true in vornd.toml, then send SIGHUP to reload.\n";
  const JsonValue* confirmed = claim->get("confirmed");
  // Only a boolean true counts as confirmed. A missing, false or non-boolean value falls through
  // to the 120-second wait for approval.
  if (confirmed && confirmed->as_bool() == true) {
    print_text(joined);
    return {};
  }
  print_text("Approve this server on the trusted device that created the link.\n", stderr);
  return wait_for_host_role(client, std::chrono::seconds(120), joined,
                            "join timed out; no account approval was received");
}

// The relay's fingerprint is checked against this host's own fingerprint before anything is shown.
// A device code issued for another key stops the flow, and no code or QR is printed.
Status join_by_device_code(DaemonClient& client, const std::string& fingerprint) {
  auto start = cli_yonder_call(client, "remote.pair.deviceCode.start", JsonValue::object());
  if (!start) return std::move(start).error();
  const std::string* relay_fingerprint = text_member(*start, "fingerprint");
  if (!relay_fingerprint || *relay_fingerprint != fingerprint)
    return make_error("relay returned a device code for a different public key");
  const std::string* device_code = text_member(*start, "device_code");
  if (!device_code) return make_error("device-code response has no device_code");
  // Prefers `verification_uri_complete` and falls back to `verification_uri`. Either one must be a
  // string.
  auto uri = json_verification_uri(text_member(*start, "verification_uri_complete"), *start);
  if (!uri) return make_error("device-code response has no verification URI");

  const std::string* user_code = text_member(*start, "user_code");
  print_text(vorn::format("Add this server as a Remote Host in Vorn:\n{}\n\n", *uri));
  print_text(
      "On a trusted Vorn device, paste the link or code into the Add remote host dialog in Remote settings, "
      "or scan the QR code.\nCompare the fingerprint, then approve.\n");
  // A missing user_code prints an empty "Code:" line rather than failing.
  print_text(vorn::format("Code: {}\nFingerprint: {}\n", user_code ? *user_code : std::string(), fingerprint));
  VORN_TRY(cli_print_qr(*uri));

  std::uint64_t interval = device_code_interval(member(*start, "interval"));
  std::uint64_t expiry = device_code_expiry(member(*start, "expires_at"), unix_now_secs());
  JsonValue params = JsonValue::object();
  params["deviceCode"] = *device_code;
  // Each poll ends one of four ways. "pending" sleeps the interval and polls again, and "denied"
  // fails. "approved" still waits up to 30 s for the account to list this host as trusted. Any
  // other or missing status fails with the whole reply.
  while (unix_now_secs() < expiry) {
    auto poll = cli_yonder_call(client, "remote.pair.deviceCode.poll", params);
    if (!poll) return std::move(poll).error();
    const std::string* status = text_member(*poll, "status");
    if (status && *status == "pending") {
      sleep_seconds(interval);
      continue;
    }
    if (status && *status == "denied") return make_error("host join denied");
    if (status && *status == "approved")
      return wait_for_host_role(client, std::chrono::seconds(30),
                                "Joined. Enable yonder = true in vornd.toml and reload with SIGHUP.\n",
                                "approved, but the trusted account roster did not refresh");
    return make_error(vorn::format("invalid device-code status: {}", poll->dump()));
  }
  return make_error("device code expired; run vornd join again");
}

}  // namespace

// Reads until a newline, end of input, or one byte past the cap. The newline, if any, is kept here
// and removed by the trim below.
Result<std::string> read_link_line(int fd) {
  std::string line;
  // Byte by byte, so nothing past the line is taken from a shared stdin.
  while (line.size() <= kMaxLinkLine) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(vorn::format("read link: {}", last_os_error()));
    }
    if (n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  // UTF-8 validity is checked before length, so an overlong line holding invalid bytes reports the
  // UTF-8 error.
  if (!utf8_is_valid(line)) return make_error("read link: stream did not contain valid UTF-8");
  if (line.size() > kMaxLinkLine) return make_error("pairing link is too long");
  // Surrounding white space, including the newline, is trimmed. A blank or whitespace-only line
  // counts as no link.
  std::string link(quillon::trim_white_space(line));
  if (link.empty()) return make_error("no pairing link on stdin");
  return link;
}

// The host key is the base64url-decoded `device.id` and must be exactly 32 bytes. Any other size
// is rejected before it is copied into the fixed key.
Result<std::string> host_fingerprint(const JsonValue& status) {
  const std::string* id = text_at(status, "device", "id");
  if (!id) return make_error("host identity missing");
  auto key = base64url_decode(*id);
  if (!key) return std::move(key).error();
  if (key->size() != 32) return make_error("invalid host identity");
  yonder::Key32 pk{};
  std::copy(key->begin(), key->end(), pk.begin());
  return yonder_runtime::key_fingerprint(pk);
}

// True only when account.trust is "trusted" and account.role is "host". A missing or non-string
// value is false.
bool account_joined_as_host(const JsonValue& status) {
  const std::string* trust = text_at(status, "account", "trust");
  const std::string* role = text_at(status, "account", "role");
  return trust && *trust == "trusted" && role && *role == "host";
}

// A missing or non-u64 interval means 5 s, and other values are clamped to 1..30. For example, 0
// becomes 1 and 60 becomes 30.
std::uint64_t device_code_interval(const JsonValue* interval) {
  if (!interval || !interval->is_u64()) return 5;
  return std::clamp<std::uint64_t>(*interval->as_u64(), 1, 30);
}

// `expires_at` is used as absolute Unix seconds. Without it the code lasts 600 s from `now`.
std::uint64_t device_code_expiry(const JsonValue* expires_at, std::uint64_t now) {
  if (expires_at && expires_at->is_u64()) return *expires_at->as_u64();
  return now + 600;
}

// More than one argument is a usage error. "-" reads the link from stdin, another word is the link
// itself, and no argument picks the device-code flow. The link is read before the daemon
// connection is made.
Status cli_join(const Args& args) {
  if (args.size() > 1) return make_error(std::string(kJoinUsage));
  std::optional<std::string> link;
  if (args.size() == 1) {
    if (args[0] == "-") {
      auto read = read_link_line(STDIN_FILENO);
      if (!read) return std::move(read).error();
      link = std::move(*read);
    } else {
      link = args[0];
    }
  }
  auto client = cli_yonder_connect();
  if (!client) return std::move(client).error();
  auto status = status_of(*client);
  if (!status) return std::move(status).error();
  auto fingerprint = host_fingerprint(*status);
  if (!fingerprint) return std::move(fingerprint).error();
  if (link) return join_by_link(*client, *link, *fingerprint);
  return join_by_device_code(*client, *fingerprint);
}

}  // namespace vorn::daemon
