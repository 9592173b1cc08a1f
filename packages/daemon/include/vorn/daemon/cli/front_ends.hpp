// Pieces of the session front-ends (`who`, `log`, `restart`) that are worth
// testing on their own: the printed forms and the log tail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/base/result.hpp"
#include "vorn/daemon/cli/verbs.hpp"
#include "vorn/session_proto/records.hpp"

namespace vorn::daemon {

// One plain `who` line (no line feed) for one element of daemon.who's answer.
std::string who_line(const JsonValue& client);

// "YYYY-MM-DDTHH:MM:SSZ" for a `since` member: a missing member, a fraction
// or a value beyond the signed 64-bit range counts as 0.
std::string who_since_text(const JsonValue* since);

// The last `n` lines of the rotated log and then the current one ("\r\n"
// taken as a line end); unreadable or non-UTF-8 files are skipped.
std::vector<std::string> log_tail(const std::string& data_dir, uint64_t n);

// `-n`'s value: optional '+', decimal digits, 64 bits; else
// "{option} {V}: expected a number".
Result<uint64_t> parse_log_count(std::string_view option, std::string_view value);

// The list `restart` prints before asking for --yes.
std::string restart_session_listing(const std::vector<session_proto::PaneInfo>& panes);

}  // namespace vorn::daemon
