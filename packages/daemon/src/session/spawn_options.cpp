// SESSION_NEW's options: each check in its fixed order, the first failure
// giving the request's error text.
#include "vorn/daemon/session/spawn_options.hpp"

#include <algorithm>

#include "vorn/base/ascii.hpp"
#include "vorn/base/format.hpp"
#include "vorn/daemon/session/vt.hpp"
#include "vorn/daemon/sys/user_path.hpp"

namespace vorn::daemon {

namespace {

// A byte passes only if it is an ASCII letter, an ASCII digit, '_', '.' or '-'; any byte of a
// multi-byte UTF-8 character fails.
bool name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

}  // namespace

bool session_name_valid(std::string_view name) {
  // Names that are empty, longer than session_name_max bytes, or start with '-' are rejected
  // before any byte is checked.
  if (name.empty() || name.size() > session_name_max || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), name_byte);
}

std::string session_name_error(std::string_view name) {
  return vorn::format("invalid session name {}: expected [A-Za-z0-9_.-]{1,64}", debug_quoted(name));
}

// Returns the smallest decimal number not already in names. For names {"0", "1", "3"} it tries "0"
// and "1", then returns "2". The loop always ends because names is finite.
std::string session_invent_name(const std::vector<std::string>& names) {
  for (uint64_t n = 0;; ++n) {
    std::string candidate = std::to_string(n);
    if (std::find(names.begin(), names.end(), candidate) == names.end()) return candidate;
  }
}

Result<SpawnOptions> spawn_options_from_request(const std::vector<std::string>& names,
                                                const session_proto::SessionNew& request) {
  SpawnOptions o;
  // A name the client supplies is taken as given here; it is not checked against
  // session_name_valid or against the existing names.
  o.name = request.name ? *request.name : session_invent_name(names);

  // A term that is empty or contains NUL is ignored without error and o.term keeps its default,
  // unlike command and env, which fail the request.
  if (request.term && !request.term->empty() && request.term->find('\0') == std::string::npos) o.term = *request.term;

  // An empty cwd counts as none; resolution failures become the request's error, prefixed with
  // "cwd: ".
  if (request.cwd && !request.cwd->empty()) {
    auto resolved = resolve_user_path(*request.cwd);
    if (!resolved) return make_error(vorn::format("cwd: {}", resolved.error().message));
    o.cwd = std::move(resolved.value());
  }

  // A command that is blank after trimming is dropped without error; only a non-blank command is
  // checked for NUL.
  if (request.command && !ascii_trim(*request.command).empty()) {
    if (request.command->find('\0') != std::string::npos) return make_error("command must not contain NUL");
    o.command = *request.command;
  }

  // The map keeps its names in ascending byte order.
  for (const auto& [name, value] : request.env) {
    // Names must be non-empty and free of '=' and NUL, and values must be free of NUL; a value may
    // be empty. The first bad pair in map order gives the error.
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos)
      return make_error(vorn::format("env {}: invalid name or value", name));
    o.env.emplace_back(name, value);
  }

  // The count is checked before any range, so a list that is too long fails with this message even
  // if its ranges are also bad.
  if (request.widen_ambiguous.size() > widen_ambiguous_max) return make_error("widen_ambiguous: more than 64 ranges");
  for (const auto& [low, high] : request.widen_ambiguous) {
    // Both ends are inclusive: [0x41, 0x41] is one code point and passes, [5, 4] fails, and a high
    // end of 0x110000 or more fails.
    if (high < low || high >= 0x110000)
      return make_error(vorn::format("widen_ambiguous: [{}, {}] is not a code point range", low, high));
    o.widen_ambiguous.emplace_back(low, high);
  }

  // Out-of-range sizes are clamped, never rejected.
  o.cols = vt_clamp_columns(request.cols);
  o.rows = vt_clamp_lines(request.rows);
  // repaint_dedup is on unless the request explicitly turns it off.
  o.repaint_dedup = request.repaint_dedup.value_or(true);
  return o;
}

}  // namespace vorn::daemon
