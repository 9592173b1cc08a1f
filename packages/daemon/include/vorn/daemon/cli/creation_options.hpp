// The creation options that `vornd new` and `vornd attach` share, parsed from
// the command line, and the SESSION_NEW request both build from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/daemon/cli/verbs.hpp"
#include "vorn/session_proto/records.hpp"

namespace vorn::daemon {

struct SessionOptions {
  std::vector<std::pair<std::string, std::string>> env;  // in the order given
  std::optional<std::string> target;                     // name or id, the last one given
  std::optional<std::string> term;
  std::optional<std::string> cwd;  // absolute, after resolve_user_path
  std::optional<std::string> command;
  std::optional<uint16_t> cols;
  std::optional<uint16_t> rows;
};

// Left to right; the first bad argument decides the message, the target's
// form is checked last.
Result<SessionOptions> parse_session_options(const Args& args);

// An optional '+' and decimal digits from 1 to 65535, else
// "{option} {V}: expected 1..65535" with V quoted.
Result<uint16_t> parse_option_u16(std::string_view option, std::string_view value);

// SESSION_NEW from the options: env keyed by name (the later value wins),
// absent fields left out. The caller sets if_exists, size and term.
session_proto::SessionNew session_new_from_options(const SessionOptions& options);

}  // namespace vorn::daemon
