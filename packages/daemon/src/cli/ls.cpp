// `vornd ls [--json]`: asks a running daemon for its sessions (never starts
// one) and prints them as a table or as compact JSON.
#include "vorn/daemon/cli/ls.hpp"

#include <cstdio>

#include "vorn/base/utf8.hpp"
#include "vorn/daemon/cli/verbs.hpp"
#include "vorn/daemon/client/client.hpp"
#include "vorn/daemon/sys/lock.hpp"
#include "vorn/daemon/sys/print.hpp"
#include "vorn/daemon/sys/text.hpp"

namespace vorn::daemon {

namespace {

// Widths are minimums: a longer value shifts the rest of its line.
std::string pad_left_aligned(std::string s, size_t width) {
  // Counts UTF-8 characters, not bytes, so "é" takes one column of the width.
  size_t n = utf8_char_count(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

std::string pad_right_aligned(std::string s, size_t width) {
  size_t n = utf8_char_count(s);
  if (n < width) s.insert(0, width - n, ' ');
  return s;
}

// The widths are 16, 18, 6, 9 and 7: text columns are padded on the right and numbers on the left,
// and two spaces lead into the free-form last column.
std::string columns(std::string name, std::string id, std::string pid, std::string size, std::string clients) {
  std::string line = pad_left_aligned(std::move(name), 16);
  line += ' ';
  line += pad_left_aligned(std::move(id), 18);
  line += ' ';
  line += pad_right_aligned(std::move(pid), 6);
  line += ' ';
  line += pad_right_aligned(std::move(size), 9);
  line += ' ';
  line += pad_right_aligned(std::move(clients), 7);
  line += "  ";
  return line;
}

// Null both when the key is absent and when its value is not a string.
const std::string* member_string(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.get(key);
  return m ? m->as_string() : nullptr;
}

std::string member_text(const JsonValue& v, std::string_view key) {
  const std::string* s = member_string(v, key);
  return s ? escape_control_chars(*s) : std::string();
}

// The member as JSON, "null" when absent; strings inside are escaped by JSON.
std::string member_json(const JsonValue& v, std::string_view key) {
  // A number prints as its digits, e.g. pid 1234 as "1234". A string member would keep its JSON
  // quotes.
  const JsonValue* m = v.get(key);
  return m ? escape_control_chars(m->dump()) : "null";
}

}  // namespace

std::string ls_header() { return columns("NAME", "ID", "PID", "SIZE", "CLIENTS") + "CWD / TITLE"; }

// SIZE is built as "{cols}x{rows}", so a row with both missing shows "nullxnull". A non-empty
// title is preferred; otherwise the command is shown in brackets, and with neither only the cwd
// appears.
std::string ls_row(const JsonValue& s) {
  std::string line = columns(member_text(s, "name"), member_text(s, "id"), member_json(s, "pid"),
                             member_json(s, "cols") + "x" + member_json(s, "rows"), member_json(s, "clients"));
  line += member_text(s, "cwd");
  const std::string* title = member_string(s, "title");
  const std::string* command = member_string(s, "command");
  if (title && !title->empty()) {
    line += "  ";
    line += escape_control_chars(*title);
  } else if (command) {
    line += "  [";
    line += escape_control_chars(*command);
    line += "]";
  }
  const JsonValue* spilled = s.get("spilled");
  // Only an actual JSON true marks the row; false, absent or a non-bool value adds nothing.
  if (spilled && spilled->as_bool() == std::optional<bool>(true)) line += " (spilled)";
  return line;
}

std::string ls_table(const JsonValue& sessions) {
  const JsonValue::Array* rows = sessions.as_array();
  // A reply that is not an array prints the same as an empty list.
  if (!rows || rows->empty()) return "no sessions\n";
  std::string out = ls_header() + "\n";
  for (const auto& row : *rows) out += ls_row(row) + "\n";
  return out;
}

Status cli_ls(const Args& args) {
  bool json = false;
  // Only a single exact "--json" is accepted; any other argument list gives the usage error.
  if (args.size() == 1 && args[0] == "--json")
    json = true;
  else if (!args.empty())
    return make_error("usage: vornd ls [--json]");

  auto connected = client_connect_running();
  if (!connected) return std::move(connected).error();
  // An empty optional means no daemon is running. ls never starts one; it reports an empty list,
  // and the JSON form prints "[]" with no notice so that the output stays parseable.
  if (!connected->has_value()) {
    if (json) {
      print_text("[]\n");
    } else {
      print_text("no sessions\n");
      print_pending_update_notice();
    }
    return {};
  }
  JsonValue reply;
  {
    DaemonClient client = std::move(**connected);
    auto r = client_host_call(client, "daemon.sessions", JsonValue());
    if (!r) return std::move(r).error();
    reply = std::move(r).value();
  }  // the connection closes once the reply is in
  if (json) {
    // The JSON form is the daemon's reply dumped compactly, with no update notice after it.
    print_text(reply.dump() + "\n");
    return {};
  }
  print_text(ls_table(reply));
  print_pending_update_notice();
  return {};
}

}  // namespace vorn::daemon
