// `vornd who [--json]`: the clients connected to a running daemon, without the
// command-line connection asking. Never starts a daemon.
#include <cstdio>
#include <limits>

#include "vorn/base/format.hpp"
#include "vorn/daemon/cli/front_ends.hpp"
#include "vorn/daemon/client/client.hpp"
#include "vorn/daemon/sys/audit_log.hpp"
#include "vorn/daemon/sys/lock.hpp"
#include "vorn/daemon/sys/print.hpp"
#include "vorn/daemon/sys/text.hpp"
#include "vorn/daemon/sys/version.hpp"

namespace vorn::daemon {

namespace {

// Client names and labels come from other programs: shown with their
// control characters escaped so they cannot drive the terminal.
std::string text_or_mark(const JsonValue& v, std::string_view key) {
  // "?" stands in for a missing or non-string member.
  const JsonValue* m = v.get(key);
  const std::string* s = m ? m->as_string() : nullptr;
  return s ? escape_control_chars(*s) : "?";
}

}  // namespace

// A missing or non-integer `since` is passed to log_timestamp as 0.
std::string who_since_text(const JsonValue* since) {
  int64_t secs = 0;
  if (since) {
    if (auto n = since->as_i64()) secs = *n;
  }
  return log_timestamp(secs);
}

// Builds one line from the client's fields, with session names joined by ", " or "-" when there
// are none. For example: "term (linux, abc) via ssh since <time>: work, build".
std::string who_line(const JsonValue& client) {
  std::string sessions;
  const JsonValue* list = client.get("sessions");
  const JsonValue::Array* items = list ? list->as_array() : nullptr;
  if (items) {
    for (const auto& item : *items) {
      if (!sessions.empty()) sessions += ", ";
      sessions += text_or_mark(item, "name");
    }
  }
  if (sessions.empty()) sessions = "-";
  return vorn::format("{} ({}, {}) via {} since {}: {}", text_or_mark(client, "client"),
                      text_or_mark(client, "platform"), text_or_mark(client, "client_id"), text_or_mark(client, "via"),
                      who_since_text(client.get("since")), sessions);
}

// When no daemon is running, `clients` stays empty. That prints "no clients", or "[]" with --json,
// and never starts a daemon.
Status cli_who(const Args& args) {
  bool json = false;
  if (args.size() == 1 && args[0] == "--json")
    json = true;
  else if (!args.empty())
    return make_error("usage: vornd who [--json]");

  JsonValue::Array clients;
  {
    auto connected = client_connect_running();
    if (!connected) return std::move(connected).error();
    if (connected->has_value()) {
      DaemonClient client = std::move(**connected);
      auto reply = client_host_call(client, "daemon.who", JsonValue());
      if (!reply) return std::move(reply).error();
      // A reply that is not an array is treated as no clients.
      if (auto* items = reply->as_array()) clients = std::move(*items);
    }
  }  // the connection closes right after the answer

  // Only entries whose client name is exactly this build's "vornd-cli/<version>" are dropped. The
  // same name from another version stays in the list.
  const std::string own = vorn::format("vornd-cli/{}", vornd_version);
  JsonValue::Array shown;
  for (auto& c : clients) {
    const JsonValue* name = c.get("client");
    if (name && name->as_string() && *name->as_string() == own) continue;
    shown.push_back(std::move(c));
  }

  // JSON output returns before the pending-update notice, so the output stays pure JSON.
  if (json) {
    print_text(JsonValue(std::move(shown)).dump() + "\n");
    return {};
  }
  if (shown.empty()) {
    print_text("no clients\n");
  } else {
    std::string out;
    for (const auto& c : shown) out += who_line(c) + "\n";
    print_text(out);
  }
  print_pending_update_notice();
  return {};
}

}  // namespace vorn::daemon
