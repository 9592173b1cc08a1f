// Parsing the creation options of `new` and `attach`. Everything typed on the
// command line is checked here before any daemon is contacted.
#include "vorn/daemon/cli/creation_options.hpp"

#include "vorn/base/format.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/daemon/session/spawn_options.hpp"
#include "vorn/daemon/sys/user_path.hpp"

namespace vorn::daemon {

namespace {

// Matches NUL anywhere in the text, so "a\0b" is refused just as "\0" is.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Only the six ASCII whitespace bytes count, and an empty text counts as blank, so `--command ""`
// and `--command "  "` both fall back to having no command.
bool all_blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

// Splits at the first '=', so "A=b=c" gives name "A" and value "b=c". "A=" is kept with an empty
// value, while "=x" is refused for its empty name. Repeated names are all appended here in order.
Status apply_env(SessionOptions& out, const std::string& value) {
  auto eq = value.find('=');
  if (eq == std::string::npos) return make_error(vorn::format("--env {}: expected K=V", debug_quoted(value)));
  std::string name = value.substr(0, eq);
  std::string val = value.substr(eq + 1);
  if (name.empty() || has_nul(name) || has_nul(val))
    return make_error(vorn::format("--env {}: invalid name or value", debug_quoted(value)));
  out.env.emplace_back(std::move(name), std::move(val));
  return {};
}

}  // namespace

// Takes one optional leading '+' and decimal digits only. The bound is checked after every digit,
// so the uint32_t never grows past 655359. For example, "70000" fails at its fifth digit, "0080"
// gives 80, and "0", "+" and "" are refused.
Result<uint16_t> parse_option_u16(std::string_view option, std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  uint32_t n = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    n = n * 10 + static_cast<uint32_t>(c - '0');
    if (n > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok || n == 0) return make_error(vorn::format("{} {}: expected 1..65535", option, debug_quoted(value)));
  return static_cast<uint16_t>(n);
}

// Arguments are read left to right. A value-taking flag always consumes the next argument, even
// one starting with '-'. --name, --id and the positional argument all set the same target: a later
// --name or --id overwrites it, but a second positional argument is refused.
Result<SessionOptions> parse_session_options(const Args& args) {
  SessionOptions out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto takes_value = arg == "--name" || arg == "--id" || arg == "--cols" || arg == "--rows" || arg == "--term" ||
                       arg == "--cwd" || arg == "--env" || arg == "--command";
    if (!takes_value) {
      // --raw is accepted and skipped here; choosing the raw mode is left to the verb.
      if (arg == "--raw") continue;
      if (!arg.empty() && arg[0] == '-') return make_error(vorn::format("unexpected argument {}", debug_quoted(arg)));
      if (out.target) return make_error(vorn::format("unexpected argument {}", debug_quoted(arg)));
      out.target = arg;
      continue;
    }
    if (i + 1 >= args.size()) return make_error(vorn::format("{} needs a value", arg));
    const std::string& value = args[++i];
    if (arg == "--name" || arg == "--id") {
      out.target = value;
    } else if (arg == "--cols" || arg == "--rows") {
      auto n = parse_option_u16(arg, value);
      // The option name is already in the error from parse_option_u16, so it is passed on
      // unchanged.
      if (!n) return std::move(n).error();
      (arg == "--cols" ? out.cols : out.rows) = *n;
    } else if (arg == "--term") {
      if (value.empty() || has_nul(value)) return make_error("--term must be a non-empty name");
      out.term = value;
    } else if (arg == "--cwd") {
      auto path = resolve_user_path(value);
      // Only the message of resolve_user_path's error is kept; its JSON-RPC code is dropped in
      // this plain error.
      if (!path) return make_error(vorn::format("--cwd: {}", path.error().message));
      out.cwd = std::move(path).value();
    } else if (arg == "--env") {
      VORN_TRY(apply_env(out, value));
    } else {  // --command
      if (has_nul(value)) return make_error("--command must not contain NUL");
      // A blank command clears any earlier --command rather than sending whitespace as the program
      // to run.
      if (all_blank(value))
        out.command.reset();
      else
        out.command = value;
    }
  }
  // The name is validated once, after parsing, so only the final target is checked.
  if (out.target && !session_name_valid(*out.target)) return make_error(session_name_error(*out.target));
  return out;
}

// The cwd goes through utf8_lossy, so bytes that are not UTF-8 are replaced rather than refused.
// env is filled by keyed assignment, so for a name given twice with --env the later value wins.
session_proto::SessionNew session_new_from_options(const SessionOptions& options) {
  session_proto::SessionNew req;
  req.name = options.target;
  req.term = options.term;
  if (options.cwd) req.cwd = utf8_lossy(*options.cwd);
  req.command = options.command;
  for (const auto& [name, value] : options.env) req.env[name] = value;
  return req;
}

}  // namespace vorn::daemon
